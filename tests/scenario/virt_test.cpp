// The virtual device seen as its users see it: reads and writes on /dev/vzt<id> through the block
// layer, and bios of the test's own where a request must have an exact shape (read-ahead, a
// split at a chunk end, several segments, more than a page) or its completion must be held. Each
// answer is checked on data against the partition's contents at the session's start.
#include <gtest/gtest.h>

#include <cerrno>

#include <ksim/disk.h>
#include <ksim/fault.h>
#include <ksim/fs.h>
#include <ksim/log.h>
#include <ksim/syscalls.h>

#include "support/cow_fixture.h"

#include "virt_io.h"
#include "fc.h"
#include "session.h"

#include <linux/rbtree.h>

using vzt::test::chunk_bytes;
using vzt::test::chunk_sectors;
using vzt::test::own_bio;

namespace
{

using bytes = std::vector<uint8_t>;
using check_source = vzt::check::chunk_source;

// Two partitions of 64 chunks; the first starts off a chunk boundary of the disk.
constexpr sector_t small_part = 64 * chunk_sectors;
const std::vector<ksim::partition_spec> small_layout = {{63, small_part},
                                                        {63 + small_part, small_part}};
constexpr sector_t small_disk = 2 * small_part + 1024;

// One partition of more chunks than the copy thread lets wait.
constexpr sector_t big_part = 805 * chunk_sectors;
constexpr sector_t big_disk = big_part + 1024;

struct origin_bio {
    sector_t sector; // from the start of the disk
    unsigned sectors;
    bool write;
    bool operator==(const origin_bio &) const = default;
};

std::ostream &operator<<(std::ostream &os, const origin_bio &b)
{
    return os << (b.write ? "write " : "read ") << b.sector << "+" << b.sectors;
}

// However a test ends, the completions its disk holds are let go before the tasks that wait for
// them are joined: declare it after those tasks.
struct release_completions_at_exit {
    ksim::disk *disk;
    ~release_completions_at_exit()
    {
        ksim::disk_hold_completions(disk, false);
        ksim::disk_release_completions(disk);
    }
};

class virt_test : public vzt::test::cow_fixture
{
  protected:
    void TearDown() override
    {
        for (block_device *b : bdevs_)
            ksim::close_bdev(b);
        cow_fixture::TearDown();
    }

    void small(bool record = false, ksim::completion_mode mode = ksim::completion_mode::inline_)
    {
        make_disk(small_disk, small_layout, mode, 0, record);
    }
    void big(bool record = false)
    {
        make_disk(big_disk, {{63, big_part}}, ksim::completion_mode::inline_, 0, record);
    }

    // The virtual device opened for the test's own bios.
    block_device *virtual_bdev(size_t s)
    {
        block_device *b = ksim::open_bdev(MKDEV(vzt::test::virtual_major, session(s).id));
        EXPECT_NE(b, nullptr);
        bdevs_.push_back(b);
        return b;
    }

    void close_virtual_bdev(block_device *b)
    {
        std::erase(bdevs_, b);
        ksim::close_bdev(b);
    }

    bytes vread(int fd, uint64_t pos, size_t len)
    {
        bytes buf(len);
        EXPECT_EQ(ksim::sys_pread(fd, buf.data(), len, static_cast<int64_t>(pos)),
                  static_cast<ssize_t>(len))
            << "errno " << errno;
        return buf;
    }

    void vwrite(int fd, uint64_t pos, const bytes &buf)
    {
        EXPECT_EQ(ksim::sys_pwrite(fd, buf.data(), buf.size(), static_cast<int64_t>(pos)),
                  static_cast<ssize_t>(buf.size()))
            << "errno " << errno;
    }

    // Partition bytes of the session's frozen contents.
    bytes frozen(size_t s, uint64_t pos, size_t len)
    {
        const bytes &f = session(s).frozen;
        return bytes(f.begin() + static_cast<long>(pos), f.begin() + static_cast<long>(pos + len));
    }

    // What a virtual-device write makes of the image: the frozen contents change with it.
    void image_written(size_t s, uint64_t pos, const bytes &buf)
    {
        std::copy(buf.begin(), buf.end(), session(s).frozen.begin() + static_cast<long>(pos));
    }

    // The first `len` bytes of each segment of an own bio, in order.
    static bytes contents(own_bio &b, size_t pages, unsigned len = PAGE_SIZE)
    {
        bytes out;
        for (size_t i = 0; i < pages; i++) {
            auto *p = static_cast<uint8_t *>(kmap(b.page(i)));
            out.insert(out.end(), p, p + len);
            kunmap(b.page(i));
        }
        return out;
    }

    std::vector<origin_bio> origin_bios()
    {
        std::vector<origin_bio> out;
        for (const auto &b : ksim::disk_received(disk_))
            out.push_back({b.sector, b.size / 512, (b.rw & 1) != 0});
        return out;
    }

    bool any_origin_write()
    {
        for (const origin_bio &b : origin_bios())
            if (b.write)
                return true;
        return false;
    }

    // The session's read holds as (chunk, reads, writes), read under their lock.
    struct hold_state {
        u64 chunk, reads, writes;
        bool operator==(const hold_state &) const = default;
        friend std::ostream &operator<<(std::ostream &os, const hold_state &h)
        {
            return os << "{chunk " << h.chunk << ", " << h.reads << " reads, " << h.writes
                      << " writes}";
        }
    };
    std::vector<hold_state> holds(size_t s)
    {
        cow_session *cs = session(s).cs;
        std::vector<hold_state> out;
        unsigned long flags;
        spin_lock_irqsave(&cs->write_list_lock, flags);
        for (rb_node *n = rb_first(&cs->write_locks); n; n = rb_next(n)) {
            auto *h = rb_entry(n, struct rb_wl, node);
            out.push_back({h->n, h->reads, h->writes});
        }
        spin_unlock_irqrestore(&cs->write_list_lock, flags);
        return out;
    }

    check_source source_of(size_t s, uint64_t chunk, bytes *image = nullptr)
    {
        bytes out;
        check_source source;
        std::string why;
        EXPECT_TRUE(vzt::check::read_frozen_chunk(session(s).cs, disk_, chunk, out, source, why))
            << why;
        if (image)
            *image = out;
        return source;
    }

    u64 slots(size_t s) { return session(s).cs->pos; }

    // Copies chunks [0, last) but `except` through the origin, a page of each: once more than
    // the copy thread lets wait are queued, its pass writes every copy out, those made before
    // included.
    void copy_chunks(uint64_t last, uint64_t except = UINT64_MAX)
    {
        for (uint64_t c = 0; c < last; c++)
            if (c != except)
                write_fill(1, c * chunk_bytes, 4096, static_cast<uint8_t>(c));
    }

    // Waits until the copy thread's pass has written the copies of chunks [0, chunks) into the
    // backing file and let every one of them leave the in-flight table.
    ::testing::AssertionResult copies_written_out(size_t s, uint64_t chunks)
    {
        ::testing::AssertionResult ended = copy_pass_ended(s, 0, chunks);
        if (!ended)
            return ended;
        const long long want = static_cast<long long>(chunks * chunk_bytes);
        if (backing_file_size(s) == want)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "the pass ended with a backing file of " << backing_file_size(s) << " bytes, not "
               << want << "; session error \"" << session_error(s) << "\"";
    }

    // Sends a read of the image and keeps it at the origin: the disk holds its completion, and
    // only its own.
    ::testing::AssertionResult read_held_at_origin(own_bio &read)
    {
        ksim::disk_hold_completions(disk_, true);
        read.submit();
        bool held = vzt_test::eventually([&] { return ksim::disk_held_completions(disk_) == 1; });
        ksim::disk_hold_completions(disk_, false);
        if (held)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the read's completion was not held at the disk: "
                                             << ksim::disk_held_completions(disk_) << " held";
    }

    // Calls the virtual queue's make_request function itself, as the block layer would but for
    // its size limit. The bio was built for a queue that takes it whole.
    void call_virtual_queue(block_device *vbd, own_bio &b, int rw)
    {
        b.bio()->bi_bdev = vbd;
        b.bio()->bi_rw = static_cast<unsigned long>(rw);
        request_queue *q = vbd->bd_disk->queue;
        EXPECT_EQ(q->make_request_fn(q, b.bio()), 0);
    }

    static bool has_waiter(struct semaphore *sem)
    {
        unsigned long flags;
        spin_lock_irqsave(&sem->lock, flags);
        bool waiting = !list_empty(&sem->wait_list);
        spin_unlock_irqrestore(&sem->lock, flags);
        return waiting;
    }

    static bool ended_with_eof(own_bio &b) { return test_bit(BIO_EOF, &b.bio()->bi_flags); }

    std::vector<block_device *> bdevs_;
};

bytes pattern(size_t len, uint8_t seed)
{
    bytes out(len);
    for (size_t i = 0; i < len; i++)
        out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    return out;
}

} // namespace

TEST_F(virt_test, ReadsReturnTheFrozenImageFromOriginAndFromCopiesInMemory)
{
    small();
    size_t s = start(1);
    int fd = open_virtual(s);

    EXPECT_EQ(vread(fd, 0, small_part * 512), session(s).frozen);

    write_fill(1, 2 * chunk_bytes + 512, 3 * chunk_bytes, 0xee);
    EXPECT_EQ(source_of(s, 3), check_source::memory);
    EXPECT_EQ(source_of(s, 6), check_source::origin);
    EXPECT_EQ(vread(fd, 0, small_part * 512), session(s).frozen);
    // Pieces of 4 KiB at an odd sector cross every chunk end on their way.
    EXPECT_EQ(vread(fd, 2 * chunk_bytes - 1536, 4 * chunk_bytes),
              frozen(s, 2 * chunk_bytes - 1536, 4 * chunk_bytes));
    EXPECT_EQ(slots(s), 4u) << "reads copy nothing";
    EXPECT_TRUE(holds(s).empty());
}

struct split_case {
    const char *what;
    sector_t sector;               // on the virtual device
    std::vector<origin_bio> reads; // what the origin receives, sectors from the partition's start
};

class virt_split_test : public virt_test, public ::testing::WithParamInterface<split_case>
{
};

TEST_P(virt_split_test, ReadOfANeverCopiedChunkIsSplitOnlyWhenItCrossesTheChunkEnd)
{
    const split_case &c = GetParam();
    small(true);
    size_t s = start(1);
    block_device *vbd = virtual_bdev(s);
    ksim::disk_clear_received(disk_);

    own_bio read(vbd, c.sector, 1, READ);
    read.submit();

    ASSERT_TRUE(read.finished());
    EXPECT_EQ(read.error(), 0);
    EXPECT_EQ(contents(read, 1), frozen(s, c.sector * 512, 4096));
    std::vector<origin_bio> expected;
    for (origin_bio b : c.reads)
        expected.push_back({b.sector + partition_start(1), b.sectors, false});
    EXPECT_EQ(origin_bios(), expected);
    EXPECT_TRUE(holds(s).empty());
}

INSTANTIATE_TEST_SUITE_P(
    ChunkEnds, virt_split_test,
    ::testing::Values(split_case{"EndsAtTheChunkEnd", 120, {{120, 8, false}}},
                      split_case{"CrossesInTheMiddle", 124, {{124, 4, false}, {128, 4, false}}},
                      split_case{"OneSectorBefore", 127, {{127, 1, false}, {128, 7, false}}},
                      split_case{"StartsAtTheChunkStart", 128, {{128, 8, false}}}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(virt_test, WriteAcrossAChunkEndCopiesBothChunksInOrderAndLeavesTheOriginAlone)
{
    small(true);
    size_t s = start(1);
    block_device *vbd = virtual_bdev(s);
    ksim::disk_clear_received(disk_);
    const sector_t at = 3 * chunk_sectors - 3;

    own_bio write(vbd, at, 1, WRITE, 0x5c);
    write.submit();

    ASSERT_TRUE(write.finished());
    EXPECT_EQ(write.error(), 0);
    const sector_t p = partition_start(1);
    EXPECT_EQ(origin_bios(), (std::vector<origin_bio>{{p + 2 * chunk_sectors, 128, false},
                                                      {p + 3 * chunk_sectors, 128, false}}));
    EXPECT_EQ(slots(s), 2u);
    EXPECT_EQ(on_disk(1, 2 * chunk_bytes, 2 * chunk_bytes),
              frozen(s, 2 * chunk_bytes, 2 * chunk_bytes));
    image_written(s, at * 512, bytes(4096, 0x5c));
    EXPECT_TRUE(image_matches(s));
}

TEST_F(virt_test, RequestOfSeveralSegmentsIsRefusedOnlyWhenItCrossesAChunkEnd)
{
    small(true);
    size_t s = start(1);
    block_device *vbd = virtual_bdev(s);
    ksim::disk_clear_received(disk_);
    ksim::clear_log();

    // Eight segments of one sector each, inside chunk 0 and across the end of chunk 1.
    own_bio inside(vbd, 16, 8, READ, 0, 512);
    inside.submit();
    ASSERT_TRUE(inside.finished());
    EXPECT_EQ(inside.error(), 0);
    EXPECT_EQ(contents(inside, 8, 512), frozen(s, 16 * 512, 4096));

    ksim::disk_clear_received(disk_);
    own_bio read(vbd, 2 * chunk_sectors - 3, 8, READ, 0, 512);
    own_bio write(vbd, 5 * chunk_sectors - 5, 8, WRITE, 0x44, 512);
    read.submit();
    write.submit();
    ASSERT_TRUE(read.finished());
    ASSERT_TRUE(write.finished());

    EXPECT_EQ(read.error(), -ENOSPC);
    EXPECT_EQ(write.error(), -ENOSPC);
    EXPECT_TRUE(ended_with_eof(read));
    EXPECT_TRUE(ended_with_eof(write));
    EXPECT_EQ(ksim::log_count("<3>vzt: ERROR: could not split request at sector 253."), 1u);
    EXPECT_EQ(ksim::log_count("<3>vzt: ERROR: could not split request at sector 635."), 1u);
    EXPECT_TRUE(origin_bios().empty());
    EXPECT_EQ(slots(s), 0u);
    EXPECT_TRUE(holds(s).empty());
    EXPECT_EQ(session_error(s), "");
    EXPECT_TRUE(image_matches(s));
}

TEST_F(virt_test, ReadAheadEndsAtOnceWithEofAndTouchesNothing)
{
    small(true);
    size_t s = start(1);
    block_device *vbd = virtual_bdev(s);
    ksim::disk_clear_received(disk_);

    own_bio ahead(vbd, 4 * chunk_sectors, 1, READA, 0x11);
    ahead.submit();

    EXPECT_TRUE(ahead.done()) << "ended in the submitter";
    EXPECT_EQ(ahead.error(), -EIO);
    EXPECT_TRUE(ended_with_eof(ahead));
    EXPECT_EQ(contents(ahead, 1), bytes(4096, 0x11));
    EXPECT_TRUE(origin_bios().empty());
    EXPECT_TRUE(holds(s).empty());
    EXPECT_EQ(slots(s), 0u);
}

// A failed session refuses with -ENOSPC, a stopping one with -EIO; both set BIO_EOF and neither
// reaches the origin or takes a slot.
struct refusal_case {
    const char *what;
    bool stopping;
    int rw;
    int error;
};

class virt_refusal_test : public virt_test, public ::testing::WithParamInterface<refusal_case>
{
};

TEST_P(virt_refusal_test, RequestEndsAtOnceWithTheSessionsError)
{
    const refusal_case &c = GetParam();
    small(true);
    size_t s = start(1);
    block_device *vbd = virtual_bdev(s);
    cow_session *cs = session(s).cs;
    if (c.stopping) {
        // The mark the stop raises before it removes the device.
        atomic_inc(&cs->sd);
    } else {
        ksim::disk_fail_range(disk_, partition_start(1) + 7 * chunk_sectors + 100, 1);
        write_fill(1, 7 * chunk_bytes, 4096, 0x01);
        ASSERT_EQ(session_error(s), "COPY IO ERROR");
    }
    ksim::disk_clear_received(disk_);
    u64 taken = slots(s);

    own_bio b(vbd, 9 * chunk_sectors, 1, c.rw, 0x22);
    b.submit();

    ASSERT_TRUE(b.finished());
    if (c.stopping)
        atomic_dec(&cs->sd);
    EXPECT_EQ(b.error(), c.error);
    EXPECT_TRUE(ended_with_eof(b));
    EXPECT_TRUE(origin_bios().empty());
    EXPECT_EQ(slots(s), taken);
    EXPECT_TRUE(holds(s).empty());
}

INSTANTIATE_TEST_SUITE_P(Sessions, virt_refusal_test,
                         ::testing::Values(refusal_case{"FailedRead", false, READ, -ENOSPC},
                                           refusal_case{"FailedWrite", false, WRITE, -ENOSPC},
                                           refusal_case{"StoppingRead", true, READ, -EIO},
                                           refusal_case{"StoppingWrite", true, WRITE, -EIO}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST_F(virt_test, FailedSessionFailsReadsOfTheNodeWithEnospc)
{
    small();
    size_t s = start(1);
    int fd = open_virtual(s);
    ksim::disk_fail_range(disk_, partition_start(1) + 7 * chunk_sectors + 100, 1);
    write_fill(1, 7 * chunk_bytes, 4096, 0x01);
    ASSERT_EQ(session_error(s), "COPY IO ERROR");

    bytes buf(8192);
    errno = 0;
    EXPECT_EQ(ksim::sys_pread(fd, buf.data(), buf.size(), 0), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(ksim::sys_pwrite(fd, buf.data(), buf.size(), 0), -1);
    EXPECT_EQ(errno, ENOSPC);
}

TEST_F(virt_test, RequestToADeviceTheShutdownRemovedWhileOpenEndsWithEio)
{
    small(true);
    size_t s = start(1);
    int fd = open_virtual(s);
    ASSERT_EQ(ag->unload().value, 0);
    session(s).id = 0;
    session(s).cs = nullptr;
    ksim::disk_clear_received(disk_);

    bytes buf(4096, 0x33);
    errno = 0;
    EXPECT_EQ(ksim::sys_pread(fd, buf.data(), buf.size(), 4096), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(ksim::sys_pwrite(fd, buf.data(), buf.size(), 4096), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(origin_bios().empty());
    close_virtual(fd);
}

// The read hold: origin writes to a chunk that virtual-device reads are reading from the origin
// wait until the last of those reads has completed; a second read joins the first one's hold.
TEST_F(virt_test, OriginWritesToAChunkUnderReadWaitForItsReadsAndThenBothGoOn)
{
    small(true);
    size_t s = start(1);
    block_device *vbd = virtual_bdev(s);
    const sector_t c = 5 * chunk_sectors;

    ksim::disk_hold_completions(disk_, true);
    own_bio first(vbd, c + 16, 1, READ);
    own_bio second(vbd, c + 64, 1, READ);
    first.submit();
    ASSERT_TRUE(vzt_test::eventually([&] { return ksim::disk_held_completions(disk_) == 1; }));
    second.submit();
    ASSERT_TRUE(vzt_test::eventually([&] { return ksim::disk_held_completions(disk_) == 2; }));
    EXPECT_EQ(holds(s), (std::vector<hold_state>{{5, 2, 0}}));
    // The writes' own copy reads complete; only the virtual reads stay held.
    ksim::disk_hold_completions(disk_, false);

    own_bio w1(bdev(1), c, 1, WRITE, 0xa1);
    own_bio w2(bdev(1), c + 100, 1, WRITE, 0xa2);
    vzt_test::task_thread t1([&] { w1.submit(); });
    vzt_test::task_thread t2([&] { w2.submit(); });
    // Each write either joins the hold and waits, or passes it and reaches the disk.
    ASSERT_TRUE(vzt_test::eventually([&] {
        return holds(s) == std::vector<hold_state>{{5, 2, 2}} || w1.done() || w2.done();
    }));
    // Not fatal: the reads are let go below, pass or fail.
    EXPECT_FALSE(w1.done()) << "a write passed the reads' hold";
    EXPECT_FALSE(w2.done()) << "a write passed the reads' hold";
    EXPECT_EQ(holds(s), (std::vector<hold_state>{{5, 2, 2}})) << "both writes wait on the one hold";
    EXPECT_TRUE(t1.sleeping());
    EXPECT_TRUE(t2.sleeping());
    EXPECT_FALSE(any_origin_write());

    ASSERT_EQ(ksim::disk_release_completions(disk_, 1), 1u);
    ASSERT_TRUE(first.finished());
    EXPECT_EQ(holds(s), (std::vector<hold_state>{{5, 1, 2}}));
    EXPECT_FALSE(any_origin_write()) << "a write passed while a read was still at the origin";

    ksim::disk_release_completions(disk_);
    ASSERT_TRUE(second.finished());
    ASSERT_TRUE(w1.finished());
    ASSERT_TRUE(w2.finished());
    EXPECT_EQ(first.error(), 0);
    EXPECT_EQ(second.error(), 0);
    EXPECT_EQ(w1.error(), 0);
    EXPECT_EQ(w2.error(), 0);
    EXPECT_EQ(contents(first, 1), frozen(s, (c + 16) * 512, 4096));
    EXPECT_EQ(contents(second, 1), frozen(s, (c + 64) * 512, 4096));
    EXPECT_TRUE(holds(s).empty());
    EXPECT_EQ(on_disk(1, c * 512, 4096), bytes(4096, 0xa1));
    EXPECT_EQ(on_disk(1, (c + 100) * 512, 4096), bytes(4096, 0xa2));
    EXPECT_EQ(slots(s), 1u);
    EXPECT_TRUE(image_matches(s));
}

// A read of a never-copied chunk is still at the origin when the chunk gets copied and the copy
// is written out: an origin write that then finds the chunk copied and no longer in flight still
// waits for the read, which would otherwise return what the write put on the disk.
struct bypass_case {
    const char *name;
    bool copied_by_virtual_write; // else by an origin write, which itself waits for the read
};

class read_hold_bypass_test : public virt_test, public ::testing::WithParamInterface<bypass_case>
{
};

TEST_P(read_hold_bypass_test, OriginWriteToACopiedAndWrittenChunkWaitsForTheRead)
{
    big(true);
    size_t s = start(1);
    block_device *vbd = virtual_bdev(s);
    const uint64_t c = 5;
    const sector_t at = c * chunk_sectors;

    own_bio read(vbd, at + 16, 1, READ);
    std::unique_ptr<own_bio> first, second;
    std::unique_ptr<vzt_test::task_thread> first_writer, second_writer;
    // However the test ends, the read is let go before the writes that wait for it are joined.
    release_completions_at_exit release{disk_};
    ASSERT_TRUE(read_held_at_origin(read));

    if (GetParam().copied_by_virtual_write) {
        own_bio vw(vbd, at + 64, 1, WRITE, 0x5c);
        call_virtual_queue(vbd, vw, WRITE);
        ASSERT_TRUE(vw.finished());
        EXPECT_EQ(vw.error(), 0);
        image_written(s, (at + 64) * 512, bytes(4096, 0x5c));
    } else {
        first = std::make_unique<own_bio>(bdev(1), at + 100, 1, WRITE, 0xa1);
        first_writer = std::make_unique<vzt_test::task_thread>([&] { first->submit(); });
        // Not fatal: the read is let go below, pass or fail.
        EXPECT_TRUE(first_writer->sleeping()) << "the first write waits for the read";
    }
    // More chunks than the copy thread lets wait: it writes them all, chunk c's copy too, and c
    // leaves the in-flight table once the pass has let it go.
    copy_chunks(801, c);
    ASSERT_TRUE(copies_written_out(s, 801));
    ASSERT_FALSE(vzt::check::chunk_in_flight(session(s).cs, c))
        << "the origin write would find chunk " << c << " in flight";
    ASSERT_EQ(source_of(s, c), check_source::backing_file);

    auto origin_writes_to_c = [&] {
        int n = 0;
        for (const origin_bio &b : origin_bios())
            n += b.write && b.sector < 63 + at + chunk_sectors && 63 + at < b.sector + b.sectors;
        return n;
    };
    second = std::make_unique<own_bio>(bdev(1), at, 1, WRITE, 0xa2);
    second_writer = std::make_unique<vzt_test::task_thread>([&] { second->submit(); });
    EXPECT_TRUE(second_writer->sleeping()) << "the write did not wait for the read";
    EXPECT_EQ(origin_writes_to_c(), 0) << "a write passed while a read was still at the origin";

    ksim::disk_release_completions(disk_);
    ASSERT_TRUE(read.finished());
    ASSERT_TRUE(second_writer->finished());
    if (first_writer) {
        ASSERT_TRUE(first_writer->finished());
    }
    EXPECT_EQ(read.error(), 0);
    EXPECT_EQ(contents(read, 1), frozen(s, (at + 16) * 512, 4096));
    EXPECT_EQ(second->error(), 0);
    EXPECT_EQ(on_disk(1, at * 512, 4096), bytes(4096, 0xa2));
    EXPECT_TRUE(holds(s).empty());
    EXPECT_TRUE(image_matches(s));
}

INSTANTIATE_TEST_SUITE_P(Copies, read_hold_bypass_test,
                         ::testing::Values(bypass_case{"ByAVirtualWrite", true},
                                           bypass_case{"ByAnOriginWrite", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A read of a never-copied chunk is still at the origin when a virtual-device write copies the
// chunk and the copy is written out. An origin write to the chunk registers on the read's hold and
// then gives up without waiting (its work item cannot be allocated), while the read's completion
// stands between taking the hold out of the tree and signalling it: the hold's record must stay
// until it was signalled, and be freed once.
TEST_F(virt_test, AWriterThatGivesUpLeavesTheHoldToItsReaderUntilSignalled)
{
    big(true);
    size_t s = start(1);
    block_device *vbd = virtual_bdev(s);
    const uint64_t c = 5;
    const sector_t at = c * chunk_sectors;
    const std::string work_items = "qmr_chunk_list_cache";
    const std::string hold_records = "qmr_rbwl_cache";

    own_bio read(vbd, at + 16, 1, READ);
    release_completions_at_exit release_read{disk_};
    ASSERT_TRUE(read_held_at_origin(read));

    own_bio vw(vbd, at + 64, 1, WRITE, 0x5c);
    call_virtual_queue(vbd, vw, WRITE);
    ASSERT_TRUE(vw.finished());
    ASSERT_EQ(vw.error(), 0);
    image_written(s, (at + 64) * 512, bytes(4096, 0x5c));
    // More chunks than the copy thread lets wait: it writes chunk c's copy too, and c leaves the
    // in-flight table, so that the origin write finds it copied and only the hold in its way.
    copy_chunks(801, c);
    ASSERT_TRUE(copies_written_out(s, 801));
    ASSERT_EQ(holds(s), (std::vector<hold_state>{{c, 1, 0}}));

    // The origin write registers on the hold, and stops at its work item's first try.
    ksim::pause_next(ksim::fault_kind::slab, work_items);
    ksim::fail_next(ksim::fault_kind::slab, 2, work_items);
    own_bio write(bdev(1), at, 1, WRITE, 0xa2);
    vzt_test::task_thread writer([&] { write.submit(); });
    // The read completes on a task of its own and stops before it signals the hold.
    std::unique_ptr<vzt_test::task_thread> completer;
    vzt_test::release_paused_at_exit release_at_exit;
    ASSERT_TRUE(vzt_test::eventually([&] {
        return ksim::paused_calls(ksim::fault_kind::slab, work_items) == 1;
    })) << "the origin write did not reach its work item";
    EXPECT_EQ(holds(s), (std::vector<hold_state>{{c, 1, 1}})) << "the write registers on the hold";
    ksim::pause_next(ksim::fault_kind::complete_all);
    completer = std::make_unique<vzt_test::task_thread>(
        [&] { EXPECT_EQ(ksim::disk_release_completions(disk_), 1u); });
    ASSERT_TRUE(vzt_test::eventually([&] {
        return ksim::paused_calls(ksim::fault_kind::complete_all) == 1;
    })) << "the read's completion did not reach the hold's signal";
    EXPECT_TRUE(holds(s).empty()) << "the last read takes the hold out of the tree";

    // The write fails both tries, gives its count on the hold back and goes on to the disk.
    ksim::release_paused(ksim::fault_kind::slab, work_items);
    ASSERT_TRUE(writer.finished());
    EXPECT_EQ(ksim::faults_hit(ksim::fault_kind::slab), 2);
    EXPECT_EQ(ksim::slab_live(hold_records), 1)
        << "the hold's record was freed while its reader had yet to signal it";

    ksim::release_paused(ksim::fault_kind::complete_all);
    ASSERT_TRUE(completer->finished());
    ASSERT_TRUE(read.finished());
    EXPECT_EQ(read.error(), 0);
    EXPECT_EQ(contents(read, 1), frozen(s, (at + 16) * 512, 4096));
    EXPECT_EQ(ksim::slab_live(hold_records), 0) << "the hold's record was not freed once";
    EXPECT_EQ(write.error(), 0);
    EXPECT_EQ(on_disk(1, at * 512, 4096), bytes(4096, 0xa2));
    EXPECT_EQ(session_error(s), "OUT OF MEMEORY");
}

// Block-device references the driver takes, per request and per session, are all given back.
TEST_F(virt_test, BlockDeviceReferencesAreGivenBackByRequestsAndSessions)
{
    small();
    const long before = ksim::bdev_references();
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        size_t s = start(1);
        // The session holds its device open, with a reference of its own, while it runs.
        EXPECT_EQ(ksim::bdev_references(), before + 1) << "the start's references";
        int fd = open_virtual(s);
        write_fill(1, 3 * chunk_bytes, 4096, 0x33);
        EXPECT_EQ(vread(fd, 0, 1 << 20), frozen(s, 0, 1 << 20));
        EXPECT_EQ(ksim::bdev_references(), before + 1) << "the reads kept references";
        close_virtual(fd);
        ksim::unlink_node("/dev/vzt" + std::to_string(session(s).id));
        stop(session(s));
        EXPECT_EQ(ksim::bdev_references(), before) << "the stop kept references";
    }
}

TEST_F(virt_test, StopWaitsForAReadRedirectedToTheOrigin)
{
    small();
    size_t s = start(1);
    block_device *vbd = virtual_bdev(s);
    ksim::disk_hold_completions(disk_, true);
    own_bio read(vbd, 6 * chunk_sectors, 1, READ);
    read.submit();
    ASSERT_TRUE(vzt_test::eventually([&] { return ksim::disk_held_completions(disk_) == 1; }));
    close_virtual_bdev(vbd);

    std::atomic<bool> stopped{false};
    vzt_test::task_thread stopper([&] {
        stop(session(s));
        stopped = true;
    });
    ASSERT_TRUE(vzt_test::eventually(
        [&] { return ksim::log_contains("<6>vzt: INFO: stopping vzt session vzt1."); }));
    EXPECT_FALSE(stopped.load());
    EXPECT_FALSE(read.done());

    ksim::disk_hold_completions(disk_, false);
    ksim::disk_release_completions(disk_);
    ASSERT_TRUE(stopper.finished());
    ASSERT_TRUE(read.finished());
    EXPECT_EQ(read.error(), 0);
    EXPECT_EQ(contents(read, 1), frozen(s, 6 * chunk_bytes, 4096));
}

TEST_F(virt_test, WriteToANeverCopiedChunkMakesItCopiedWithoutWritingTheOrigin)
{
    small(true);
    size_t s = start(1);
    int fd = open_virtual(s);
    ksim::disk_clear_received(disk_);
    const uint64_t at = 5 * chunk_bytes + 8192 + 512;
    const bytes data = pattern(4096, 3);

    vwrite(fd, at, data);

    EXPECT_FALSE(any_origin_write());
    EXPECT_EQ(on_disk(1, 5 * chunk_bytes, chunk_bytes), frozen(s, 5 * chunk_bytes, chunk_bytes));
    EXPECT_EQ(slots(s), 1u);
    image_written(s, at, data);
    bytes image;
    EXPECT_EQ(source_of(s, 5, &image), check_source::memory);
    EXPECT_EQ(image, frozen(s, 5 * chunk_bytes, chunk_bytes));
    EXPECT_EQ(vread(fd, 5 * chunk_bytes, chunk_bytes), frozen(s, 5 * chunk_bytes, chunk_bytes));

    // The origin write later finds the chunk copied: no read, no slot.
    unsigned long pgpgin = ksim::vm_pgpgin();
    write_fill(1, 5 * chunk_bytes, chunk_bytes, 0x6d);
    EXPECT_EQ(ksim::vm_pgpgin(), pgpgin);
    EXPECT_EQ(slots(s), 1u);
    EXPECT_EQ(vread(fd, 5 * chunk_bytes, chunk_bytes), frozen(s, 5 * chunk_bytes, chunk_bytes));
    EXPECT_TRUE(image_matches(s));
}

TEST_F(virt_test, WriteToANeverCopiedChunkWhoseCopyFailsEndsWithAnError)
{
    small(true);
    size_t s = start(1);
    int fd = open_virtual(s);
    ksim::disk_fail_range(disk_, partition_start(1) + 8 * chunk_sectors + 120, 1);
    ksim::disk_clear_received(disk_);

    bytes data(4096, 0x7e);
    errno = 0;
    EXPECT_EQ(ksim::sys_pwrite(fd, data.data(), data.size(), 8 * chunk_bytes), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(session_error(s), "COPY IO ERROR");
    EXPECT_FALSE(any_origin_write());
    EXPECT_EQ(on_disk(1, 8 * chunk_bytes, 4096), frozen(s, 8 * chunk_bytes, 4096));
}

TEST_F(virt_test, ReadOfAChunkWhoseCopyFailsWhileItWaitsEndsWithAnError)
{
    small();
    size_t s = start(1);
    block_device *vbd = virtual_bdev(s);
    ksim::disk_fail_range(disk_, partition_start(1) + 7 * chunk_sectors + 100, 1);
    ksim::disk_hold_completions(disk_, true);

    own_bio write(bdev(1), 7 * chunk_sectors, 1, WRITE, 0x5a);
    vzt_test::task_thread writer([&] { write.submit(); });
    ASSERT_TRUE(writer.sleeping());
    own_bio read(vbd, 7 * chunk_sectors + 8, 1, READ);
    vzt_test::task_thread reader([&] { read.submit(); });
    ASSERT_TRUE(reader.sleeping()) << "the read waits for the copy's old contents";

    ksim::disk_hold_completions(disk_, false);
    ksim::disk_release_completions(disk_);
    ASSERT_TRUE(write.finished());
    ASSERT_TRUE(read.finished());
    EXPECT_EQ(write.error(), 0);
    EXPECT_EQ(read.error(), -ENOSPC);
    EXPECT_TRUE(ended_with_eof(read));
    EXPECT_EQ(session_error(s), "COPY IO ERROR");
    EXPECT_EQ(on_disk(1, 7 * chunk_bytes, 4096), bytes(4096, 0x5a));
}

TEST_F(virt_test, RequestLargerThanAPageIsLoggedAndServed)
{
    small();
    size_t s = start(1);
    block_device *vbd = virtual_bdev(s);
    ksim::clear_log();

    own_bio read(bdev(1), 8, 2, READ);
    ASSERT_EQ(read.bio()->bi_size, 8192u);
    call_virtual_queue(vbd, read, READ);
    ASSERT_TRUE(read.finished());
    EXPECT_EQ(read.error(), 0);
    EXPECT_EQ(contents(read, 2), frozen(s, 8 * 512, 8192));

    own_bio write(bdev(1), 4 * chunk_sectors + 8, 2, WRITE, 0x3c);
    call_virtual_queue(vbd, write, WRITE);
    ASSERT_TRUE(write.finished());
    EXPECT_EQ(write.error(), 0);
    image_written(s, 4 * chunk_bytes + 4096, bytes(8192, 0x3c));

    EXPECT_EQ(ksim::log_count("<3>vzt: ERROR: bio larger than page, this is bad."), 2u);
    EXPECT_TRUE(image_matches(s));
}

TEST_F(virt_test, RedirectedReadTheSubmitThreadCannotTakeEndsRestoredAndReleasesItsHold)
{
    small(true);
    size_t s = start(1);
    block_device *vbd = virtual_bdev(s);
    ksim::disk_clear_received(disk_);
    own_bio read(vbd, 9 * chunk_sectors + 8, 1, READ, 0x19);

    ksim::fail_next(ksim::fault_kind::slab, 2, "qmr_submit_cache");
    read.submit();
    ASSERT_TRUE(read.finished());
    ksim::clear_faults();

    EXPECT_EQ(read.error(), -ENOSPC);
    EXPECT_TRUE(ended_with_eof(read));
    EXPECT_EQ(read.bio()->bi_bdev, vbd) << "the request ends as it was sent";
    EXPECT_EQ(contents(read, 1), bytes(4096, 0x19));
    EXPECT_TRUE(origin_bios().empty());
    EXPECT_TRUE(holds(s).empty());
    EXPECT_EQ(session_error(s), "");
    // No origin write waits on a hold that nobody will release.
    write_fill(1, 9 * chunk_bytes, 4096, 0x20);
    EXPECT_TRUE(image_matches(s));
}

// A failure in the preparation of the second half gives back the read hold of the first; both
// halves end with the error, and with them the caller's request.
TEST_F(virt_test, SplitReadWhoseSecondHoldCannotBeMadeGivesBackTheFirst)
{
    small(true);
    size_t s = start(1);
    block_device *vbd = virtual_bdev(s);
    ksim::disk_clear_received(disk_);
    ksim::clear_log();
    own_bio read(vbd, 13 * chunk_sectors - 4, 1, READ);

    ksim::fail_nth(ksim::fault_kind::slab, 2, "qmr_rbwl_cache");
    ksim::fail_nth(ksim::fault_kind::slab, 3, "qmr_rbwl_cache");
    read.submit();
    ASSERT_TRUE(read.finished());
    ksim::clear_faults();

    EXPECT_EQ(read.error(), -ENOSPC);
    EXPECT_TRUE(ended_with_eof(read));
    EXPECT_TRUE(ksim::log_contains("<3>vzt: ERROR: could not allocate new rbl for chunk: 13."));
    EXPECT_TRUE(origin_bios().empty());
    EXPECT_TRUE(holds(s).empty());
    write_fill(1, 12 * chunk_bytes, 2 * chunk_bytes, 0x21);
    EXPECT_TRUE(image_matches(s));
}

// The first half is at the origin when the second fails: the caller's request ends only once
// the first has completed, and with the error.
TEST_F(virt_test, SplitReadWhoseSecondHalfFailsEndsWithTheErrorAfterTheFirstCompletes)
{
    small();
    size_t s = start(1);
    block_device *vbd = virtual_bdev(s);
    own_bio read(vbd, 12 * chunk_sectors - 2, 1, READ);

    ksim::disk_hold_completions(disk_, true);
    ksim::fail_nth(ksim::fault_kind::slab, 2, "qmr_saved_cache");
    ksim::fail_nth(ksim::fault_kind::slab, 3, "qmr_saved_cache");
    read.submit();
    ASSERT_TRUE(vzt_test::eventually([&] { return ksim::disk_held_completions(disk_) == 1; }));
    ksim::clear_faults();
    EXPECT_FALSE(read.done()) << "ended while its first half is at the origin";
    EXPECT_EQ(session_error(s), "OUT OF MEMORY");

    ksim::disk_hold_completions(disk_, false);
    ksim::disk_release_completions(disk_);
    ASSERT_TRUE(read.finished());
    EXPECT_EQ(read.error(), -ENOSPC);
    EXPECT_TRUE(ended_with_eof(read));
    EXPECT_TRUE(holds(s).empty());
}

// A bio cloned by a stacking driver: its segments start at bi_idx, and the page in front of them
// is neither filled nor read, wherever the chunk's image is served from.
TEST_F(virt_test, ClonedBioIsServedFromItsOwnSegments)
{
    big();
    size_t s = start(1);
    block_device *vbd = virtual_bdev(s);
    int fd = open_virtual(s);
    // Chunks 0 to 800 are copied and written out, 801 and 802 stay in flight.
    copy_chunks(801);
    ASSERT_TRUE(copies_written_out(s, 801));
    write_fill(1, 801 * chunk_bytes, 4096, 0x81);
    write_fill(1, 802 * chunk_bytes, 4096, 0x82);

    struct clone_case {
        const char *what;
        uint64_t chunk;
        int rw;
        check_source source;
    };
    const clone_case cases[] = {
        {"read of a written chunk", 10, READ, check_source::backing_file},
        {"write to a written chunk", 11, WRITE, check_source::backing_file},
        {"read of a chunk in flight", 801, READ, check_source::memory},
        {"write to a chunk in flight", 802, WRITE, check_source::memory},
        {"read of a never-copied chunk", 803, READ, check_source::origin},
        {"write to a never-copied chunk", 804, WRITE, check_source::origin},
    };
    for (const clone_case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(source_of(s, c.chunk), c.source);
        const uint64_t pos = c.chunk * chunk_bytes + 4096;
        const bytes data = pattern(4096, static_cast<uint8_t>(c.chunk));
        // Built for the origin's queue, which takes both pages; the request is the second.
        own_bio b(bdev(1), 0, 2, c.rw, 0xdd);
        if (c.rw == WRITE) {
            memcpy(kmap(b.page(1)), data.data(), data.size());
            kunmap(b.page(1));
        }
        b.bio()->bi_idx = 1;
        b.bio()->bi_size = 4096;
        b.bio()->bi_sector = pos / 512;
        call_virtual_queue(vbd, b, c.rw);
        ASSERT_TRUE(b.finished());
        EXPECT_EQ(b.error(), 0);
        bytes pages = contents(b, 2);
        EXPECT_EQ(bytes(pages.begin(), pages.begin() + 4096), bytes(4096, 0xdd))
            << "the page in front of the request was filled";
        if (c.rw == WRITE) {
            image_written(s, pos, data);
            EXPECT_EQ(vread(fd, pos, 4096), data);
        } else {
            EXPECT_EQ(bytes(pages.begin() + 4096, pages.end()), frozen(s, pos, 4096));
        }
    }
    EXPECT_TRUE(image_matches(s));
}

// Past the copy thread's threshold: chunks in flight are served from memory in the submitting
// task, written ones from the backing file by the virtual thread, and a write to a chunk in
// flight reaches the backing file with the copy.
TEST_F(virt_test, ChunksInFlightAreServedFromMemoryAndWrittenOnesFromTheBackingFile)
{
    big();
    size_t s = start(1);
    cow_session *cs = session(s).cs;
    int fd = open_virtual(s);
    block_device *vbd = virtual_bdev(s);
    copy_chunks(800);

    const bytes data = pattern(8192, 9);
    vwrite(fd, 3 * chunk_bytes + 12288, data);
    image_written(s, 3 * chunk_bytes + 12288, data);

    // The backing file cannot be reached while the test holds its lock; memory can.
    down(&cs->file_lock);
    own_bio in_memory(vbd, 3 * chunk_sectors + 24, 1, READ);
    in_memory.submit();
    EXPECT_TRUE(in_memory.done()) << "not served in the submitting task";
    up(&cs->file_lock);
    ASSERT_TRUE(in_memory.finished());
    EXPECT_EQ(in_memory.error(), 0);
    EXPECT_EQ(contents(in_memory, 1), frozen(s, 3 * chunk_bytes + 12288, 4096));

    write_fill(1, 800 * chunk_bytes, 4096, 0xff);
    ASSERT_TRUE(copies_written_out(s, 801));
    auto report = vzt::check::check_image(cs, disk_, session(s).frozen);
    EXPECT_TRUE(report.ok) << vzt::check::describe(report);
    EXPECT_EQ(report.from_file, 801u);

    down(&cs->file_lock);
    own_bio from_file(vbd, 3 * chunk_sectors + 24, 1, READ);
    from_file.submit();
    // The virtual thread has taken the request and waits for the lock.
    EXPECT_TRUE(vzt_test::eventually([&] { return has_waiter(&cs->file_lock); }));
    EXPECT_FALSE(from_file.done()) << "served without the backing file";
    up(&cs->file_lock);
    ASSERT_TRUE(from_file.finished());
    EXPECT_EQ(from_file.error(), 0);
    EXPECT_EQ(contents(from_file, 1), frozen(s, 3 * chunk_bytes + 12288, 4096));

    // A write to a written chunk goes into its slot.
    const bytes more = pattern(4096, 77);
    vwrite(fd, 10 * chunk_bytes + 512, more);
    image_written(s, 10 * chunk_bytes + 512, more);
    EXPECT_EQ(vread(fd, 0, 16 * chunk_bytes), frozen(s, 0, 16 * chunk_bytes));
    EXPECT_TRUE(image_matches(s));
}

// The copy thread sends readers of a batch to the backing file only once the batch is on the
// file's device. The thread is held at its first file write, while it holds the batch's first
// chunk, and a read of that chunk waits; then it is held again in the batch's writeback: the read
// still waits, and it is served, with the frozen bytes, once the writeback has ended.
TEST_F(virt_test, ReadOfABatchsChunkWaitsUntilTheBatchIsWrittenBack)
{
    big();
    size_t s = start(1);
    block_device *vbd = virtual_bdev(s);
    const std::string &file = session(s).backing_file;
    ksim::pause_next(ksim::fault_kind::file_write, file);
    ksim::pause_next(ksim::fault_kind::file_writeback, file);
    copy_chunks(801);
    ASSERT_TRUE(vzt_test::eventually([] { return ksim::paused_calls() == 1; }));

    own_bio read(vbd, 8, 1, READ, 0x19);
    vzt_test::task_thread reader([&] { read.submit(); });
    vzt_test::release_paused_at_exit release;
    ASSERT_TRUE(reader.sleeping()) << "the read did not wait for the chunk the copy thread writes";
    const long writes = ksim::file_write_calls(); // the held write among them
    ksim::release_paused();
    ASSERT_TRUE(vzt_test::eventually([&] { return ksim::file_write_calls() > writes; }));

    // Held in the writeback now, or past the batch without one: either way the read has its
    // answer once the thread has let go of the chunk.
    ASSERT_TRUE(vzt_test::eventually([&] { return ksim::paused_calls() == 1 || read.done(); }));
    EXPECT_EQ(ksim::paused_calls(), 1) << "the batch was not written back";
    EXPECT_TRUE(reader.sleeping() && !read.done())
        << "a read of the batch was sent to the backing file before its writeback ended";
    ksim::release_paused();
    ASSERT_TRUE(reader.finished());
    ASSERT_TRUE(read.finished());
    EXPECT_EQ(read.error(), 0);
    EXPECT_EQ(contents(read, 1), frozen(s, 4096, 4096));
    ASSERT_TRUE(copies_written_out(s, 801));
    EXPECT_TRUE(image_matches(s));
}

// The backing file's device fails the writeback of the copy thread's pages, and they then leave
// the cache: the batch's wait finds the error, the session fails with its reason, and reads of
// the image fail instead of returning what the device holds.
TEST_F(virt_test, FailedWritebackOfCopiesFailsTheSessionAndItsReads)
{
    big();
    size_t s = start(1);
    int fd = open_virtual(s);
    ksim::fail_next(ksim::fault_kind::file_writeback, 1 << 30, session(s).backing_file);
    copy_chunks(801);
    ASSERT_TRUE(vzt_test::eventually([&] {
        return backing_file_size(s) == 801ll * static_cast<long long>(chunk_bytes);
    })) << "the backing file holds "
        << backing_file_size(s) << " bytes";
    ASSERT_TRUE(vzt_test::eventually([&] {
        return atomic_read(&session(s).cs->real_thread->writes) == 0;
    })) << "the copy thread did not take its batch";
    // Every chunk of the batch is the copy thread's until the batch's writeback has ended: a read
    // waits for it, and then finds the session failed.
    for (uint64_t c : {0ull, 800ull}) {
        bytes buf(4096);
        errno = 0;
        EXPECT_EQ(
            ksim::sys_pread(fd, buf.data(), buf.size(), static_cast<int64_t>(c * chunk_bytes)), -1)
            << "chunk " << c << " was read before the batch's writeback failed";
        // Ended by the virtual thread when the batch let it go, or failed at once after that.
        EXPECT_TRUE(errno == EIO || errno == ENOSPC) << errno;
    }
    EXPECT_EQ(session_error(s), "COPY IO ERROR");
    EXPECT_GT(ksim::faults_hit(ksim::fault_kind::file_writeback), 0);
    ASSERT_TRUE(ksim::drop_file_pages(session(s).backing_file));

    for (uint64_t c : {0ull, 400ull, 800ull}) {
        bytes buf(4096);
        errno = 0;
        ssize_t got =
            ksim::sys_pread(fd, buf.data(), buf.size(), static_cast<int64_t>(c * chunk_bytes));
        if (got == static_cast<ssize_t>(buf.size())) {
            EXPECT_EQ(buf, frozen(s, c * chunk_bytes, 4096)) << "chunk " << c << ": wrong data";
        }
        EXPECT_EQ(got, -1) << "chunk " << c;
        EXPECT_EQ(errno, ENOSPC);
    }
}

// A virtual-device write into a written chunk's slot whose writeback fails: the write itself
// fails, the session fails with its reason, and the chunk is never read back as the device
// holds it.
TEST_F(virt_test, FailedWritebackOfAVirtualWriteFailsItTheSessionAndItsReads)
{
    big();
    size_t s = start(1);
    int fd = open_virtual(s);
    copy_chunks(801);
    ASSERT_TRUE(copies_written_out(s, 801));
    EXPECT_TRUE(vzt_test::eventually([&] {
        return ksim::file_pages_off_device(session(s).backing_file) == 0;
    })) << "the copies were not all written back";
    EXPECT_EQ(vread(fd, 5 * chunk_bytes, 8192), frozen(s, 5 * chunk_bytes, 8192));

    ksim::fail_next(ksim::fault_kind::file_writeback, 1 << 30, session(s).backing_file);
    const bytes data = pattern(4096, 41);
    errno = 0;
    EXPECT_EQ(ksim::sys_pwrite(fd, data.data(), data.size(), 5 * chunk_bytes + 4096), -1)
        << "a write that never reached the device was reported done";
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(session_error(s), "VIRT IO ERROR");
    ASSERT_TRUE(ksim::drop_file_pages(session(s).backing_file));

    bytes buf(4096);
    errno = 0;
    ssize_t got = ksim::sys_pread(fd, buf.data(), buf.size(), 5 * chunk_bytes + 4096);
    if (got == static_cast<ssize_t>(buf.size())) {
        EXPECT_TRUE(buf == data || buf == frozen(s, 5 * chunk_bytes + 4096, 4096)) << "wrong data";
    }
    EXPECT_EQ(got, -1);
    EXPECT_EQ(errno, ENOSPC);
}
