// A session's chunk structures: chunk numbers, the hash tables of copied and in-flight chunks,
// the in-flight references, the slot counter and the trees keyed by 64-bit numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/task_support.h"
#include "unit/session_support.h"

#include "chunk.h"
#include "read_hold.h"
#include "session_maps.h"
#include "trees.h"
#include "session.h"

#include <linux/mm.h>
#include <linux/rbtree.h>
#include <linux/vmalloc.h>

using vzt_test::loaded_session_test;

namespace
{

// The table size a session uses. ChunkTable tests build keys as 5 plus multiples of it and assert
// that each lands in bucket 5.
constexpr u32 session_buckets = CHUNK_TABLE_SIZE;
// 2^32 is the smallest value that needs more than 32 bits, so keys built on it differ from small
// keys only above bit 31.
constexpr u64 above_32_bits = 1ull << 32;

// A session cuts 512-byte sectors into 64 KiB chunks.
u64 session_chunk(u64 sector)
{
    // With 512-byte sectors and 64 KiB chunks, a chunk spans 65536 / 512 = 128 sectors, so the
    // cases below expect sector / 128 rounded down.
    return get_chunk(9, 0xffff, 16, sector);
}

struct chunk_case {
    u64 sector;
    u64 chunk;
};

class ChunkNumber : public ::testing::TestWithParam<chunk_case>
{
};

TEST_P(ChunkNumber, IsTheSectorDividedBy128)
{
    EXPECT_EQ(session_chunk(GetParam().sector), GetParam().chunk);
}

// The cases sit on both sides of chunk edges and beyond 32 bits. For example, sector 2^40 + 3 *
// 128 gives 2^40 / 2^7 + 3 = 2^33 + 3, and 2^32 + 127 still falls in chunk 2^32 / 128.
INSTANTIATE_TEST_SUITE_P(Sectors, ChunkNumber,
                         ::testing::Values(chunk_case{0, 0}, chunk_case{127, 0}, chunk_case{128, 1},
                                           chunk_case{255, 1}, chunk_case{256, 2},
                                           chunk_case{above_32_bits, above_32_bits / 128},
                                           chunk_case{above_32_bits + 127, above_32_bits / 128},
                                           chunk_case{(1ull << 40) + 3 * 128, (1ull << 33) + 3},
                                           chunk_case{(1ull << 54) + 128, (1ull << 47) + 1}),
                         [](const auto &info) {
                             // Test names come from the sector value, which differs for every
                             // case, as gtest requires unique names.
                             return "Sector" + std::to_string(info.param.sector);
                         });

struct power_case {
    u32 n;
    u32 power;
};

class PowerOfTwo : public ::testing::TestWithParam<power_case>
{
};

TEST_P(PowerOfTwo, IsTheHighestSetBit)
{
    // The expected value is the highest power of two not above n, with 0 mapping to 0. For
    // example, 262143 = 2^18 - 1 gives 2^17 = 131072, and 0xffffffff gives 0x80000000.
    EXPECT_EQ(down_to_power_of_2(GetParam().n), GetParam().power);
}

INSTANTIATE_TEST_SUITE_P(Bounds, PowerOfTwo,
                         ::testing::Values(power_case{0, 0}, power_case{1, 1}, power_case{2, 2},
                                           power_case{3, 2}, power_case{262143, 131072},
                                           power_case{262144, 262144}, power_case{262145, 262144},
                                           power_case{0x7fffffff, 0x40000000},
                                           power_case{0x80000000, 0x80000000},
                                           power_case{0xffffffff, 0x80000000}),
                         [](const auto &info) { return "Of" + std::to_string(info.param.n); });

// The two tables behave alike; only their entries and functions differ.
struct cow_table {
    using entry = struct cow_chunk;
    // alloc_cow_chunk takes no key, so the key is written only after the null check; a failed
    // allocation is returned as null, untouched.
    static entry *alloc(u64 key)
    {
        entry *e = alloc_cow_chunk();
        if (e)
            e->old_chunk = key;
        return e;
    }
    static u64 key(const entry *e) { return e->old_chunk; }
    static void add(struct chunk_table *ct, entry *e) { add_cow_chunk(ct, e); }
    static entry *get(struct chunk_table *ct, u64 key) { return get_cow_chunk(ct, key); }
    static void put(struct chunk_table *ct) { put_cow_chunk_table(ct); }
};

struct if_table {
    using entry = struct if_chunk;
    // alloc_if_chunk takes the chunk number itself, so this adapter needs no second step.
    static entry *alloc(u64 key) { return alloc_if_chunk(key); }
    static u64 key(const entry *e) { return e->chunk; }
    static void add(struct chunk_table *ct, entry *e) { add_if_chunk(ct, e); }
    static entry *get(struct chunk_table *ct, u64 key) { return get_if_chunk(ct, key); }
    static void put(struct chunk_table *ct) { put_cow_if_table(ct); }
};

// This typed fixture runs every table test against both tables through the adapters above.
// TearDown puts ct_ in every test. ct_ starts as {0, nullptr}, and the tests show that a put on a
// table with a null pointer changes nothing.
template <typename Table> class ChunkTable : public loaded_session_test
{
  protected:
    void TearDown() override
    {
        Table::put(&ct_);
        loaded_session_test::TearDown();
    }
    // EXPECT is used rather than ASSERT because gtest's ASSERT macros work only in functions
    // returning void.
    struct chunk_table *built(u32 buckets)
    {
        EXPECT_EQ(init_chunk_table(&ct_, buckets), 0);
        return &ct_;
    }
    // Allocates an entry for key and links it into ct_. From then on Table::put frees it together
    // with the table.
    typename Table::entry *added(u64 key)
    {
        typename Table::entry *e = Table::alloc(key);
        EXPECT_NE(e, nullptr);
        Table::add(&ct_, e);
        return e;
    }

    struct chunk_table ct_ = {0, nullptr};
};

using both_tables = ::testing::Types<cow_table, if_table>;
TYPED_TEST_SUITE(ChunkTable, both_tables);

TYPED_TEST(ChunkTable, KeysSharingABucketAreToldApartByAll64Bits)
{
    struct chunk_table *ct = this->built(session_buckets);
    // Each key adds whole multiples of the bucket count, or high bits such as 2^32, 2^40 and 2^63,
    // to 5. They all share bucket 5, so a lookup must compare the full 64-bit key to pick the
    // right entry.
    const std::vector<u64> keys = {5, 5 + session_buckets, 5 + above_32_bits,
                                   5 + (1ull << 40) + 7ull * session_buckets, 5 + (1ull << 63)};
    std::vector<typename TypeParam::entry *> entries;
    for (u64 key : keys) {
        ASSERT_EQ(chunk_hash(ct, key), 5u);
        entries.push_back(this->added(key));
    }
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(TypeParam::get(ct, keys[i]), entries[i]) << keys[i];
        EXPECT_EQ(TypeParam::key(entries[i]), keys[i]);
    }
    // These keys are absent but differ from stored keys only by a bucket multiple or above bit 31,
    // so a lookup that compared fewer bits would wrongly return a stored entry.
    for (u64 absent : std::initializer_list<u64>{5 + 2ull * session_buckets, 5 + (1ull << 33),
                                                 6 + above_32_bits})
        EXPECT_EQ(TypeParam::get(ct, absent), nullptr) << absent;
}

TYPED_TEST(ChunkTable, TheEntryAddedLastForAKeyIsFound)
{
    struct chunk_table *ct = this->built(16);
    // Two entries share key 9, and 9 + 16 is a third. get returns the later 9, and table_entries
    // counts all three, so add accepts a repeated key.
    this->added(9);
    auto *second = this->added(9);
    this->added(9 + 16);
    EXPECT_EQ(TypeParam::get(ct, 9), second);
    EXPECT_EQ(vzt_test::table_entries(ct), 3u) << "no test for duplicates";
}

TYPED_TEST(ChunkTable, FreeingTwiceFreesOnce)
{
    // The baseline is taken before the table is built. The buckets come from vmalloc, so only the
    // four entries move the kmalloc count.
    long kmalloc_before = ksim::kmalloc_live();
    struct chunk_table *ct = this->built(16);
    // Key 1 is added twice; each add is its own entry and its own allocation, giving four.
    for (u64 key : {1u, 17u, 2u, 1u})
        this->added(key);
    EXPECT_EQ(ksim::kmalloc_live(), kmalloc_before + 4);
    // The first put frees all four entries and the buckets and clears the table pointer. That is
    // why the second put and the get after it find nothing; put also accepts a null table.
    TypeParam::put(ct);
    EXPECT_EQ(ct->table, nullptr);
    EXPECT_EQ(ksim::kmalloc_live(), kmalloc_before);
    EXPECT_EQ(ksim::vmalloc_live(), this->vmalloc_);
    TypeParam::put(ct);
    EXPECT_EQ(TypeParam::get(ct, 1), nullptr);
    EXPECT_EQ(ksim::kmalloc_live(), kmalloc_before);
    TypeParam::put(nullptr);
}

TYPED_TEST(ChunkTable, AFailedBuildKeepsTheMaskAndLeavesNothingToFree)
{
    struct list_head stale;
    // Seeding table with a non-null address shows that a failed build writes null over it rather
    // than leaving the old pointer.
    this->ct_.table = &stale;
    ksim::fail_next(ksim::fault_kind::vmalloc);
    EXPECT_EQ(init_chunk_table(&this->ct_, 1024), -ENOMEM);
    // The mask still reads 1024 - 1 = 1023 after the failure; only the null table pointer reports
    // that the build failed.
    EXPECT_EQ(this->ct_.hash_mask, 1023u);
    EXPECT_EQ(this->ct_.table, nullptr);
    EXPECT_EQ(TypeParam::get(&this->ct_, 3), nullptr);
    TypeParam::put(&this->ct_);
    EXPECT_EQ(ksim::vmalloc_live(), this->vmalloc_);
    EXPECT_EQ(this->ct_.table, nullptr);
    // If an EXPECT above failed, table would still point at the stack list; clearing it keeps
    // TearDown's put away from that list.
    this->ct_.table = nullptr;
}

TYPED_TEST(ChunkTable, EntriesComeFromOneSilentAllocation)
{
    ksim::fail_next(ksim::fault_kind::kmalloc);
    EXPECT_EQ(TypeParam::alloc(4), nullptr);
    // A single hit shows that table entries, unlike the slab records, are not retried, and the
    // failure writes no log line.
    EXPECT_EQ(ksim::faults_hit(ksim::fault_kind::kmalloc), 1) << "no second try";
    EXPECT_TRUE(ksim::log_lines().empty());
}

TEST(ChunkTableBuckets, AreZeroedVmallocMemory)
{
    long before = ksim::vmalloc_live();
    // alloc_table(100, 24) returns one vmalloc block of 100 * 24 = 2400 bytes, all zero.
    auto *bytes = static_cast<unsigned char *>(alloc_table(100, 24));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(ksim::vmalloc_live(), before + 1);
    EXPECT_EQ(std::count(bytes, bytes + 2400, 0), 2400);
    vfree(bytes);
    ksim::fail_next(ksim::fault_kind::vmalloc);
    EXPECT_EQ(alloc_table(100, 24), nullptr);
    // This test has no fixture, so it clears the fault state itself.
    ksim::clear_faults();
}

using ChunkEntries = loaded_session_test;

TEST_F(ChunkEntries, ACopiedChunkStartsZeroed)
{
    struct cow_chunk *cc = alloc_cow_chunk();
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc->old_chunk, 0u);
    EXPECT_EQ(cc->new_chunk, 0u);
    free_cow_chunk(cc);
}

TEST_F(ChunkEntries, AnInFlightChunkStartsUnheldAndUnprocessed)
{
    struct if_chunk *ic = alloc_if_chunk(above_32_bits + 3);
    ASSERT_NE(ic, nullptr);
    EXPECT_EQ(ic->chunk, above_32_bits + 3);
    EXPECT_EQ(atomic_read(&ic->count), 0);
    EXPECT_EQ(atomic_read(&ic->processed), 0);
    EXPECT_EQ(ic->created, -1);
    EXPECT_EQ(ic->real_free, 0);
    EXPECT_EQ(ic->real_thread_free, 0);
    EXPECT_TRUE(list_empty(&ic->fc_list_head));
    free_if_chunk(ic);
}

// Both semaphores of a new in-flight chunk are held until the copier lets go.
class InFlightSemaphore : public loaded_session_test,
                          public ::testing::WithParamInterface<struct semaphore if_chunk::*>
{
};

// The parameter is a member pointer, so one test body checks both real_lock and vert_lock.
TEST_P(InFlightSemaphore, ADownWaitsForTheCopiersUp)
{
    struct if_chunk *ic = alloc_if_chunk(7);
    ASSERT_NE(ic, nullptr);
    struct semaphore *sem = &(ic->*GetParam());
    // down_trylock returns nonzero when it cannot take the semaphore, so a new entry's semaphore
    // is already taken.
    EXPECT_NE(down_trylock(sem), 0) << "created held";

    std::atomic<bool> passed{false};
    {
        vzt_test::task_thread waiter([&] {
            down(sem);
            passed = true;
        });
        // sleeping() confirms the waiter is blocked in down before up is called; after up, the
        // waiter must finish.
        ASSERT_TRUE(waiter.sleeping()) << "the down went through a held semaphore";
        EXPECT_FALSE(passed);
        up(sem);
        ASSERT_TRUE(waiter.finished());
    }
    // The inner block ends the waiter object's lifetime before passed is read and ic is freed.
    EXPECT_TRUE(passed);
    free_if_chunk(ic);
}

INSTANTIATE_TEST_SUITE_P(BothLocks, InFlightSemaphore,
                         ::testing::Values(&if_chunk::real_lock, &if_chunk::vert_lock),
                         [](const auto &info) {
                             return std::string(info.param == &if_chunk::real_lock ? "RealLock"
                                                                                   : "VertLock");
                         });

using InFlightReferences = loaded_session_test;

TEST_F(InFlightReferences, TheLastPutUnlinksAndFrees)
{
    struct cow_session *cs = make_session(16);
    // The baseline is taken after make_session, so only the two entries allocated here move
    // kmalloc_live.
    long before = ksim::kmalloc_live();
    struct if_chunk *ic = alloc_if_chunk(3);
    ASSERT_NE(ic, nullptr);
    struct if_chunk *neighbour = alloc_if_chunk(3 + 16);
    ASSERT_NE(neighbour, nullptr);
    // add_and_inc_if links an entry into the session's if_table with a count of 1.
    add_and_inc_if(cs, neighbour);
    add_and_inc_if(cs, ic);
    EXPECT_EQ(atomic_read(&ic->count), 1);
    // get_and_inc_if returns the entry and counts the new holder, taking it from 1 to 2; for an
    // absent key it returns null.
    EXPECT_EQ(get_and_inc_if(cs, 3), ic);
    EXPECT_EQ(atomic_read(&ic->count), 2);
    EXPECT_EQ(get_and_inc_if(cs, 3 + 32), nullptr) << "same bucket, other chunk";

    // put_and_dec_if drops one hold. Going from 2 to 1 the entry stays linked; going from 1 to 0
    // it is unlinked and freed, which the kmalloc count confirms.
    put_and_dec_if(cs, ic);
    EXPECT_EQ(get_if_chunk(&cs->if_table, 3), ic) << "still held once";
    EXPECT_EQ(atomic_read(&ic->count), 1);
    put_and_dec_if(cs, ic);
    EXPECT_EQ(get_and_inc_if(cs, 3), nullptr);
    EXPECT_EQ(ksim::kmalloc_live(), before + 1) << "only the neighbour is left";
    // Removing ic left the neighbour reachable. Two puts then bring it from 2 to 0, emptying the
    // table and returning kmalloc to the baseline.
    EXPECT_EQ(get_and_inc_if(cs, 3 + 16), neighbour) << "its bucket is intact";
    EXPECT_EQ(atomic_read(&neighbour->count), 2);
    put_and_dec_if(cs, neighbour);
    put_and_dec_if(cs, neighbour);
    EXPECT_EQ(vzt_test::table_entries(&cs->if_table), 0u);
    EXPECT_EQ(ksim::kmalloc_live(), before);
}

TEST_F(InFlightReferences, IncAndDecNeverFree)
{
    struct cow_session *cs = make_session(16);
    struct if_chunk *ic = alloc_if_chunk(5);
    ASSERT_NE(ic, nullptr);
    add_and_inc_if(cs, ic);
    // inc_if and dec_if move the count without a lookup. dec_if frees nothing even at 0, so the
    // entry stays linked until the table is torn down.
    inc_if(cs, ic);
    EXPECT_EQ(atomic_read(&ic->count), 2);
    dec_if(cs, ic);
    dec_if(cs, ic);
    EXPECT_EQ(atomic_read(&ic->count), 0);
    EXPECT_EQ(get_if_chunk(&cs->if_table, 5), ic) << "dec_if leaves the entry to its owner";
    // The session teardown frees in-flight entries whatever their count.
}

TEST_F(InFlightReferences, TeardownFreesEntriesWhateverTheirCount)
{
    struct cow_session *cs = make_session(16);
    long before = ksim::kmalloc_live();
    // Entries keyed 0, 16 and 48 end with counts 0, 1 and 3, and put_cow_if_table frees all three.
    for (int held : {0, 1, 3}) {
        struct if_chunk *ic = alloc_if_chunk(static_cast<u64>(held) * 16);
        ASSERT_NE(ic, nullptr);
        add_and_inc_if(cs, ic);
        for (int i = 1; i < held; ++i)
            inc_if(cs, ic);
        if (held == 0)
            dec_if(cs, ic);
    }
    put_cow_if_table(&cs->if_table);
    EXPECT_EQ(ksim::kmalloc_live(), before);
}

TEST_F(InFlightReferences, SlotsAreHandedOutInCallOrder)
{
    struct cow_session *cs = make_session(16);
    struct cow_chunk chunks[3] = {};
    const u64 numbers[3] = {900, 5, 1ull << 40};
    for (int i = 0; i < 3; ++i) {
        chunks[i].old_chunk = numbers[i];
        // new_chunk starts at ~0 so the test can see set_chunk_pos overwrite it.
        chunks[i].new_chunk = ~0ull;
        set_chunk_pos(cs, &chunks[i]);
    }
    // Slots follow call order, not old_chunk: 900, 5 and 2^40 get 0, 1 and 2, and pos reads 3
    // after three calls.
    EXPECT_EQ(chunks[0].new_chunk, 0u);
    EXPECT_EQ(chunks[1].new_chunk, 1u);
    EXPECT_EQ(chunks[2].new_chunk, 2u);
    EXPECT_EQ(cs->pos, 3u);
}

// Trees keyed by 64-bit numbers.
template <typename Node> std::vector<u64> keys_in_order(struct rb_root *root)
{
    std::vector<u64> keys;
    // rb_first and rb_next walk the tree in order, so a sorted tree yields its keys ascending.
    // rb_entry reaches the Node holding each rb_node through its member named node.
    for (struct rb_node *n = rb_first(root); n; n = rb_next(n))
        keys.push_back(rb_entry(n, Node, node)->n);
    return keys;
}

// Keys in a scrambled order, with equal keys and keys that differ only above bit 31.
std::vector<u64> scrambled_keys()
{
    std::vector<u64> keys;
    u64 x = 12345;
    for (int i = 0; i < 40; ++i) {
        // A multiply-add step from a fixed seed, so the keys repeat on every run. x >> 40 keeps
        // the top 24 bits, so these keys stay below 2^24.
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        keys.push_back(x >> 40);
    }
    // Key 7 appears three times, plus 7 + 2^32 and 7 + 2^63, which match 7 in their low 32 bits.
    for (u64 k : std::initializer_list<u64>{7, 7, 7 + above_32_bits, 7, 7 + (1ull << 63)})
        keys.push_back(k);
    return keys;
}

using Trees = loaded_session_test;

TEST_F(Trees, PageTreeKeepsEqualKeysAndFindsEveryKey)
{
    struct rb_root root = RB_ROOT;
    std::vector<u64> keys = scrambled_keys();
    // A multimap keeps every page for a repeated key, just as the tree keeps duplicate nodes.
    std::multimap<u64, struct page *> pages;
    for (u64 k : keys) {
        struct rb_cache *node = alloc_rb_cache();
        ASSERT_NE(node, nullptr);
        node->n = k;
        node->p = alloc_page(GFP_KERNEL);
        ASSERT_NE(node->p, nullptr);
        pages.emplace(k, node->p);
        rb_insert(&root, node);
    }
    // Key 9 gets a node with no page, so rb_search for 9 returns null even though the node exists.
    struct rb_cache *no_page = alloc_rb_cache();
    ASSERT_NE(no_page, nullptr);
    no_page->n = 9;
    no_page->p = nullptr;
    rb_insert(&root, no_page);

    std::vector<u64> sorted = keys;
    sorted.push_back(9);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(keys_in_order<struct rb_cache>(&root), sorted) << "every node stays, in key order";

    for (u64 k : keys) {
        struct page *found = rb_search(&root, k);
        // With equal keys rb_search may return any of their pages, so the check accepts any page
        // stored under k.
        auto [first, last] = pages.equal_range(k);
        bool one_of_them = false;
        for (auto it = first; it != last; ++it)
            one_of_them |= it->second == found;
        EXPECT_TRUE(one_of_them) << k;
    }
    EXPECT_EQ(rb_search(&root, 8), nullptr);
    EXPECT_EQ(rb_search(&root, 7 + (1ull << 33)), nullptr);
    EXPECT_EQ(rb_search(&root, 9), nullptr) << "its node carries no page";
    // Only the 45 keyed nodes hold pages, so pages_live rises by keys.size() and not by one more.
    EXPECT_EQ(ksim::pages_live(), pages_ + static_cast<long>(keys.size()));

    // rb_free_node_and_page frees each node together with its page and empties the root.
    rb_free_node_and_page(&root);
    EXPECT_EQ(root.rb_node, nullptr);
    EXPECT_EQ(ksim::pages_live(), pages_);
    EXPECT_EQ(ksim::slab_live("qmr_rb_cache"), 0);
}

TEST_F(Trees, FreeingNodesLeavesThePagesToTheirOwner)
{
    struct rb_root root = RB_ROOT;
    std::vector<struct page *> pages;
    for (u64 k : std::initializer_list<u64>{4, 4, 4 + above_32_bits}) {
        struct rb_cache *node = alloc_rb_cache();
        ASSERT_NE(node, nullptr);
        node->n = k;
        node->p = alloc_page(GFP_KERNEL);
        pages.push_back(node->p);
        rb_insert(&root, node);
    }
    EXPECT_EQ(rb_search(&root, 4 + above_32_bits), pages[2]);
    // rb_free_node frees the nodes but not their pages, so three pages stay live until the loop
    // below frees them.
    rb_free_node(&root);
    EXPECT_EQ(root.rb_node, nullptr);
    EXPECT_EQ(ksim::slab_live("qmr_rb_cache"), 0);
    EXPECT_EQ(ksim::pages_live(), pages_ + 3);
    for (struct page *p : pages)
        __free_page(p);
}

TEST_F(Trees, ReadHoldTreeKeepsEqualKeysAndLeavesIntreeToTheCaller)
{
    struct rb_root root = RB_ROOT;
    std::vector<u64> keys = scrambled_keys();
    std::set<struct rb_wl *> nodes;
    for (u64 k : keys) {
        struct rb_wl *wl = alloc_rb_wl();
        ASSERT_NE(wl, nullptr);
        wl->n = k;
        // intree is set before the insert and checked after the searches; neither rb_instert_wl
        // nor rb_serach_wl changes it.
        wl->intree = 5;
        rb_instert_wl(&root, wl);
        nodes.insert(wl);
    }
    std::vector<u64> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(keys_in_order<struct rb_wl>(&root), sorted);
    for (u64 k : keys) {
        struct rb_wl *found = rb_serach_wl(&root, k);
        ASSERT_NE(found, nullptr) << k;
        EXPECT_EQ(found->n, k);
        EXPECT_TRUE(nodes.count(found));
    }
    EXPECT_EQ(rb_serach_wl(&root, 7 + (1ull << 33)), nullptr);
    for (struct rb_wl *wl : nodes)
        EXPECT_EQ(wl->intree, 5);

    // Each lowest node is erased before put_rbwl returns it to the cache, so the tree never holds
    // a freed node.
    struct rb_node *first;
    while ((first = rb_first(&root)) != nullptr) {
        rb_erase(first, &root);
        put_rbwl(rb_entry(first, struct rb_wl, node));
    }
}

} // namespace
