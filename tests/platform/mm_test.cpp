// Memory as the driver allocates it: kmalloc, slab caches, mempools, pages with and without a
// permanent address, atomic mappings and vmalloc; live counts, leak reports and injected faults.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/task_support.h"

#include <ksim/fault.h>
#include <ksim/log.h>
#include <ksim/memory.h>

#include <linux/fs.h>
#include <linux/highmem.h>
#include <linux/mempool.h>
#include <linux/mm.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using vzt_test::task_thread;

namespace
{

// Objects a test leaks on purpose to see the kernel report them.
void leaked_on_purpose([[maybe_unused]] const void *p)
{
#if defined(__SANITIZE_ADDRESS__)
    // Tells LeakSanitizer not to report this block when the process exits, because the test never
    // frees it; without AddressSanitizer the function does nothing.
    __lsan_ignore_object(p);
#endif
}

// Returns true when each of the n bytes at p equals value, and true for n of zero; the tests use
// it to check zeroed, poisoned and rewritten memory.
bool all_bytes(const void *p, size_t n, unsigned char value)
{
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != value)
            return false;
    return true;
}

} // namespace

using Kmalloc = vzt_test::platform_test;

TEST_F(Kmalloc, CountsLiveObjects)
{
    // The count is taken as a baseline because objects may already be live when the test starts,
    // so only the difference is checked.
    long before = ksim::kmalloc_live();
    void *a = kmalloc(100, GFP_KERNEL);
    void *b = kzalloc(200, GFP_NOIO);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // kzalloc must hand back all 200 bytes zeroed, unlike kmalloc.
    EXPECT_TRUE(all_bytes(b, 200, 0));
    EXPECT_EQ(ksim::kmalloc_live(), before + 2);
    kfree(a);
    kfree(b);
    // kfree of null is accepted and leaves the count alone; if it changed the count, the final
    // equality would fail.
    kfree(nullptr);
    EXPECT_EQ(ksim::kmalloc_live(), before);
}

// A write one byte past an object, or one byte before its red zone ends, is reported when the
// object is given back; a write that stays inside it is not.
TEST_F(Kmalloc, FreeReportsAWritePastTheObjectsEnd)
{
    // size is the kmalloc request, at is the byte offset written, and reported says whether kfree
    // must produce one report.
    struct write_case {
        size_t size, at;
        bool reported;
    };
    // Traced: a 44-byte object written at 43 touches its own last byte, so nothing is reported; at
    // 44 it writes the first byte past its end, so it is reported. A 100-byte object written at
    // 115 is reported although the write lands well past the end. A 1-byte object written at 1
    // shows that even the smallest object has a checked byte after it.
    for (write_case c : {write_case{44, 43, false}, write_case{44, 44, true},
                         write_case{100, 115, true}, write_case{1, 1, true}}) {
        SCOPED_TRACE(::testing::Message() << "byte " << c.at << " of " << c.size);
        // Cleared for each case so that the report count below covers only this case's kfree.
        ksim::clear_leak_reports();
        auto *p = static_cast<unsigned char *>(kmalloc(c.size, GFP_KERNEL));
        ASSERT_NE(p, nullptr);
        // The overwrite is not noticed when it happens; it is found when the object goes back, so
        // reports are read after kfree.
        p[c.at] = 0;
        kfree(p);
        std::vector<std::string> reports = ksim::leak_reports();
        ASSERT_EQ(reports.size(), c.reported ? 1u : 0u);
        if (c.reported) {
            // The message names the requested size, for example 44, not the size class the object
            // was served from.
            EXPECT_EQ(reports[0], "slab error in kfree(): a kmalloc object of " +
                                      std::to_string(c.size) +
                                      " bytes: memory outside object was overwritten");
        }
    }
    // The last case leaves a report behind, so reports are cleared before other tests read them.
    ksim::clear_leak_reports();
}

TEST_F(Kmalloc, ZeroSizeGivesAFreeableNonNullPointer)
{
    // A zero-byte request still returns a real pointer, and that pointer must go to kfree like any
    // other.
    void *p = kmalloc(0, GFP_KERNEL);
    EXPECT_NE(p, nullptr);
    kfree(p);
}

TEST_F(Kmalloc, RequestsAboveTheAllocatorMaximumFail)
{
    // 128 KiB is the largest request accepted by default, so one byte more fails while exactly 128
    // KiB succeeds.
    EXPECT_EQ(kmalloc(128 * 1024 + 1, GFP_KERNEL), nullptr);
    // The cast wraps -44 to a value just below the largest size_t, so the request fails as too
    // large instead of being taken as small.
    EXPECT_EQ(kmalloc(static_cast<size_t>(-44), GFP_KERNEL), nullptr); // a negative size
    void *max = kmalloc(128 * 1024, GFP_KERNEL);
    EXPECT_NE(max, nullptr);
    kfree(max);
    // With the limit lowered to 4096, a request of 4097 bytes fails although it is far below the
    // default.
    ksim::set_kmalloc_max(4096);
    EXPECT_EQ(kmalloc(4097, GFP_KERNEL), nullptr);
    // Set back to the 128 KiB that the earlier checks of this test expect.
    ksim::set_kmalloc_max(128 * 1024);
}

// name becomes the test's suffix and its printed form; arm installs the fault rules before any
// call; expected_failures holds one entry per kmalloc call, in order.
struct fault_case {
    const char *name;
    void (*arm)();
    std::vector<bool> expected_failures; // of the calls that follow
};

// gtest calls this to print a parameter, so failures show the case name instead of the raw bytes
// of a struct holding a function pointer and a vector.
void PrintTo(const fault_case &c, std::ostream *os)
{
    *os << c.name;
}

class KmallocFault : public vzt_test::platform_test,
                     public ::testing::WithParamInterface<fault_case>
{
};

TEST_P(KmallocFault, FailsExactlyTheArmedCalls)
{
    GetParam().arm();
    const auto &expected = GetParam().expected_failures;
    int failures = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        // Each call asks for 32 bytes; a null result is compared with the expected entry for that
        // call.
        void *p = kmalloc(32, GFP_KERNEL);
        EXPECT_EQ(p == nullptr, expected[i]) << "call " << i + 1;
        failures += p == nullptr;
        // Called on null results too, which kfree accepts.
        kfree(p);
    }
    // faults_hit counts the calls the injector failed, so a kmalloc that failed for any other
    // reason would show up here as a mismatch.
    EXPECT_EQ(ksim::faults_hit(ksim::fault_kind::kmalloc), failures);
}

// next2 fails calls 1 and 2 and then lets calls through; nth3 fails only call 3; nth1 fails the
// first call only; other_kind arms a vmalloc rule, so no kmalloc call fails and the kmalloc hit
// count stays 0.
INSTANTIATE_TEST_SUITE_P(
    Rules, KmallocFault,
    ::testing::Values(
        fault_case{"next2",
                   [] { ksim::fail_next(ksim::fault_kind::kmalloc, 2); },
                   {true, true, false, false}},
        fault_case{"nth3",
                   [] { ksim::fail_nth(ksim::fault_kind::kmalloc, 3); },
                   {false, false, true, false, false}},
        fault_case{"nth1", [] { ksim::fail_nth(ksim::fault_kind::kmalloc, 1); }, {true, false}},
        // Two rules at once: the nth call counts from now, whatever the other rule did.
        fault_case{"next1_and_nth3",
                   [] {
                       // Traced: call 1 fails through fail_next, call 2 succeeds, and call 3 fails
                       // through fail_nth. Because fail_nth counts from when it was armed, the
                       // call already failed by the other rule still counts as its first.
                       ksim::fail_nth(ksim::fault_kind::kmalloc, 3);
                       ksim::fail_next(ksim::fault_kind::kmalloc, 1);
                   },
                   {true, false, true, false}},
        fault_case{
            "other_kind", [] { ksim::fail_next(ksim::fault_kind::vmalloc, 5); }, {false, false}}),
    [](const auto &info) { return std::string(info.param.name); });

using SlabCache = vzt_test::platform_test;

TEST_F(SlabCache, HwcacheAlignGivesCacheLineAlignedObjects)
{
    // Older kernels' kmem_cache_create takes one more pointer argument, given here as nullptr
    // under the version check.
    struct kmem_cache *cache =
        kmem_cache_create("vzt_test_aligned", 20, 0, SLAB_HWCACHE_ALIGN, nullptr
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 23)
                          ,
                          nullptr
#endif
        );
    ASSERT_NE(cache, nullptr);
    EXPECT_STREQ(kmem_cache_name(cache), "vzt_test_aligned");
    std::vector<void *> objects;
    for (int i = 0; i < 16; ++i) {
        void *p = kmem_cache_alloc(cache, GFP_ATOMIC);
        ASSERT_NE(p, nullptr);
        // Each of the 16 objects must start on a 64-byte boundary, even though an object holds
        // only 20 bytes.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
        memset(p, 0xab, 20);
        objects.push_back(p);
    }
    // slab_live counts the objects a cache has out, looked up by the cache's name.
    EXPECT_EQ(ksim::slab_live("vzt_test_aligned"), 16);
    for (void *p : objects)
        kmem_cache_free(cache, p);
    EXPECT_EQ(ksim::slab_live("vzt_test_aligned"), 0);
    kmem_cache_destroy(cache);
    // Once destroyed, the name no longer exists, and slab_live returns -1 for an unknown name,
    // which is distinct from the 0 of an existing empty cache.
    EXPECT_FALSE(ksim::slab_exists("vzt_test_aligned"));
    EXPECT_EQ(ksim::slab_live("vzt_test_aligned"), -1);
}

namespace
{

// Creates a hardware-cache-aligned cache with no constructor, passing the extra argument older
// kernels need; it returns nullptr when creation fails, as the slab_create fault test shows.
struct kmem_cache *make_cache(const char *name, size_t size)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 23)
    return kmem_cache_create(name, size, 0, SLAB_HWCACHE_ALIGN, nullptr);
#else
    return kmem_cache_create(name, size, 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr);
#endif
}

} // namespace

TEST_F(SlabCache, DestroyWithLiveObjectsReportsTheLeak)
{
    ksim::clear_leak_reports();
    struct kmem_cache *cache = make_cache("vzt_test_leaky", 48);
    ASSERT_NE(cache, nullptr);
    void *kept = kmem_cache_alloc(cache, GFP_NOIO);
    ASSERT_NE(kept, nullptr);
    // The object is never freed, because the report needs an object still out when the cache is
    // destroyed.
    leaked_on_purpose(kept);
    kmem_cache_destroy(cache);
    auto reports = ksim::leak_reports();
    ASSERT_EQ(reports.size(), 1u);
    // The report must name the cache and give the count of objects still out, here "1 left".
    EXPECT_NE(reports[0].find("vzt_test_leaky"), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("1 left"), std::string::npos) << reports[0];
    // The same text also goes to the kernel log at level <3>, the error level.
    EXPECT_TRUE(ksim::log_contains("<3>" + reports[0]));
    ksim::clear_leak_reports();
}

TEST_F(SlabCache, InjectedFaultsHitOnlyTheNamedCache)
{
    struct kmem_cache *a = make_cache("vzt_test_a", 32);
    struct kmem_cache *b = make_cache("vzt_test_b", 32);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The third argument limits the rule to allocations from vzt_test_a. Traced: the allocation
    // from b succeeds and does not use up the rule, the first from a fails, and the second from a
    // succeeds because the rule covered only one.
    ksim::fail_next(ksim::fault_kind::slab, 1, "vzt_test_a");
    void *from_b = kmem_cache_alloc(b, GFP_NOIO);
    EXPECT_NE(from_b, nullptr);
    EXPECT_EQ(kmem_cache_alloc(a, GFP_NOIO), nullptr);
    void *from_a = kmem_cache_alloc(a, GFP_NOIO);
    EXPECT_NE(from_a, nullptr);
    // Only the successful allocation from a counts as live; the failed one adds nothing.
    EXPECT_EQ(ksim::slab_live("vzt_test_a"), 1);
    kmem_cache_free(a, from_a);
    kmem_cache_free(b, from_b);
    kmem_cache_destroy(a);
    kmem_cache_destroy(b);

    // A slab_create fault fails the creation itself, and no cache of that name is left behind.
    ksim::fail_next(ksim::fault_kind::slab_create, 1, "vzt_test_c");
    EXPECT_EQ(make_cache("vzt_test_c", 8), nullptr);
    EXPECT_FALSE(ksim::slab_exists("vzt_test_c"));
}

// A cache keeps the objects given back to it, but an object never shows what its last user left.
TEST_F(SlabCache, FreedObjectsComeBackPoisonedOrZeroedAndAreCounted)
{
    struct kmem_cache *cache = make_cache("vzt_test_reuse", 200);
    ASSERT_NE(cache, nullptr);
    std::vector<void *> objects;
    for (int i = 0; i < 100; ++i) {
        void *p = kmem_cache_alloc(cache, GFP_NOIO);
        ASSERT_NE(p, nullptr);
        // Each object is filled with 0x11, so that any leftover contents can be recognised after
        // reuse.
        memset(p, 0x11, 200);
        objects.push_back(p);
    }
    EXPECT_EQ(ksim::slab_live("vzt_test_reuse"), 100);
    for (void *p : objects)
        kmem_cache_free(cache, p);
    EXPECT_EQ(ksim::slab_live("vzt_test_reuse"), 0);
    for (int i = 0; i < 100; ++i) {
        // Even indices ask for __GFP_ZERO and odd ones do not. Traced: object 0 must read all 0,
        // and object 1 must read all 0x5a, the poison, and never the 0x11 its last user wrote.
        objects[i] = kmem_cache_alloc(cache, i % 2 ? GFP_NOIO : GFP_NOIO | __GFP_ZERO);
        ASSERT_NE(objects[i], nullptr);
        // Reused objects keep the 64-byte alignment of fresh ones.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(objects[i]) % 64, 0u);
        EXPECT_TRUE(all_bytes(objects[i], 200, i % 2 ? 0x5a : 0)) << "object " << i;
    }
    for (void *p : objects)
        kmem_cache_free(cache, p);
    kmem_cache_destroy(cache);
    // No report is expected, because every object went back before the destroy.
    EXPECT_TRUE(ksim::leak_reports().empty());
}

// The kernel keeps a cache destroyed with objects out: those objects stay usable.
TEST_F(SlabCache, ObjectsLeftOutOfADestroyedCacheStayUsable)
{
    ksim::clear_leak_reports();
    struct kmem_cache *cache = make_cache("vzt_test_abandoned", 64);
    ASSERT_NE(cache, nullptr);
    auto *kept = static_cast<unsigned char *>(kmem_cache_alloc(cache, GFP_NOIO));
    ASSERT_NE(kept, nullptr);
    // The cache goes with one object still out, which produces the one leak report counted at the
    // end.
    kmem_cache_destroy(cache);
    struct kmem_cache *next = make_cache("vzt_test_next", 64);
    ASSERT_NE(next, nullptr);
    std::vector<void *> others;
    // A new cache with the same object size must never hand out the abandoned object's address, so
    // the two users never share memory.
    for (int i = 0; i < 100; ++i) {
        others.push_back(kmem_cache_alloc(next, GFP_NOIO));
        EXPECT_NE(others.back(), kept);
    }
    memset(kept, 0x33, 64); // still its own memory
    EXPECT_TRUE(all_bytes(kept, 64, 0x33));
    for (void *p : others)
        kmem_cache_free(next, p);
    kmem_cache_destroy(next);
    // Only the abandoned cache is reported; the second one was destroyed empty and adds nothing.
    EXPECT_EQ(ksim::leak_reports().size(), 1u);
    ksim::clear_leak_reports();
}

#if defined(__SANITIZE_ADDRESS__)
using SlabCacheDeathTest = vzt_test::platform_test;

// Objects share the cache's memory, but each is fenced as a malloc'd block would be.
TEST_F(SlabCacheDeathTest, OverrunsAndLateUsesAreCaughtBySanitizer)
{
    // Each death statement then runs in a freshly started copy of the test binary, not in a fork
    // of a process that may already run other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Writes byte 40 of a 40-byte object, one past its end; volatile keeps the compiler from
    // dropping the store.
    EXPECT_DEATH(
        {
            struct kmem_cache *cache = make_cache("vzt_test_overrun", 40);
            auto *p = static_cast<volatile char *>(kmem_cache_alloc(cache, GFP_NOIO));
            p[40] = 1;
        },
        "AddressSanitizer");
    // Writes into an object after it has gone back to its cache; const_cast only removes volatile,
    // because kmem_cache_free takes a plain pointer.
    EXPECT_DEATH(
        {
            struct kmem_cache *cache = make_cache("vzt_test_late", 40);
            auto *p = static_cast<volatile char *>(kmem_cache_alloc(cache, GFP_NOIO));
            kmem_cache_free(cache, const_cast<char *>(p));
            p[0] = 1;
        },
        "AddressSanitizer");
    // A freed page is fenced the same way, so a write into it after __free_page is caught.
    EXPECT_DEATH(
        {
            struct page *page = alloc_page(GFP_NOIO);
            auto *p = static_cast<volatile char *>(page_address(page));
            __free_page(page);
            p[100] = 1;
        },
        "AddressSanitizer");
}
#endif

using Mempool = vzt_test::platform_test;

namespace
{

// pool_min is the number of elements reserved when the pool is created; element_size is each
// element's size in bytes.
constexpr int pool_min = 4;
constexpr size_t element_size = 72;

mempool_t *make_pool()
{
    // mempool_kmalloc reads the element size from the pool-data pointer, so the size is passed
    // cast to a pointer and not as an address.
    return mempool_create(pool_min, mempool_kmalloc, mempool_kfree,
                          reinterpret_cast<void *>(element_size));
}

} // namespace

TEST_F(Mempool, CreatePreallocatesAndDestroyGivesEverythingBack)
{
    long kmalloc_before = ksim::kmalloc_live(), pools_before = ksim::mempools_live();
    mempool_t *pool = make_pool();
    ASSERT_NE(pool, nullptr);
    // Creation fills the reserve at once: pool_min kmalloc objects, so the count rises by 4.
    EXPECT_EQ(ksim::kmalloc_live(), kmalloc_before + pool_min);
    EXPECT_EQ(ksim::mempools_live(), pools_before + 1);
    void *e = mempool_alloc(pool, GFP_NOIO);
    ASSERT_NE(e, nullptr);
    mempool_free(e, pool);
    // Destroying the pool frees the whole reserve, which brings both counts back to their
    // baselines.
    mempool_destroy(pool);
    EXPECT_EQ(ksim::kmalloc_live(), kmalloc_before);
    EXPECT_EQ(ksim::mempools_live(), pools_before);
}

TEST_F(Mempool, CreateFailsCleanlyWhenTheReserveCannotBeFilled)
{
    long kmalloc_before = ksim::kmalloc_live();
    // Traced: the first two reserve allocations succeed and the third fails, so creation must free
    // the two it already has, which the next check confirms.
    ksim::fail_nth(ksim::fault_kind::kmalloc, 3);
    EXPECT_EQ(make_pool(), nullptr);
    EXPECT_EQ(ksim::kmalloc_live(), kmalloc_before);
    // A mempool fault fails the creation of the pool itself.
    ksim::fail_next(ksim::fault_kind::mempool);
    EXPECT_EQ(make_pool(), nullptr);
}

// With the element allocator failing, the reserve is all there is: a sleeping allocation waits
// for an element to come back instead of failing, and an atomic one fails.
TEST_F(Mempool, SleepingAllocationWaitsForAnElementFreedByAnotherTask)
{
    mempool_t *pool = make_pool();
    ASSERT_NE(pool, nullptr);
    // The count is large enough that every kmalloc in the rest of the test fails, so elements come
    // only from the four reserved ones.
    ksim::fail_next(ksim::fault_kind::kmalloc, 1000000);
    std::vector<void *> taken;
    // Takes all pool_min reserved elements, which leaves the reserve empty.
    for (int i = 0; i < pool_min; ++i) {
        taken.push_back(mempool_alloc(pool, GFP_NOIO));
        ASSERT_NE(taken.back(), nullptr);
    }
    // An atomic request with the reserve empty returns null at once instead of waiting.
    EXPECT_EQ(mempool_alloc(pool, GFP_ATOMIC), nullptr);
    std::atomic<void *> got{nullptr};
    {
        task_thread waiter([&] { got = mempool_alloc(pool, GFP_NOIO); });
        // The waiter must be asleep inside mempool_alloc, not failed, which the still-null result
        // confirms.
        ASSERT_TRUE(waiter.sleeping());
        EXPECT_EQ(got, nullptr);
        void *returned = taken.back();
        taken.pop_back();
        // Freeing an element while a task waits hands it that very element, checked below as got
        // equal to returned.
        mempool_free(returned, pool);
        ASSERT_TRUE(waiter.finished());
        EXPECT_EQ(got, returned);
    }
    // Lifts the remaining injected failures before the pool is torn down.
    ksim::clear_faults();
    mempool_free(got, pool);
    for (void *e : taken)
        mempool_free(e, pool);
    mempool_destroy(pool);
}

TEST_F(Mempool, DestroyWithElementsOutReportsTheLeak)
{
    ksim::clear_leak_reports();
    mempool_t *pool = make_pool();
    ASSERT_NE(pool, nullptr);
    void *out = mempool_alloc(pool, GFP_NOIO);
    ASSERT_NE(out, nullptr);
    // Destroying the pool with one element still out gives exactly one report.
    mempool_destroy(pool);
    EXPECT_EQ(ksim::leak_reports().size(), 1u);
    // The element came from mempool_kmalloc, so kfree releases it once the pool is gone.
    kfree(out);
    ksim::clear_leak_reports();
}

using Pages = vzt_test::platform_test;

TEST_F(Pages, HighUserPagesAreReachedOnlyThroughKmap)
{
    long before = ksim::pages_live();
    // GFP_HIGHUSER gives a page with no permanent kernel address: page_address is null and
    // PageHighMem is set, unlike the GFP_NOIO page.
    struct page *high = alloc_page(GFP_HIGHUSER);
    struct page *low = alloc_page(GFP_NOIO);
    ASSERT_NE(high, nullptr);
    ASSERT_NE(low, nullptr);
    EXPECT_EQ(ksim::pages_live(), before + 2);
    EXPECT_EQ(page_address(high), nullptr);
    EXPECT_TRUE(PageHighMem(high));
    EXPECT_NE(page_address(low), nullptr);
    EXPECT_FALSE(PageHighMem(low));

    // kmap gives a temporary address for the high page, which kunmap must release.
    auto *mapped = static_cast<unsigned char *>(kmap(high));
    ASSERT_NE(mapped, nullptr);
    memset(mapped, 0x3c, PAGE_SIZE);
    kunmap(high);
    // The request's page in KM_USER0, the copy's in KM_USER1, both at once.
    auto *src = static_cast<unsigned char *>(kmap_atomic(high, KM_USER0));
    auto *dst = static_cast<unsigned char *>(kmap_atomic(low, KM_USER1));
    // Holding atomic mappings puts the task in atomic context; after both are unmapped it is no
    // longer in it.
    EXPECT_TRUE(in_atomic());
    memcpy(dst, src, PAGE_SIZE);
    kunmap_atomic(src, KM_USER0);
    kunmap_atomic(dst, KM_USER1);
    EXPECT_FALSE(in_atomic());
    // The low page has a permanent address, so the copy can be checked through page_address
    // without any mapping.
    EXPECT_TRUE(all_bytes(page_address(low), PAGE_SIZE, 0x3c));

    __free_page(high);
    __free_page(low);
    EXPECT_EQ(ksim::pages_live(), before);
}

TEST_F(Pages, WithoutHighMemoryEveryPageHasAnAddress)
{
    // With high memory switched off, even GFP_HIGHUSER gets an addressed page; the setting is
    // restored right after, so only this allocation sees it.
    ksim::set_highmem(false);
    struct page *page = alloc_page(GFP_HIGHUSER);
    ksim::set_highmem(true);
    ASSERT_NE(page, nullptr);
    EXPECT_NE(page_address(page), nullptr);
    __free_page(page);
}

TEST_F(Pages, InjectedFaultFailsOneAllocation)
{
    // With no count given, exactly one page allocation fails: the next one succeeds.
    ksim::fail_next(ksim::fault_kind::pages);
    EXPECT_EQ(alloc_page(GFP_HIGHUSER), nullptr);
    struct page *page = alloc_page(GFP_HIGHUSER);
    EXPECT_NE(page, nullptr);
    __free_page(page);
}

TEST_F(Pages, MappingFollowsAnonymousAndSwapCacheRules)
{
    struct page *page = alloc_page(GFP_NOIO);
    ASSERT_NE(page, nullptr);
    struct address_space owner {
    };
    // An ordinary mapping pointer is returned unchanged by page_mapping.
    page->mapping = &owner;
    EXPECT_EQ(page_mapping(page), &owner);
    // With the PAGE_MAPPING_ANON bit set in the pointer, the page counts as anonymous and
    // page_mapping returns null.
    page->mapping = reinterpret_cast<struct address_space *>(reinterpret_cast<uintptr_t>(&owner) |
                                                             PAGE_MAPPING_ANON);
    EXPECT_EQ(page_mapping(page), nullptr);
    // An anonymous page that is in the swap cache maps to swapper_space.
    set_bit(PG_swapcache, &page->flags);
    EXPECT_EQ(page_mapping(page), &swapper_space);
    clear_bit(PG_swapcache, &page->flags);
    page->mapping = nullptr;
    __free_page(page);
}

// The allocator keeps freed pages for the next allocations, but a page that comes back never
// shows what its last owner left in it, and a zeroing allocation is zeroed all the same.
TEST_F(Pages, FreedPagesComeBackPoisonedOrZeroedAndAreCounted)
{
    long live = ksim::pages_live();
    // Runs once for low pages and once for high ones; kmap works for both, so the same steps cover
    // either kind.
    for (gfp_t gfp : {GFP_NOIO, GFP_HIGHUSER}) {
        std::vector<struct page *> pages;
        for (int i = 0; i < 64; ++i) {
            struct page *page = alloc_page(gfp);
            ASSERT_NE(page, nullptr);
            // Written through kmap so that high pages, which have no page_address, are filled too.
            memset(kmap(page), 0x11, PAGE_SIZE);
            kunmap(page);
            pages.push_back(page);
        }
        EXPECT_EQ(ksim::pages_live(), live + 64);
        for (struct page *page : pages)
            __free_page(page);
        EXPECT_EQ(ksim::pages_live(), live);
        for (int i = 0; i < 64; ++i) {
            // Even indices ask for __GFP_ZERO, so page 0 must read all 0 and page 1 all 0x5a,
            // never the 0x11 its last owner wrote.
            pages[i] = alloc_page(i % 2 ? gfp : gfp | __GFP_ZERO);
            ASSERT_NE(pages[i], nullptr);
            EXPECT_TRUE(all_bytes(kmap(pages[i]), PAGE_SIZE, i % 2 ? 0x5a : 0)) << "page " << i;
            kunmap(pages[i]);
        }
        for (struct page *page : pages)
            __free_page(page);
    }
    EXPECT_EQ(ksim::pages_live(), live);
}

TEST_F(Pages, FreedPagesAreReusedRatherThanTakenAfresh)
{
    // Warm up: whatever the allocator takes from the host for this pattern, it takes now.
    std::vector<struct page *> pages(256);
    for (int round = 0; round < 2; ++round) {
        for (auto &page : pages)
            page = alloc_page(GFP_NOIO);
        for (auto *page : pages)
            __free_page(page);
    }
    // Bytes in pages that are out plus bytes on the free lists: all page memory the allocator
    // holds after the two warm-up rounds.
    long held = ksim::memory_in_use().pages + ksim::page_bytes_free();
    // A hundred more rounds of the same pattern must leave that total unchanged, so each round was
    // served from freed pages.
    for (int round = 0; round < 100; ++round) {
        for (auto &page : pages)
            page = alloc_page(GFP_NOIO);
        for (auto *page : pages)
            __free_page(page);
    }
    EXPECT_EQ(ksim::memory_in_use().pages + ksim::page_bytes_free(), held);
    // After all 256 pages are freed, at least their bytes sit free, for example 256 × 4096 bytes
    // with 4096-byte pages.
    EXPECT_GE(ksim::page_bytes_free(), static_cast<long>(pages.size() * PAGE_SIZE));
}

// Each zone keeps its own pages: a freed high page never serves a request for low memory, nor
// a low page one for high memory.
TEST_F(Pages, FreedPagesStayInTheirZone)
{
    std::vector<struct page *> high, low;
    // Allocating high and low pages in turn puts pages of both zones on the free lists.
    for (int i = 0; i < 100; ++i) {
        high.push_back(alloc_page(GFP_HIGHUSER));
        low.push_back(alloc_page(GFP_NOIO));
    }
    for (int i = 0; i < 100; ++i) {
        __free_page(high[i]);
        __free_page(low[i]);
    }
    for (int i = 0; i < 100; ++i) {
        // Low is taken first in each pair, so a low request arrives while freed high pages are
        // available, and the reverse for the high request.
        low[i] = alloc_page(GFP_NOIO);
        high[i] = alloc_page(GFP_HIGHUSER);
        EXPECT_NE(page_address(low[i]), nullptr);
        EXPECT_FALSE(PageHighMem(low[i]));
        EXPECT_EQ(page_address(high[i]), nullptr);
        EXPECT_TRUE(PageHighMem(high[i]));
    }
    for (int i = 0; i < 100; ++i) {
        __free_page(high[i]);
        __free_page(low[i]);
    }
}

// As in the kernel, free blocks are split for single pages in address order and merge again
// when freed, so that most pages taken one after another lie one after another, also after a
// round of frees. (A few need not: what the task's own list of free pages held before.)
TEST_F(Pages, PagesTakenOneAfterAnotherMostlyLieOneAfterAnother)
{
    constexpr int n = 4096;
    std::vector<struct page *> pages(n);
    // The share of the 4095 neighbouring pairs in which page i starts exactly PAGE_SIZE after page
    // i-1. For example, 3900 adjacent pairs give 0.952, which passes the 0.9 check.
    auto adjacent_share = [&] {
        int adjacent = 0;
        for (int i = 1; i < n; ++i)
            adjacent += static_cast<char *>(page_address(pages[i])) ==
                        static_cast<char *>(page_address(pages[i - 1])) + PAGE_SIZE;
        return static_cast<double>(adjacent) / (n - 1);
    };
    // The second round runs after every page of the first was freed, so passing it shows that the
    // free blocks merged back into runs.
    for (int round = 0; round < 2; ++round) {
        for (auto &page : pages)
            page = alloc_page(GFP_NOIO);
        EXPECT_GT(adjacent_share(), 0.9) << "round " << round;
        for (auto *page : pages)
            __free_page(page);
    }
}

// Freed single pages merge back into large blocks: large allocations after many single ones need
// no new memory.
TEST_F(Pages, FreedPagesMergeIntoBlocksForLargerAllocations)
{
    // Page bytes in use plus page bytes free, which stays the same as long as allocations are
    // served from memory already held.
    auto page_memory = [] { return ksim::memory_in_use().pages + ksim::page_bytes_free(); };
    // First every free page is taken, up to one from new memory: no free block is left.
    std::vector<struct page *> held;
    // before starts at -1, so the body runs at least once. The loop repeats only while the last
    // single-page allocation changed page_memory(), and it stops at the first allocation that left
    // the total unchanged.
    for (long before = -1; before != page_memory();) {
        before = page_memory();
        held.push_back(alloc_page(GFP_NOIO));
    }
    // Then five blocks' worth of single pages, three of them whole, freed again. (The task's own
    // list keeps some of the first and last freed; the blocks in between merge.)
    std::vector<struct page *> pages(5 * 1024);
    for (auto &page : pages)
        page = alloc_page(GFP_NOIO);
    for (auto *page : pages)
        __free_page(page);
    // The total after all those pages are freed, which the block allocations must not raise.
    long freed = page_memory();
    struct page *blocks[2];
    for (auto &block : blocks) {
        // Two order-10 blocks of 1024 contiguous pages each; an unchanged total means they came
        // from merged freed pages and not from new memory.
        block = alloc_pages(GFP_NOIO, 10);
        ASSERT_NE(block, nullptr);
    }
    EXPECT_EQ(page_memory(), freed);
    for (auto *block : blocks)
        __free_pages(block, 10);
    // The pages held since the start go back last, after the check no longer depends on them.
    for (auto *page : held)
        __free_page(page);
}

TEST_F(Pages, HigherOrdersAreContiguousAndComeBackWhole)
{
    long live = ksim::pages_live();
    // Order 2 means four pages; their addresses and their struct page entries are both
    // consecutive, so page i lies at first + i × PAGE_SIZE.
    struct page *four = alloc_pages(GFP_NOIO, 2);
    ASSERT_NE(four, nullptr);
    auto *first = static_cast<char *>(page_address(four));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(page_address(four + i), first + i * PAGE_SIZE) << "page " << i;
    memset(first, 0x22, 4 * PAGE_SIZE);
    // Freed with the same order, all four pages go back at once and the live count returns to its
    // baseline.
    __free_pages(four, 2);
    EXPECT_EQ(ksim::pages_live(), live);
    four = alloc_pages(GFP_NOIO, 2);
    ASSERT_NE(four, nullptr);
    // The reused block reads 0x5a across all four pages, not the 0x22 written before it was freed.
    EXPECT_TRUE(all_bytes(page_address(four), 4 * PAGE_SIZE, 0x5a));
    __free_pages(four, 2);
    // Order 11 lies above the largest order, so the request fails with null.
    EXPECT_EQ(alloc_pages(GFP_NOIO, 11), nullptr) << "above the largest order";
}

using PagesDeathTest = vzt_test::platform_test;

TEST_F(PagesDeathTest, FreeingAPageTwiceOrWithAnotherOrderAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The second free of the same page aborts, with "freed again" in the message.
    EXPECT_DEATH(
        {
            struct page *page = alloc_page(GFP_NOIO);
            __free_page(page);
            __free_page(page);
        },
        "freed again");
    // A two-page block freed as order 0 aborts, and the message names both orders.
    EXPECT_DEATH(
        {
            struct page *pair = alloc_pages(GFP_NOIO, 1);
            __free_pages(pair, 0);
        },
        "order 1 freed as order 0");
}

using AtomicMappingDeathTest = vzt_test::platform_test;

TEST_F(AtomicMappingDeathTest, UnmapWithAnotherAddressOrSlotAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Passing the page instead of the address kmap_atomic returned aborts in kunmap_atomic.
    EXPECT_DEATH(
        {
            struct page *a = alloc_page(GFP_HIGHUSER);
            kmap_atomic(a, KM_USER0);
            kunmap_atomic(a, KM_USER0); // the page, where the address belongs
        },
        "kunmap_atomic");
    // Unmapping with slot KM_USER1 an address mapped in KM_USER0 aborts.
    EXPECT_DEATH(
        {
            struct page *a = alloc_page(GFP_HIGHUSER);
            void *p = kmap_atomic(a, KM_USER0);
            kunmap_atomic(p, KM_USER1);
        },
        "kunmap_atomic");
    // Mapping into KM_USER0 again while its first mapping is still held aborts, with "slot" in the
    // message.
    EXPECT_DEATH(
        {
            struct page *a = alloc_page(GFP_HIGHUSER);
            kmap_atomic(a, KM_USER0);
            kmap_atomic(a, KM_USER0); // the slot is still in use
        },
        "slot");
}

using MemoryUse = vzt_test::platform_test;

// What each allocator has out, in the bytes the kernel would spend on it.
TEST_F(MemoryUse, CountsBytesAsTheKernelSpendsThem)
{
    ksim::memory_use before = ksim::memory_in_use();
    // kmalloc is counted by size class, not by request: 100 bytes count as 128.
    void *small = kmalloc(100, GFP_KERNEL); // the 128-byte size class
    void *tiny = kmalloc(1, GFP_KERNEL);    // the smallest class, 32 bytes
    struct kmem_cache *cache = make_cache("vzt_test_bytes", 40);
    ASSERT_NE(cache, nullptr);
    // A 40-byte object of a hardware-cache-aligned cache counts as 64 bytes.
    void *object = kmem_cache_alloc(cache, GFP_KERNEL); // one 64-byte cache line
    // Order 1 is two pages, so 2 × 4096 bytes; vmalloc is counted at exactly its request, 3 × 4096
    // bytes.
    struct page *two = alloc_pages(GFP_KERNEL, 1);
    void *area = vmalloc(3 * 4096);
    ASSERT_TRUE(small && tiny && object && two && area);

    ksim::memory_use use = ksim::memory_in_use();
    EXPECT_EQ(use.kmalloc - before.kmalloc, 128 + 32);
    EXPECT_EQ(use.slab - before.slab, 64);
    EXPECT_EQ(use.pages - before.pages, 2 * 4096);
    EXPECT_EQ(use.vmalloc - before.vmalloc, 3 * 4096);
    // Traced: 128 + 32 + 64 + 8192 + 12288 = 20704 bytes more than at the baseline.
    EXPECT_EQ(use.total() - before.total(), 128 + 32 + 64 + 2 * 4096 + 3 * 4096);

    kfree(small);
    kfree(tiny);
    kmem_cache_free(cache, object);
    kmem_cache_destroy(cache);
    __free_pages(two, 1);
    vfree(area);
    ksim::memory_use after = ksim::memory_in_use();
    // Once everything is freed and the cache is destroyed, each allocator's count is back at its
    // baseline.
    EXPECT_EQ(after.kmalloc, before.kmalloc);
    EXPECT_EQ(after.slab, before.slab);
    EXPECT_EQ(after.pages, before.pages);
    EXPECT_EQ(after.vmalloc, before.vmalloc);
}

using Vmalloc = vzt_test::platform_test;

TEST_F(Vmalloc, CountsAndKeepsToItsBudget)
{
    long before = ksim::vmalloc_live();
    // Traced with a 1 MiB budget: the first 600 KiB fits, but a second would bring the total to
    // 1200 KiB, so it fails.
    ksim::set_vmalloc_budget(1 << 20);
    void *a = vmalloc(600 * 1024);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ksim::vmalloc_live(), before + 1);
    EXPECT_EQ(vmalloc(600 * 1024), nullptr) << "over the budget";
    vfree(a);
    // The space freed by vfree is counted again, so the same request now fits.
    void *b = vmalloc(600 * 1024);
    EXPECT_NE(b, nullptr) << "vfree gave the space back";
    vfree(b);
    vfree(nullptr);
    // With the budget back at 128 MiB, a request one byte larger fails even with nothing else out.
    ksim::set_vmalloc_budget(128u << 20);
    EXPECT_EQ(ksim::vmalloc_live(), before);
    EXPECT_EQ(vmalloc((128u << 20) + 1), nullptr);

    // One injected vmalloc failure; the next call succeeds.
    ksim::fail_next(ksim::fault_kind::vmalloc);
    EXPECT_EQ(vmalloc(4096), nullptr);
    void *c = vmalloc(4096);
    EXPECT_NE(c, nullptr);
    vfree(c);
}

using VmallocDeathTest = vzt_test::platform_test;

TEST_F(VmallocDeathTest, FreeingAnotherAllocatorsMemoryAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // vfree of a pointer that came from kmalloc aborts, with "vfree" in the message.
    EXPECT_DEATH(vfree(kmalloc(16, GFP_KERNEL)), "vfree");
}
