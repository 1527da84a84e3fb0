// The agent's user address space (32-bit addresses, as on i386) and the copies across it.
#include <cstring>
#include <algorithm>
#include <map>
#include <vector>

#include <ksim/fault.h>
#include <ksim/user.h>
#include "internal.h"

#include <linux/kernel.h>
#include <asm/uaccess.h>

namespace
{

struct mapping {
    std::vector<unsigned char> bytes;
    std::vector<unsigned char> prot; // per byte
};

std::mutex user_mutex;
std::map<ksim::uaddr, mapping> mappings;  // by start address
const ksim::uaddr user_base = 0x08048000; // where a program's memory begins on i386
constexpr ksim::uaddr user_top = 0xC0000000;
constexpr ksim::uaddr guard_gap = 0x1000; // unmapped space between mappings catches overruns

// The mapping holding addr, and the offset of addr in it; nullptr when addr is not mapped.
mapping *find(ksim::uaddr addr, size_t *offset)
{
    auto it = mappings.upper_bound(addr);
    if (it == mappings.begin())
        return nullptr;
    --it;
    if (addr - it->first >= it->second.bytes.size())
        return nullptr;
    *offset = addr - it->first;
    return &it->second;
}

// Copies between user memory and a kernel buffer up to the first byte the user side may not be
// accessed at; returns the number of bytes not copied.
unsigned long user_copy(ksim::uaddr uaddr, unsigned char *kbuf, unsigned long n, bool to_user)
{
    std::lock_guard lock(user_mutex);
    unsigned long done = 0;
    unsigned need = to_user ? ksim::user_write : ksim::user_read;
    while (done < n) {
        size_t off;
        uint64_t at = static_cast<uint64_t>(uaddr) + done;
        mapping *m = at < user_top ? find(static_cast<ksim::uaddr>(at), &off) : nullptr;
        if (!m)
            break;
        size_t run = 0;
        while (done + run < n && off + run < m->bytes.size() && (m->prot[off + run] & need))
            ++run;
        if (to_user)
            memcpy(&m->bytes[off], kbuf + done, run);
        else
            memcpy(kbuf + done, &m->bytes[off], run);
        done += run;
        if (off + run < m->bytes.size())
            break; // stopped at a byte without the access right
    }
    return n - done;
}

// Under USER_DS a user pointer must lie below the user limit (a host pointer of a 64-bit host
// never does); its value is then an address of the task's user space.
bool is_user_address(const void *p)
{
    return reinterpret_cast<uintptr_t>(p) < user_top;
}

ksim::uaddr user_address(const void *p)
{
    return static_cast<ksim::uaddr>(reinterpret_cast<uintptr_t>(p));
}

// Under KERNEL_DS every pointer is a kernel pointer and is used in place, whatever its value: on
// a 32-bit host kernel buffers lie below the user limit as well, so the address limit alone
// decides, as it does in the kernel.
bool kernel_ds()
{
    return segment_eq(get_fs(), KERNEL_DS);
}

} // namespace

KAPI mm_segment_t get_fs(void)
{
    return current->addr_limit;
}
KAPI void set_fs(mm_segment_t seg)
{
    current->addr_limit = seg;
}

KAPI int access_ok_k(int, const void __user *addr, unsigned long size)
{
    if (kernel_ds())
        return 1;
    uint64_t a = reinterpret_cast<uintptr_t>(addr);
    return a + size <= user_top;
}

KAPI unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
    might_sleep();
    if (ksim::should_fail(ksim::fault_kind::copy_from_user)) {
        memset(to, 0, n);
        return n;
    }
    if (kernel_ds()) {
        memcpy(to, from, n);
        return 0;
    }
    if (!is_user_address(from)) {
        memset(to, 0, n);
        return n;
    }
    unsigned long left = user_copy(user_address(from), static_cast<unsigned char *>(to), n, false);
    memset(static_cast<unsigned char *>(to) + (n - left), 0, left);
    return left;
}

KAPI unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
    might_sleep();
    if (ksim::should_fail(ksim::fault_kind::copy_to_user))
        return n;
    if (kernel_ds()) {
        memcpy(to, from, n);
        return 0;
    }
    if (!is_user_address(to))
        return n;
    return user_copy(user_address(to),
                     const_cast<unsigned char *>(static_cast<const unsigned char *>(from)), n,
                     true);
}

namespace ksim
{

uaddr user_alloc(size_t size)
{
    std::lock_guard lock(user_mutex);
    uint64_t span = (size + guard_gap - 1) / guard_gap * guard_gap;
    if (span == 0)
        span = guard_gap;
    // The lowest gap that holds the mapping and a guard page after it: freed ranges are reused,
    // so an agent that maps and unmaps for every call never runs out.
    uint64_t at = user_base;
    for (const auto &[start, m] : mappings) {
        if (at + span + guard_gap <= start)
            break;
        uint64_t end = start + m.bytes.size();
        at = std::max<uint64_t>(at, (end + guard_gap - 1) / guard_gap * guard_gap + guard_gap);
    }
    if (at + span + guard_gap > user_top)
        detail::die("ksim: user address space exhausted");
    mapping &m = mappings[static_cast<uaddr>(at)];
    m.bytes.assign(size, 0);
    m.prot.assign(size, user_read | user_write);
    return static_cast<uaddr>(at);
}

void user_free(uaddr addr)
{
    std::lock_guard lock(user_mutex);
    mappings.erase(addr);
}

void user_protect(uaddr addr, size_t len, unsigned prot)
{
    std::lock_guard lock(user_mutex);
    for (size_t i = 0; i < len; ++i) {
        size_t off;
        if (mapping *m = find(static_cast<uaddr>(addr + i), &off))
            m->prot[off] = static_cast<unsigned char>(prot);
    }
}

void *user_ptr(uaddr addr, size_t len)
{
    std::lock_guard lock(user_mutex);
    size_t off;
    mapping *m = find(addr, &off);
    if (!m || off + len > m->bytes.size())
        return nullptr;
    return &m->bytes[off];
}

size_t user_mappings()
{
    std::lock_guard lock(user_mutex);
    return mappings.size();
}

} // namespace ksim
