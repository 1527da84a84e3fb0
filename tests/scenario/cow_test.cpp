// The copy-on-write path seen from outside: writes to a partition under snapshot, through the
// mounted filesystem or as bios of the test's own, and the session's frozen image checked chunk
// by chunk against the partition's contents at the start.
#include <algorithm>
#include <gtest/gtest.h>

#include <ksim/disk.h>
#include <ksim/fault.h>
#include <ksim/fs.h>
#include <ksim/log.h>
#include <ksim/memory.h>

#include "support/cow_fixture.h"

#include "fc.h"
#include "mrf.h"
#include "session.h"

using vzt::test::chunk_bytes;
using vzt::test::chunk_sectors;
using vzt::test::own_bio;

namespace
{

using check_source = vzt::check::chunk_source;

// Two partitions of 64 chunks; the first starts off a chunk boundary of the disk.
constexpr sector_t small_part = 64 * chunk_sectors;
const std::vector<ksim::partition_spec> small_layout = {{63, small_part},
                                                        {63 + small_part, small_part}};
constexpr sector_t small_disk = 2 * small_part + 1024;

// One partition of more chunks than the copy thread lets wait.
constexpr sector_t big_part = 805 * chunk_sectors;
constexpr sector_t big_disk = big_part + 1024;

class cow_test : public vzt::test::cow_fixture
{
  protected:
    void small(bool record = false)
    {
        make_disk(small_disk, small_layout, ksim::completion_mode::inline_, 0, record);
    }
    void big() { make_disk(big_disk, {{63, big_part}}); }

    u64 slots(size_t i) { return session(i).cs->pos; }

    check_source source_of(size_t i, uint64_t chunk)
    {
        std::vector<uint8_t> bytes;
        check_source source;
        std::string why;
        EXPECT_TRUE(vzt::check::read_frozen_chunk(session(i).cs, disk_, chunk, bytes, source, why))
            << why;
        return source;
    }

    // One 4 KiB write at the start of each chunk in [first, last).
    void touch_chunks(uint64_t first, uint64_t last)
    {
        for (uint64_t c = first; c < last; c++)
            write_fill(1, c * chunk_bytes, 4096, static_cast<uint8_t>(c));
    }
};

TEST_F(cow_test, WriteAcrossAChunkBoundaryCopiesBothChunksInOrderBeforeTheWrite)
{
    small(true);
    size_t s = start(1);
    ksim::disk_clear_received(disk_);

    write_fill(1, 120 * 512, 16 * 512, 0xab);

    std::vector<sector_t> sectors;
    std::vector<bool> writes;
    for (const auto &b : ksim::disk_received(disk_)) {
        sectors.push_back(b.sector);
        writes.push_back((b.rw & 1) != 0);
    }
    // Chunk 0 is disk sectors 63 to 190, chunk 1 from 191 on; the write begins at 183.
    EXPECT_EQ(sectors, (std::vector<sector_t>{63, 191, 183}));
    EXPECT_EQ(writes, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(slots(s), 2u);
    EXPECT_EQ(source_of(s, 0), check_source::memory);
    EXPECT_EQ(source_of(s, 1), check_source::memory);
    EXPECT_EQ(source_of(s, 2), check_source::origin);
    EXPECT_TRUE(image_matches(s));
    EXPECT_EQ(on_disk(1, 120 * 512, 16 * 512), std::vector<uint8_t>(16 * 512, 0xab));
}

TEST_F(cow_test, RewritingACopiedChunkCostsNoCopy)
{
    small();
    size_t s = start(1);
    unsigned long pgpgin = ksim::vm_pgpgin();
    write_fill(1, 3 * chunk_bytes + 4096, 4096, 1);
    EXPECT_EQ(ksim::vm_pgpgin() - pgpgin, chunk_sectors);

    write_fill(1, 3 * chunk_bytes, chunk_bytes, 2);
    write_fill(1, 3 * chunk_bytes + 512, 512, 3);

    EXPECT_EQ(ksim::vm_pgpgin() - pgpgin, chunk_sectors);
    EXPECT_EQ(slots(s), 1u);
    EXPECT_TRUE(image_matches(s));
}

TEST_F(cow_test, TwoSessionsOnOnePartitionReadTheDiskOnce)
{
    small();
    size_t a = start(1);
    size_t b = start(1);
    unsigned long pgpgin = ksim::vm_pgpgin();

    write_fill(1, 5 * chunk_bytes + 8192, 8192, 0x11);

    EXPECT_EQ(ksim::vm_pgpgin() - pgpgin, chunk_sectors);
    EXPECT_EQ(slots(a), 1u);
    EXPECT_EQ(slots(b), 1u);
    EXPECT_TRUE(image_matches(a));
    EXPECT_TRUE(image_matches(b));
}

// The request's page cache costs nodes and pages: it is made only when a second session copies
// the same chunk, and then the disk is read once.
TEST_F(cow_test, PageCacheIsMadeOnlyForASecondSessionOfTheSameChunk)
{
    small();
    size_t a = start(1);
    ksim::fail_next(ksim::fault_kind::slab, 1000, "qmr_rb_cache");
    write_fill(1, 6 * chunk_bytes, 4096, 0x21);
    EXPECT_EQ(ksim::faults_hit(ksim::fault_kind::slab), 0)
        << "one session: no cache node asked for";
    ksim::clear_faults();

    size_t b = start(1);
    unsigned long pgpgin = ksim::vm_pgpgin();
    ksim::fail_next(ksim::fault_kind::slab, 1000, "qmr_rb_cache");
    write_fill(1, 7 * chunk_bytes, 4096, 0x22);
    long nodes_asked = ksim::faults_hit(ksim::fault_kind::slab);
    ksim::clear_faults();
    EXPECT_GT(nodes_asked, 0) << "two sessions: the first copy caches its pages";
    EXPECT_EQ(ksim::vm_pgpgin() - pgpgin, 2 * chunk_sectors) << "no node: each session reads";
    EXPECT_EQ(session_error(a), "");
    EXPECT_EQ(session_error(b), "");
    EXPECT_TRUE(image_matches(a));
    EXPECT_TRUE(image_matches(b));
}

// The whole disk and its first partition, each with a session, one write reaching a chunk of each:
// the copies share the request's page cache, and a page is the same page for both only at the
// same disk sector. The partition starts 63 sectors in, so no page of its chunk begins where a
// page of the disk's chunk does, and the partition's chunk 2 (disk sectors 319 to 446) is not the
// disk's (256 to 383). Either session may copy first.
class whole_disk_and_partition_test : public cow_test, public ::testing::WithParamInterface<bool>
{
};

TEST_P(whole_disk_and_partition_test, OneWriteCopiesEachSessionsOwnChunk)
{
    const bool whole_disk_first = GetParam();
    small();
    size_t first = start(whole_disk_first ? 0 : 1);
    size_t second = start(whole_disk_first ? 1 : 0);
    const size_t part = whole_disk_first ? second : first;
    ASSERT_EQ(partition_start(1), 63u);

    write_fill(1, 2 * chunk_bytes, 4096, 0x3c);

    for (size_t s : {first, second}) {
        const char *which = s == part ? "the partition's" : "the whole disk's";
        EXPECT_EQ(session_error(s), "") << which;
        EXPECT_EQ(slots(s), 1u) << which
                                << " session copies the one chunk it shares the write with";
        EXPECT_TRUE(virtual_image_matches(s)) << which << " image";
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, whole_disk_and_partition_test, ::testing::Bool(),
                         [](const auto &info) {
                             return info.param ? "WholeDiskFirst" : "PartitionFirst";
                         });

TEST_F(cow_test, WriteOfABackingFilePageIsCopiedOnlyForTheOtherSession)
{
    small();
    size_t own = start(1);
    size_t other = start(1);
    own_bio write(bdev(1), 9 * chunk_sectors, 2, WRITE, 0x77);
    write.page(0)->mapping = session(own).cs->cow_file->f_mapping;

    write.submit();

    ASSERT_TRUE(write.finished());
    EXPECT_EQ(write.error(), 0);
    EXPECT_EQ(slots(own), 0u);
    EXPECT_EQ(slots(other), 1u);
    EXPECT_TRUE(image_matches(other));
    EXPECT_EQ(on_disk(1, 9 * chunk_bytes, 8192), std::vector<uint8_t>(8192, 0x77));
}

// A bio cloned by a stacking driver starts at bi_idx: the page in front of it is not the
// request's, and only the request's first page tells whether it writes the backing file.
struct stacked_case {
    const char *name;
    int backing_page; // of the three pages; the request is pages 1 and 2
    u64 own_slots;
};

class stacked_write_test : public cow_test, public ::testing::WithParamInterface<stacked_case>
{
};

TEST_P(stacked_write_test, BackingFileIsToldByTheRequestsFirstPage)
{
    small();
    size_t own = start(1);
    size_t other = start(1);
    own_bio write(bdev(1), 9 * chunk_sectors - 8, 3, WRITE, 0x77);
    write.page(GetParam().backing_page)->mapping = session(own).cs->cow_file->f_mapping;
    write.bio()->bi_idx = 1;
    write.bio()->bi_sector = 9 * chunk_sectors;
    write.bio()->bi_size = 8192;

    write.submit();

    ASSERT_TRUE(write.finished());
    EXPECT_EQ(write.error(), 0);
    EXPECT_EQ(slots(own), GetParam().own_slots);
    EXPECT_EQ(slots(other), 1u);
    EXPECT_TRUE(image_matches(other));
    if (GetParam().own_slots) {
        EXPECT_TRUE(image_matches(own));
    }
    EXPECT_EQ(on_disk(1, 9 * chunk_bytes, 8192), std::vector<uint8_t>(8192, 0x77));
}

INSTANTIATE_TEST_SUITE_P(Clones, stacked_write_test,
                         ::testing::Values(stacked_case{"BackingPageInFrontOfTheRequest", 0, 1},
                                           stacked_case{"BackingPageFirstInTheRequest", 1, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(cow_test, ZeroSizeBioPassesWithoutACopy)
{
    small(true);
    size_t s = start(1);
    ksim::disk_clear_received(disk_);
    own_bio empty(bdev(1), 4 * chunk_sectors, 0, WRITE);

    empty.submit();

    ASSERT_TRUE(empty.finished());
    EXPECT_EQ(empty.error(), 0);
    EXPECT_EQ(ksim::disk_bios_received(disk_), 1u);
    EXPECT_EQ(slots(s), 0u);
    EXPECT_EQ(session_error(s), "");
}

TEST_F(cow_test, MissingSavedFunctionFailsReadsAndWritesWithEio)
{
    small(true);
    size_t s = start(1);
    auto *table = static_cast<saved_mrf_table *>(ksim::module_symbol("vztdriver", "savedMRFS"));
    ASSERT_NE(table, nullptr);
    struct saved_mrf *entry = (*table)[8][0];
    ASSERT_NE(entry, nullptr);
    make_request_fn *saved = entry->mrf;
    entry->mrf = nullptr;
    ksim::disk_clear_received(disk_);
    ksim::clear_log();

    own_bio write(bdev(1), 2 * chunk_sectors, 1, WRITE, 0x42);
    own_bio read(bdev(1), 2 * chunk_sectors, 1, READ);
    write.submit();
    read.submit();
    ASSERT_TRUE(write.finished());
    ASSERT_TRUE(read.finished());
    entry->mrf = saved;

    EXPECT_EQ(write.error(), -EIO);
    EXPECT_EQ(read.error(), -EIO);
    EXPECT_EQ(ksim::log_count("<3>vzt: ERROR: could not find MRF."), 2u);
    EXPECT_EQ(ksim::disk_bios_received(disk_), 0u);
    EXPECT_EQ(slots(s), 0u);
    EXPECT_EQ(session_error(s), "");
    EXPECT_TRUE(image_matches(s));
}

TEST_F(cow_test, ReadOfAChunkInFlightWaitsForTheCopiersReadAndStartsNoCopy)
{
    small();
    size_t s = start(1);
    ksim::disk_hold_completions(disk_, true);

    own_bio write(bdev(1), 2 * chunk_sectors, 1, WRITE, 0x33);
    vzt_test::task_thread writer([&] { write.submit(); });
    ASSERT_TRUE(vzt_test::eventually([&] { return ksim::disk_held_completions(disk_) == 1; }));
    unsigned long received = ksim::disk_bios_received(disk_);

    own_bio same(bdev(1), 2 * chunk_sectors + 8, 1, READ);
    vzt_test::task_thread reader([&] { same.submit(); });
    ASSERT_TRUE(
        vzt_test::eventually([&] { return vzt_test::task_state(reader.task()) != TASK_RUNNING; }));
    // A read of another chunk neither copies nor waits.
    own_bio elsewhere(bdev(1), 6 * chunk_sectors, 1, READ);
    elsewhere.submit();
    EXPECT_EQ(ksim::disk_bios_received(disk_), received + 1);
    EXPECT_FALSE(same.done());

    ksim::disk_hold_completions(disk_, false);
    ksim::disk_release_completions(disk_);
    ASSERT_TRUE(write.finished());
    ASSERT_TRUE(same.finished());
    ASSERT_TRUE(elsewhere.finished());
    EXPECT_EQ(same.error(), 0);
    EXPECT_EQ(slots(s), 1u);
    EXPECT_TRUE(image_matches(s));
}

TEST_F(cow_test, CopyThreadWaitsFor801QueuedChunksThenWritesThemAll)
{
    big();
    size_t s = start(1);
    touch_chunks(0, 800);
    auto report = vzt::check::check_image(session(s).cs, disk_, session(s).frozen);
    EXPECT_TRUE(report.ok) << vzt::check::describe(report);
    EXPECT_EQ(report.from_memory, 800u);
    EXPECT_EQ(backing_file_size(s), 0);

    touch_chunks(800, 801);
    ASSERT_TRUE(copy_pass_ended(s, 0, 801));
    EXPECT_EQ(backing_file_size(s), 801ll * static_cast<long long>(chunk_bytes));
    report = vzt::check::check_image(session(s).cs, disk_, session(s).frozen);
    EXPECT_TRUE(report.ok) << vzt::check::describe(report);
    EXPECT_EQ(report.from_file, 801u);
}

// The checker itself: a byte changed in any of the three places is found, with its place.
TEST_F(cow_test, CheckerFindsAChangedByteWhereverTheChunkLives)
{
    big();
    size_t s = start(1);
    touch_chunks(0, 801);
    ASSERT_TRUE(copy_pass_ended(s, 0, 801));
    ASSERT_EQ(backing_file_size(s), 801ll * static_cast<long long>(chunk_bytes));
    touch_chunks(801, 802);
    ASSERT_TRUE(image_matches(s));

    // Chunk 802 was never copied: its origin is its image.
    uint8_t byte = 0;
    sector_t at = partition_start(1) + 802 * chunk_sectors + 3;
    ksim::disk_read(disk_, at, &byte, 1);
    byte ^= 0xff;
    ksim::disk_write(disk_, at, std::vector<uint8_t>(512, byte).data(), 512);
    auto report = vzt::check::check_image(session(s).cs, disk_, session(s).frozen);
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.chunk, 802u);
    EXPECT_EQ(report.offset, 3u * 512);
    EXPECT_EQ(report.source, check_source::origin);
    EXPECT_EQ(report.sector, std::vector<uint8_t>(512, byte)) << "the image's sector there";
    session(s).frozen.assign(session(s).frozen.size(), 0);
    report = vzt::check::check_image(session(s).cs, disk_, session(s).frozen);
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.chunk, 0u);
    EXPECT_EQ(report.source, check_source::backing_file);

    // Chunk 801 is in memory; give the frozen contents its image and change one byte of it.
    session(s).frozen = vzt::check::partition_contents(disk_, session(s).cs);
    std::vector<uint8_t> image;
    check_source source;
    std::string why;
    for (uint64_t c = 0; c < 802; c++) {
        ASSERT_TRUE(vzt::check::read_frozen_chunk(session(s).cs, disk_, c, image, source, why));
        std::copy(image.begin(), image.end(), session(s).frozen.begin() + c * chunk_bytes);
    }
    ASSERT_TRUE(image_matches(s));
    session(s).frozen[801 * chunk_bytes + 70] ^= 1;
    report = vzt::check::check_image(session(s).cs, disk_, session(s).frozen);
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.chunk, 801u);
    EXPECT_EQ(report.offset, 70u);
    EXPECT_EQ(report.source, check_source::memory);
    EXPECT_EQ(report.sector, std::vector<uint8_t>(image.begin(), image.begin() + 512));
}

TEST_F(cow_test, StopWithChunksQueuedFreesThemUnwritten)
{
    small();
    size_t s = start(1);
    touch_chunks(0, 10);
    EXPECT_EQ(slots(s), 10u);
    long pages_before_stop = ksim::pages_live();

    stop(session(s));

    EXPECT_EQ(backing_file_size(s), 0);
    EXPECT_EQ(pages_before_stop - ksim::pages_live(), 10 * 16);
}

struct floor_case {
    uint64_t bavail;
    uint64_t bfree;
    bool fails;
};

class cow_floor_test : public cow_test, public ::testing::WithParamInterface<floor_case>
{
};

TEST_P(cow_floor_test, FreeSpaceFloorIsCheckedAtThePass)
{
    const floor_case &c = GetParam();
    big();
    ksim::statfs_override figures;
    figures.bavail = c.bavail;
    ksim::set_statfs_override(figures);
    size_t s = start(1, c.bfree);
    long pages_before = ksim::pages_live();
    touch_chunks(0, 801);
    // The pass ends either way: the outcome is read at once.
    ASSERT_TRUE(copy_pass_ended(s, 0, 801));
    EXPECT_EQ(ksim::pages_live(), pages_before) << "pages of the copies left after the pass";
    std::string quota = "<3>vzt: ERROR: user specified quota reached, tarnwick session vzt" +
                        std::to_string(session(s).id) + " ending.";
    if (c.fails) {
        EXPECT_EQ(session_error(s), "USER QUOTA REACHED");
        EXPECT_TRUE(ksim::log_contains(quota));
        EXPECT_EQ(backing_file_size(s), 0);
        stop(session(s));
        EXPECT_EQ(backing_file_size(s), 0);
    } else {
        EXPECT_EQ(session_error(s), "");
        EXPECT_FALSE(ksim::log_contains(quota));
        EXPECT_EQ(backing_file_size(s), 801ll * static_cast<long long>(chunk_bytes));
        EXPECT_TRUE(image_matches(s));
    }
}

INSTANTIATE_TEST_SUITE_P(Floors, cow_floor_test,
                         ::testing::Values(floor_case{0, 0, false}, floor_case{1000, 1000, false},
                                           floor_case{999, 1000, true}));

// The pages a chunk is read into mostly follow each other in memory, and each run of them goes to
// the backing file in one write rather than one write per page.
TEST_F(cow_test, CopiesGoToTheBackingFileInOneWritePerRunOfPages)
{
    big();
    size_t s = start(1);
    long writes = ksim::file_write_calls();
    touch_chunks(0, 801);
    ASSERT_TRUE(copy_pass_ended(s, 0, 801));
    EXPECT_EQ(backing_file_size(s), 801ll * static_cast<long long>(chunk_bytes));
    EXPECT_LE(ksim::file_write_calls() - writes, 2 * 801) << "16 pages each, 12816 page writes";
    EXPECT_TRUE(image_matches(s));
}

// The backing file cannot take the third page of the first slot: the chunk's write stops short
// there, and the page's own write then fails as it would have alone.
TEST_F(cow_test, WriteErrorOnTheThirdPageOfAChunkFailsTheSessionAndFreesTheRest)
{
    big();
    size_t s = start(1);
    ksim::fail_file_range(session(s).backing_file, 8192, 4096);
    long pages_before = ksim::pages_live();
    touch_chunks(0, 801);

    ASSERT_TRUE(copy_pass_ended(s, 0, 801));
    EXPECT_EQ(ksim::pages_live(), pages_before) << "pages of the copies left after the pass";
    EXPECT_EQ(session_error(s), "COPY IO ERROR");
    stop(session(s));

    EXPECT_EQ(backing_file_size(s), 8192);
    EXPECT_EQ(
        ksim::log_count(
            "<3>vzt: ERROR: An error occurred while writing to file: offset 8192, length 4096"),
        1u);
    auto lines_starting = [](const std::string &prefix) {
        auto lines = ksim::log_lines();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(lines_starting("<3>vzt: ERROR: An error occurred while writing to file"), 1)
        << "one message, for the page";
    EXPECT_EQ(ksim::log_count("<3>vzt: ERROR: error while doing IO on file: wanted 4096, got "
                              "4294967291"),
              1u);
    EXPECT_EQ(lines_starting("<3>vzt: ERROR: error while doing IO on file"), 1);
    EXPECT_GE(ksim::faults_hit(ksim::fault_kind::file_write), 1);
}

TEST_F(cow_test, CopyReadThatFailsOnTheDiskFailsTheSessionAndTheWriteStillLands)
{
    small();
    size_t s = start(1);
    // The tail of chunk 7 cannot be read; the write touches only its head.
    ksim::disk_fail_range(disk_, partition_start(1) + 7 * chunk_sectors + 100, 28);

    write_fill(1, 7 * chunk_bytes, 4096, 0x5a);

    EXPECT_EQ(session_error(s), "COPY IO ERROR");
    EXPECT_TRUE(ksim::log_contains("<3>vzt: ERROR: could not copy chunk 7."));
    EXPECT_EQ(source_of(s, 7), check_source::origin) << "the failed copy has a map entry";
    EXPECT_EQ(on_disk(1, 7 * chunk_bytes, 4096), std::vector<uint8_t>(4096, 0x5a));
    // A failed session takes no further copies.
    write_fill(1, 8 * chunk_bytes, 4096, 0x5b);
    EXPECT_EQ(slots(s), 1u);
}

// Each allocation of the path, and the submit thread's refusal, fails on its first try (the
// retry saves the copy, where there is one) or for good; whatever fails, the write lands and
// nothing is left behind.
struct fault_case {
    const char *what;
    ksim::fault_kind kind;
    void (*arm)();
    const char *reason; // the session's error text afterwards; "" for a session still valid
    const char *logged; // a text the log holds afterwards, or ""
    // Sessions on the partition: the request's page cache is built only for a second one.
    unsigned sessions = 1;
};

class cow_fault_test : public cow_test, public ::testing::WithParamInterface<fault_case>
{
};

TEST_P(cow_fault_test, WriteLandsAndTheSessionKeepsItsImageOrFails)
{
    const fault_case &c = GetParam();
    small();
    size_t s = start(1);
    for (unsigned i = 1; i < c.sessions; ++i)
        start(1);
    ksim::clear_log();
    own_bio write(bdev(1), 4 * chunk_sectors + 16, 2, WRITE, 0x99);

    c.arm();
    write.submit();

    ASSERT_TRUE(write.finished()) << c.what;
    EXPECT_GE(ksim::faults_hit(c.kind), 1) << c.what;
    ksim::clear_faults();
    EXPECT_EQ(write.error(), 0) << c.what;
    EXPECT_EQ(on_disk(1, 4 * chunk_bytes + 16 * 512, 8192), std::vector<uint8_t>(8192, 0x99))
        << c.what;
    EXPECT_EQ(session_error(s), c.reason) << c.what;
    if (*c.logged) {
        EXPECT_NE(ksim::log_text().find(c.logged), std::string::npos) << c.what << "\n"
                                                                      << ksim::log_text();
    }
    if (!*c.reason) {
        for (unsigned i = 0; i < c.sessions; ++i) {
            EXPECT_EQ(slots(s + i), 1u) << c.what;
            EXPECT_TRUE(image_matches(s + i)) << c.what;
        }
    }
}

using ksim::fault_kind;
const char *const oom = "OUT OF MEMEORY";
const char *const no_list = "could not create affected chunks list for sector";
const char *const no_copy = "<3>vzt: ERROR: could not copy chunk 4.";

INSTANTIATE_TEST_SUITE_P(
    Allocations, cow_fault_test,
    ::testing::Values(
        fault_case{"session node, first try", fault_kind::kmalloc,
                   [] { ksim::fail_next(fault_kind::kmalloc, 1); }, "", ""},
        fault_case{"session node, both tries", fault_kind::kmalloc,
                   [] { ksim::fail_next(fault_kind::kmalloc, 2); }, oom,
                   "<3>vzt: ERROR: Could not allocate session node!"},
        fault_case{"in-flight entry", fault_kind::kmalloc,
                   [] { ksim::fail_nth(fault_kind::kmalloc, 2); }, oom, no_list},
        fault_case{"work item, first try", fault_kind::slab,
                   [] { ksim::fail_next(fault_kind::slab, 1, "qmr_chunk_list_cache"); }, "", ""},
        fault_case{"work item, both tries", fault_kind::slab,
                   [] { ksim::fail_next(fault_kind::slab, 2, "qmr_chunk_list_cache"); }, oom,
                   no_list},
        fault_case{"map entry", fault_kind::kmalloc, [] { ksim::fail_nth(fault_kind::kmalloc, 3); },
                   oom, no_copy},
        fault_case{"read bio, first try", fault_kind::bio,
                   [] { ksim::fail_next(fault_kind::bio, 1); }, "", ""},
        fault_case{"read bio, both tries", fault_kind::bio,
                   [] { ksim::fail_next(fault_kind::bio, 2); }, oom, no_copy},
        fault_case{"read record, first try", fault_kind::slab,
                   [] { ksim::fail_next(fault_kind::slab, 1, "qmr_fc_cache"); }, "", ""},
        fault_case{"read record, both tries", fault_kind::slab,
                   [] { ksim::fail_next(fault_kind::slab, 2, "qmr_fc_cache"); }, oom, no_copy},
        fault_case{"copy page, first try", fault_kind::pages,
                   [] { ksim::fail_next(fault_kind::pages, 1); }, "", ""},
        fault_case{"copy page, both tries", fault_kind::pages,
                   [] { ksim::fail_next(fault_kind::pages, 2); }, oom, no_copy},
        fault_case{"copy page, midway", fault_kind::pages,
                   [] {
                       ksim::fail_nth(fault_kind::pages, 9);
                       ksim::fail_nth(fault_kind::pages, 10);
                   },
                   oom, no_copy},
        fault_case{"submit record, first try", fault_kind::slab,
                   [] { ksim::fail_next(fault_kind::slab, 1, "qmr_submit_cache"); }, "", ""},
        fault_case{"submitMRF refuses", fault_kind::slab,
                   [] { ksim::fail_next(fault_kind::slab, 2, "qmr_submit_cache"); }, oom, no_copy},
        fault_case{"cache node, both tries", fault_kind::slab,
                   [] { ksim::fail_next(fault_kind::slab, 2, "qmr_rb_cache"); }, "",
                   "<3>vzt: ERROR: Could not allocate rb page cache for chunk cache.", 2},
        fault_case{"cache page, both tries", fault_kind::pages,
                   [] {
                       ksim::fail_nth(fault_kind::pages, 17);
                       ksim::fail_nth(fault_kind::pages, 18);
                   },
                   "", "<3>vzt: ERROR: Could not allocate rb page for chunk cache.", 2}));

} // namespace
