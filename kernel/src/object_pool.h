#pragma once

// Objects of one size and alignment kept on free lists once given back, as the kernel's slab
// allocator keeps them: taking and giving back an object is a list operation, not a host
// allocation. Each thread keeps a few objects of each pool at hand (the kernel's per-CPU
// arrays); the pool's own list, under its lock, is reached a batch at a time. The memory goes
// back to the host only when the pool is destroyed.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace ksim::detail
{

class object_pool
{
  public:
    object_pool(size_t size, size_t align);
    ~object_pool();
    object_pool(const object_pool &) = delete;
    object_pool &operator=(const object_pool &) = delete;

    // An object whose bytes are whatever its last user left (never fails short of host memory).
    void *take();
    void give(void *object);

    // Used by the per-thread arrays.
    void take_batch(void **objects, unsigned n);
    void give_batch(void *const *objects, unsigned n);

  private:
    void *carve(); // under lock_

    size_t size_;         // what the user may touch
    size_t object_bytes_; // what each object takes
    size_t align_;
    int slot_ = -1;        // the per-thread arrays' slot, -1 when every slot was in use
    uint64_t gen_ = 0;     // the slot's generation while this pool holds it
    std::mutex lock_;      // free_ and the blocks
    void *free_ = nullptr; // linked through each object's first word
    std::vector<char *> blocks_;
    size_t carved_ = 0; // bytes of the last block handed out

    friend struct cpu_objects;
};

} // namespace ksim::detail
