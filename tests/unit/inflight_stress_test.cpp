// The in-flight table under concurrent holders: an entry stays findable while anyone holds it,
// is freed by exactly the put that brings its count to zero, and is never found after that. Run
// under ThreadSanitizer and AddressSanitizer, a use of a freed entry or a racy count shows there.
// Before any header that reaches the kernel's linux/compiler.h, whose barrier() macro would
// rewrite std::barrier.
#include <barrier>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "unit/session_support.h"

#include "chunk.h"
#include "session.h"

using vzt_test::loaded_session_test;
using vzt_test::table_entries;

namespace
{

// A small table, so that most of the chunks below share one bucket.
constexpr u32 buckets = 16;
const std::vector<u64> chunks = {0, buckets, 2 * buckets, 1, (1ull << 32)};
constexpr int holders = 4;

using InFlightStress = loaded_session_test;

// Holders look chunks up and drop them again, sometimes taking a second reference for a moment,
// while one thread makes the entry of a chunk that is not in flight, as the copy paths do.
TEST_F(InFlightStress, EntriesComeAndGoUnderConcurrentHolders)
{
    struct cow_session *cs = make_session(buckets);
    const long baseline = ksim::kmalloc_live();
    std::atomic<bool> stop{false};
    std::atomic<long> found{0}, created{0}, wrong{0};

    auto holder = [&](int id) {
        for (unsigned i = static_cast<unsigned>(id); !stop; ++i) {
            u64 chunk = chunks[i % chunks.size()];
            struct if_chunk *ic = get_and_inc_if(cs, chunk);
            if (!ic)
                continue;
            ++found;
            if (ic->chunk != chunk || ic->created != 1 || atomic_read(&ic->count) < 1)
                ++wrong;
            if (i % 3 == 0) {
                inc_if(cs, ic);
                put_and_dec_if(cs, ic);
            } else if (i % 3 == 1) {
                // A reference handed on to another holder is taken without the lock.
                atomic_inc(&ic->count);
                put_and_dec_if(cs, ic);
            }
            put_and_dec_if(cs, ic);
            std::this_thread::yield();
        }
    };

    std::vector<std::thread> threads;
    for (int id = 0; id < holders; ++id)
        threads.emplace_back(holder, id);

    long rounds = 0;
    for (; rounds < 2'000'000 && (found < 20'000 || created < 2'000 || rounds < 10'000); ++rounds) {
        u64 chunk = chunks[static_cast<size_t>(rounds) % chunks.size()];
        struct if_chunk *ic = get_and_inc_if(cs, chunk);
        if (!ic) {
            ic = alloc_if_chunk(chunk);
            ASSERT_NE(ic, nullptr);
            ic->created = 1;
            add_and_inc_if(cs, ic);
            ++created;
        }
        std::this_thread::yield();
        put_and_dec_if(cs, ic);
    }
    stop = true;
    for (auto &t : threads)
        t.join();

    EXPECT_EQ(wrong, 0) << "a holder found an entry that was not the live one of its chunk";
    EXPECT_GE(found, 20'000) << "holders found entries only " << found << " times";
    EXPECT_GE(created, 2'000) << "entries were freed and made again only " << created << " times";
    EXPECT_EQ(table_entries(&cs->if_table), 0u);
    for (u64 chunk : chunks)
        EXPECT_EQ(get_and_inc_if(cs, chunk), nullptr);
    EXPECT_EQ(ksim::kmalloc_live(), baseline) << "an entry was not freed at count zero";
}

// The maker hands every holder a reference; all drop theirs at once while they look the chunk
// up again. Whoever drops last frees the entry, and nobody before.
TEST_F(InFlightStress, HandedReferencesDropConcurrentlyAndTheLastFrees)
{
    struct cow_session *cs = make_session(buckets);
    const long baseline = ksim::kmalloc_live();
    std::barrier sync(holders + 1);
    struct if_chunk *handed = nullptr;
    u64 chunk = 0;
    std::atomic<long> lost{0}, wrong{0};
    constexpr int rounds = 500;

    auto holder = [&] {
        for (int r = 0; r < rounds; ++r) {
            sync.arrive_and_wait();
            struct if_chunk *mine = handed;
            for (int i = 0; i < 8; ++i) {
                struct if_chunk *again = get_and_inc_if(cs, chunk);
                if (again != mine)
                    ++lost; // held, so it must be findable
                if (again)
                    put_and_dec_if(cs, again);
            }
            put_and_dec_if(cs, mine);
            for (int i = 0; i < 8; ++i) {
                struct if_chunk *late = get_and_inc_if(cs, chunk);
                if (!late)
                    break;
                if (late != mine)
                    ++wrong;
                put_and_dec_if(cs, late);
            }
            sync.arrive_and_wait();
        }
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < holders; ++i)
        threads.emplace_back(holder);

    for (int r = 0; r < rounds; ++r) {
        chunk = chunks[static_cast<size_t>(r) % chunks.size()];
        struct if_chunk *ic = alloc_if_chunk(chunk);
        ASSERT_NE(ic, nullptr);
        add_and_inc_if(cs, ic);
        for (int i = 0; i < holders; ++i)
            atomic_inc(&ic->count);
        handed = ic;
        sync.arrive_and_wait();
        put_and_dec_if(cs, ic);
        sync.arrive_and_wait();
        EXPECT_EQ(get_and_inc_if(cs, chunk), nullptr) << "round " << r;
        EXPECT_EQ(ksim::kmalloc_live(), baseline) << "round " << r;
    }
    for (auto &t : threads)
        t.join();

    EXPECT_EQ(lost, 0) << "a held entry could not be found";
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(table_entries(&cs->if_table), 0u);
}

TEST_F(InFlightStress, ConcurrentSlotRequestsGetEverySlotOnce)
{
    struct cow_session *cs = make_session(buckets);
    constexpr int per_thread = 5000;
    std::vector<std::vector<struct cow_chunk>> taken(holders,
                                                     std::vector<struct cow_chunk>(per_thread));
    std::vector<std::thread> threads;
    for (int t = 0; t < holders; ++t)
        threads.emplace_back([&, t] {
            u64 last = 0;
            for (int i = 0; i < per_thread; ++i) {
                set_chunk_pos(cs, &taken[t][i]);
                EXPECT_TRUE(i == 0 || taken[t][i].new_chunk > last) << "slots go up in call order";
                last = taken[t][i].new_chunk;
            }
        });
    for (auto &t : threads)
        t.join();

    std::vector<u64> slots;
    for (const auto &mine : taken)
        for (const struct cow_chunk &cc : mine)
            slots.push_back(cc.new_chunk);
    std::sort(slots.begin(), slots.end());
    for (size_t i = 0; i < slots.size(); ++i)
        ASSERT_EQ(slots[i], i) << "each slot handed out exactly once";
    EXPECT_EQ(cs->pos, static_cast<u64>(holders) * per_thread);
}

} // namespace
