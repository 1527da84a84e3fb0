#pragma once

// The agent's user address space: 32-bit addresses, as on i386. copy_from_user and copy_to_user
// reach memory only through it, so an address that is not mapped, or not readable or writable
// where the copy needs it, fails the copy.
#include <cstddef>
#include <cstdint>

namespace ksim
{

using uaddr = uint32_t;

enum : unsigned { user_read = 1, user_write = 2 };

uaddr user_alloc(size_t size); // a fresh zeroed mapping, readable and writable
void user_free(uaddr addr);    // unmaps the mapping that begins at addr
void user_protect(uaddr addr, size_t len, unsigned prot); // byte-exact access rights
void *user_ptr(uaddr addr, size_t len);                   // host view of a mapped range, or nullptr
size_t user_mappings();                                   // how many mappings exist

} // namespace ksim
