#pragma once

// Live-object counts of every allocator, and the leaks the kernel reported.
#include <string>
#include <vector>
#include <cstddef>

namespace ksim
{

long kmalloc_live();
long vmalloc_live();
long pages_live();
long slab_live(const std::string &cache_name); // -1 when no cache of that name exists
bool slab_exists(const std::string &cache_name);
std::vector<std::string> slab_caches(); // names of existing caches, in creation order
long mempools_live();

// Bytes the kernel's allocators have given out and not had back, as the kernel would spend them:
// kmalloc by its power-of-two size classes, slab objects by their aligned size, vmalloc areas,
// and pages by their order.
struct memory_use {
    long kmalloc;
    long slab;
    long vmalloc;
    long pages;
    long total() const { return kmalloc + slab + vmalloc + pages; }
};
memory_use memory_in_use();
// Bytes of page memory the page allocator keeps on its free lists for the next allocations.
long page_bytes_free();
// Reports made when a cache or pool was destroyed with objects still out, or when a kmalloc
// object given back had been written past its end.
std::vector<std::string> leak_reports();
void clear_leak_reports();
// Largest kmalloc the allocator serves (the kernel's slab maximum).
void set_kmalloc_max(size_t bytes);
// Total vmalloc space (128 MiB by default, as on i386).
void set_vmalloc_budget(size_t bytes);
// Pages from GFP_HIGHMEM allocations lie in high memory (no permanent address). On by default.
void set_highmem(bool on);

} // namespace ksim
