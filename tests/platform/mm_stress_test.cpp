// Pages allocated, handed between tasks and freed on many tasks at once: no page is ever out to
// two owners, every page keeps what its owner wrote, and every page comes back.
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "platform/task_support.h"

#include <ksim/memory.h>

#include <linux/gfp.h>
#include <linux/highmem.h>
#include <linux/mm.h>
#include <linux/slab.h>

namespace
{

constexpr int tasks_n = 6;
constexpr int rounds = 3000;
constexpr int held_max = 300; // a task holds up to this many pages, beyond the per-task lists

// Pages passed from one task to another, freed by the one that takes them.
struct mailbox {
    std::mutex m;
    std::vector<std::pair<struct page *, unsigned char>> pages;
};

unsigned char mark(int task, int round)
{
    return static_cast<unsigned char>(1 + (task * 41 + round) % 250);
}

bool holds(struct page *page, unsigned char value)
{
    auto *b = static_cast<unsigned char *>(kmap(page));
    bool all = true;
    for (size_t i = 0; i < PAGE_SIZE && all; i += 64)
        all = b[i] == value && b[i + 63] == value;
    kunmap(page);
    return all;
}

using PageAllocatorStress = vzt_test::platform_test;

TEST_F(PageAllocatorStress, PagesHandedBetweenTasksKeepTheirDataAndAllComeBack)
{
    long live = ksim::pages_live();
    mailbox box;
    std::atomic<int> corrupted{0}, failed{0};
    vzt_test::run_concurrently(tasks_n, [&](int t) {
        std::mt19937 rng(static_cast<unsigned>(t) * 7919u);
        std::vector<std::pair<struct page *, unsigned char>> held;
        auto check_and_free = [&](std::pair<struct page *, unsigned char> p) {
            if (!holds(p.first, p.second))
                ++corrupted;
            __free_page(p.first);
        };
        for (int r = 0; r < rounds; ++r) {
            unsigned action = rng() % 8;
            if (action < 4 && held.size() < held_max) {
                gfp_t gfp = rng() % 2 ? GFP_HIGHUSER : GFP_NOIO;
                struct page *page = alloc_page(gfp);
                if (!page) {
                    ++failed;
                    continue;
                }
                unsigned char value = mark(t, r);
                memset(kmap(page), value, PAGE_SIZE);
                kunmap(page);
                held.emplace_back(page, value);
            } else if (action < 6 && !held.empty()) {
                size_t i = rng() % held.size();
                check_and_free(held[i]);
                held[i] = held.back();
                held.pop_back();
            } else if (action == 6 && !held.empty()) {
                std::lock_guard lock(box.m);
                box.pages.push_back(held.back());
                held.pop_back();
            } else {
                std::pair<struct page *, unsigned char> p{nullptr, 0};
                {
                    std::lock_guard lock(box.m);
                    if (!box.pages.empty()) {
                        p = box.pages.back();
                        box.pages.pop_back();
                    }
                }
                if (p.first)
                    check_and_free(p);
            }
        }
        for (auto &p : held)
            check_and_free(p);
    });
    for (auto &p : box.pages) {
        EXPECT_TRUE(holds(p.first, p.second));
        __free_page(p.first);
    }
    EXPECT_EQ(corrupted, 0) << "a page changed while its owner held it: it was out twice";
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(ksim::pages_live(), live);
}

struct kmem_cache *make_cache(const char *name, size_t size)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 23)
    return kmem_cache_create(name, size, 0, SLAB_HWCACHE_ALIGN, nullptr);
#else
    return kmem_cache_create(name, size, 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr);
#endif
}

bool object_holds(const void *object, size_t size, unsigned char value)
{
    const auto *b = static_cast<const unsigned char *>(object);
    for (size_t i = 0; i < size; ++i)
        if (b[i] != value)
            return false;
    return true;
}

// Slab objects taken, handed between tasks and freed on many tasks, while caches are destroyed
// and made anew (so that each task's objects at hand of a cache that is gone must never be handed
// out again): no object is ever out to two owners, and every one keeps what its owner wrote.
TEST_F(PageAllocatorStress, SlabObjectsHandedBetweenTasksAcrossCacheLifetimes)
{
    constexpr size_t size = 96;
    constexpr int lifetimes = 20, per_lifetime = 400;
    std::atomic<int> corrupted{0}, failed{0};
    for (int life = 0; life < lifetimes; ++life) {
        struct kmem_cache *cache = make_cache("vzt_stress_objects", size);
        ASSERT_NE(cache, nullptr);
        std::mutex box_mutex;
        std::vector<std::pair<void *, unsigned char>> box;
        // This task outlives the caches: it keeps objects of each at hand when the cache goes.
        std::vector<void *> mine;
        for (int i = 0; i < 20; ++i)
            mine.push_back(kmem_cache_alloc(cache, GFP_NOIO));
        for (void *o : mine) {
            memset(o, 0x77, size);
            kmem_cache_free(cache, o);
        }
        vzt_test::run_concurrently(4, [&](int t) {
            std::mt19937 rng(static_cast<unsigned>(life * 131 + t));
            std::vector<std::pair<void *, unsigned char>> held;
            auto check_and_free = [&](std::pair<void *, unsigned char> o) {
                if (!object_holds(o.first, size, o.second))
                    ++corrupted;
                kmem_cache_free(cache, o.first);
            };
            for (int r = 0; r < per_lifetime; ++r) {
                unsigned action = rng() % 6;
                if (action < 3) {
                    void *o = kmem_cache_alloc(cache, GFP_NOIO);
                    if (!o) {
                        ++failed;
                        continue;
                    }
                    unsigned char value = mark(t, r);
                    memset(o, value, size);
                    held.emplace_back(o, value);
                } else if (action < 5 && !held.empty()) {
                    check_and_free(held.back());
                    held.pop_back();
                } else if (!held.empty()) {
                    std::lock_guard lock(box_mutex);
                    box.push_back(held.back());
                    held.pop_back();
                }
            }
            for (auto &o : held)
                check_and_free(o);
        });
        for (int i = 0; i < 20; ++i) {
            void *o = kmem_cache_alloc(cache, GFP_NOIO);
            memset(o, 0x78, size);
            box.emplace_back(o, 0x78);
        }
        for (auto &o : box) {
            EXPECT_TRUE(object_holds(o.first, size, o.second));
            kmem_cache_free(cache, o.first);
        }
        EXPECT_EQ(ksim::slab_live("vzt_stress_objects"), 0);
        kmem_cache_destroy(cache);
    }
    EXPECT_EQ(corrupted, 0) << "an object changed while its owner held it: it was out twice";
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(ksim::leak_reports().empty());
}

} // namespace
