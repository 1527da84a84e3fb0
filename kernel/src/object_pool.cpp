/*
 * Hands out fixed-size objects carved from 64 KiB host blocks, and recycles given-back objects
 * through a free list linked through each object's first word. take and give work on the calling
 * thread's array for the pool's slot, and reach the pool's locked list only through take_batch and
 * give_batch, half an array at a time. A shared slot table holds a generation per slot, so a
 * thread's array can tell whether the pool it was filled for still exists. A pool that found no
 * free slot uses the locked list directly. Under AddressSanitizer, every byte not handed out is
 * poisoned.
 */
#include "object_pool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define keep_out(addr, size) ASAN_POISON_MEMORY_REGION(addr, size)
#define let_in(addr, size) ASAN_UNPOISON_MEMORY_REGION(addr, size)
// Behind each object, bytes nobody may touch, so that an overrun is caught as with malloc.
constexpr size_t redzone = 32;
#else
#define keep_out(addr, size) ((void)(addr), (void)(size))
#define let_in(addr, size) ((void)(addr), (void)(size))
// Without the sanitizer the macros do nothing, and objects carry no redzone.
constexpr size_t redzone = 0;
#endif

namespace ksim::detail
{

namespace
{

constexpr size_t block_bytes = 64 * 1024;
constexpr unsigned max_slots = 64;
constexpr unsigned array_size = 32; // objects a thread keeps at hand per pool
// Refills and drains move half an array, so a thread giving and taking around a full or empty
// array does not take the lock each time: a full array of 32 sends back objects 16 to 31 and keeps
// 16.
constexpr unsigned batch = array_size / 2;

// Which pool holds each slot of the per-thread arrays, and since when: a thread's array whose
// generation is not its slot's holds objects of a pool that is gone, and is dropped unread.
struct slot_table {
    std::mutex lock;
    object_pool *pool[max_slots] = {};
    // Bumped when a pool takes the slot and again when it leaves it, so each holder of a slot has
    // a generation no earlier holder had.
    uint64_t gen[max_slots] = {};
};
// Never destroyed: threads that end after the program's static objects give their objects back.
slot_table &slots = *new slot_table;

// Reads the link with memcpy because, with align smaller than a pointer, an object's first bytes
// need not be pointer-aligned.
void *next_of(void *object)
{
    void *next;
    memcpy(&next, object, sizeof(next));
    return next;
}

void set_next(void *object, void *next)
{
    memcpy(object, &next, sizeof(next));
}

} // namespace

// A thread's objects at hand, by slot.
struct cpu_objects {
    struct array {
        uint64_t gen = 0;
        unsigned count = 0;
        void *objects[array_size];
    };
    array arrays[max_slots];

    // Returns each array that is still tied to a live pool when a thread ends. Holding slots.lock
    // across both the generation check and give_batch keeps the pool's destructor from clearing
    // its slot in between.
    ~cpu_objects()
    {
        std::lock_guard guard(slots.lock);
        for (unsigned i = 0; i < max_slots; ++i)
            if (arrays[i].count && slots.pool[i] && slots.gen[i] == arrays[i].gen)
                slots.pool[i]->give_batch(arrays[i].objects, arrays[i].count);
    }

    // An array last filled under another generation holds objects of a pool that has been
    // destroyed, along with its blocks, so those objects are dropped by zeroing count.
    array &of(const object_pool &pool)
    {
        array &a = arrays[pool.slot_];
        if (a.gen != pool.gen_) {
            a.gen = pool.gen_;
            a.count = 0;
        }
        return a;
    }
};

namespace
{
thread_local cpu_objects this_cpu;
} // namespace

// Each object holds at least a pointer for the free link, plus the redzone, rounded up to a
// multiple of align: with size 40, align 16 and a redzone of 32, that is (40+32+15)/16*16 = 80.
object_pool::object_pool(size_t size, size_t align)
    : size_(size),
      object_bytes_((std::max(size, sizeof(void *)) + redzone + align - 1) / align * align),
      align_(align)
{
    std::lock_guard guard(slots.lock);
    // If all 64 slots are held, slot_ stays -1 and take and give go to the locked list directly.
    for (unsigned i = 0; i < max_slots; ++i) {
        if (!slots.pool[i]) {
            slots.pool[i] = this;
            gen_ = ++slots.gen[i];
            slot_ = static_cast<int>(i);
            break;
        }
    }
}

object_pool::~object_pool()
{
    // Clearing the slot and bumping its generation makes every thread array filled from this pool
    // stale, so ending threads no longer give objects back to it.
    if (slot_ >= 0) {
        std::lock_guard guard(slots.lock);
        slots.pool[slot_] = nullptr;
        ++slots.gen[slot_];
    }
    for (char *block : blocks_) {
        // The whole block is unpoisoned before free, so the host allocator may use it again.
        let_in(block, block_bytes);
        free(block);
    }
}

void *object_pool::carve()
{
    // A new block is needed when there is none, or when the last one lacks room for a whole
    // object; the leftover tail stays unused.
    if (blocks_.empty() || carved_ + object_bytes_ > block_bytes) {
        auto *block =
            static_cast<char *>(aligned_alloc(std::max(align_, sizeof(void *)), block_bytes));
        if (!block)
            die("ksim: out of host memory for kernel objects");
        // The new block is poisoned whole; take unpoisons only each object's user bytes as it
        // hands the object out.
        keep_out(block, block_bytes);
        blocks_.push_back(block);
        carved_ = 0;
    }
    void *object = blocks_.back() + carved_;
    carved_ += object_bytes_;
    return object;
}

void object_pool::take_batch(void **objects, unsigned n)
{
    std::lock_guard guard(lock_);
    for (unsigned i = 0; i < n; ++i) {
        if (free_) {
            objects[i] = free_;
            // Only the link word is unpoisoned to read it; the whole object is poisoned again
            // until take hands it out.
            let_in(free_, sizeof(void *));
            free_ = next_of(free_);
            keep_out(objects[i], object_bytes_);
        } else {
            objects[i] = carve();
        }
    }
}

// Each object's first word takes the old head, so the last object given ends up on top of the
// list.
void object_pool::give_batch(void *const *objects, unsigned n)
{
    std::lock_guard guard(lock_);
    for (unsigned i = 0; i < n; ++i) {
        let_in(objects[i], sizeof(void *));
        set_next(objects[i], free_);
        keep_out(objects[i], object_bytes_);
        free_ = objects[i];
    }
}

void *object_pool::take()
{
    void *object;
    if (slot_ < 0) {
        take_batch(&object, 1);
    } else {
        cpu_objects::array &a = this_cpu.of(*this);
        // An empty array is refilled with batch objects, and the one on top is handed out.
        if (!a.count) {
            take_batch(a.objects, batch);
            a.count = batch;
        }
        object = a.objects[--a.count];
    }
    // Only size_ bytes become reachable; the padding and redzone behind them stay poisoned, so an
    // overrun is reported.
    let_in(object, size_);
    return object;
}

void object_pool::give(void *object)
{
    // Poisoned at once, so a use after give is reported even while the object still sits in the
    // thread's array.
    keep_out(object, object_bytes_);
    if (slot_ < 0) {
        give_batch(&object, 1);
        return;
    }
    cpu_objects::array &a = this_cpu.of(*this);
    // A full array first sends its upper half, the most recently given objects, back to the pool.
    if (a.count == array_size) {
        give_batch(a.objects + batch, batch);
        a.count = batch;
    }
    a.objects[a.count++] = object;
}

} // namespace ksim::detail
