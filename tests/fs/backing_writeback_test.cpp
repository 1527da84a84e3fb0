// The backing file on a real host filesystem whose disk fails writes: the host takes the copy
// thread's batch into its cache, and its own writeback of the file fails. The session must fail
// at the batch's wait, and no read of the image may return what the host's disk holds instead of
// the frozen contents, whether the host's cache keeps the batch or drops it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <ksim/fault.h>
#include <ksim/fs.h>
#include <ksim/log.h>
#include <ksim/syscalls.h>

#include "support/cow_fixture.h"
#include "support/failing_host_disk.h"

using vzt::test::chunk_bytes;
using vzt::test::chunk_sectors;

namespace
{

// One partition of more chunks than the copy thread lets wait.
constexpr sector_t partition_sectors = 805 * chunk_sectors;
constexpr uint64_t batch_chunks = 801;

class backing_on_failing_disk : public vzt::test::cow_fixture
{
  protected:
    void SetUp() override
    {
        cow_fixture::SetUp();
        // The tmpfs under the filesystem holds a quarter of the batch.
        std::string why = host_disk_.make(16, 128);
        if (!why.empty())
            GTEST_SKIP() << "needs a host filesystem on a loop device: " << why;
        backing_dir_ = host_disk_.mountpoint();
    }

    void TearDown() override
    {
        cow_fixture::TearDown();
        EXPECT_EQ(ksim::files_live(), 0) << "backing files left open";
        EXPECT_EQ(ksim::file_inodes_live(), 0);
        EXPECT_EQ(host_disk_.remove(), "");
    }

    // The lines of the session's failure at a writeback wait.
    static std::vector<std::string> writeback_failure_lines(int id)
    {
        std::string prefix = "<3>vzt: ERROR: could not write back the backing file of session vzt" +
                             std::to_string(id) + ": error ";
        std::vector<std::string> out;
        for (const std::string &line : ksim::log_lines())
            if (line.rfind(prefix, 0) == 0)
                out.push_back(line.substr(prefix.size()));
        return out;
    }

    vzt::test::failing_host_disk host_disk_;
};

TEST_F(backing_on_failing_disk, FailedHostWritebackFailsTheSessionAndNoReadIsWrong)
{
    make_disk(partition_sectors + 1024, {{63, partition_sectors}});
    size_t s = start(1);
    int fd = open_virtual(s);
    for (uint64_t c = 0; c < batch_chunks; c++)
        write_fill(1, c * chunk_bytes, 4096, static_cast<uint8_t>(c + 1));
    // Once the whole batch is in the file, each of its chunks is the copy thread's until the
    // batch's writeback has ended: a read waits for that, and then finds the session failed.
    ASSERT_TRUE(vzt_test::eventually([&] {
        return backing_file_size(s) == static_cast<long long>(batch_chunks * chunk_bytes);
    }));
    std::vector<uint8_t> first(4096);
    EXPECT_EQ(ksim::sys_pread(fd, first.data(), first.size(), 0), -1)
        << "the batch's first chunk was read before its writeback ended";
    EXPECT_EQ(session_error(s), "COPY IO ERROR")
        << "the batch never reached the host's disk, and the session goes on";
    std::vector<std::string> errors = writeback_failure_lines(session(s).id);
    EXPECT_EQ(errors.size(), 1u) << ksim::log_text();
    for (const std::string &error : errors)
        EXPECT_TRUE(error == std::to_string(-EIO) || error == std::to_string(-ENOSPC)) << error;
    EXPECT_EQ(ksim::faults_hit(ksim::fault_kind::file_writeback), 0) << "the host's failure alone";

    // The host's cache may still hold the batch; once it drops it, the file reads as the host's
    // disk holds it. Neither may reach a reader of the image.
    for (bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "the host's cache dropped" : "the host's cache as it is");
        if (dropped) {
            ASSERT_TRUE(ksim::drop_file_pages(session(s).backing_file));
        }
        size_t wrong = 0, failed = 0;
        uint64_t first_wrong = 0;
        std::vector<uint8_t> buf(chunk_bytes);
        for (uint64_t c = 0; c < partition_sectors / chunk_sectors; c++) {
            auto pos = static_cast<int64_t>(c * chunk_bytes);
            ssize_t got = ksim::sys_pread(fd, buf.data(), buf.size(), pos);
            if (got < 0) {
                ++failed;
                continue;
            }
            ASSERT_EQ(got, static_cast<ssize_t>(buf.size())) << "chunk " << c;
            const std::vector<uint8_t> &frozen = session(s).frozen;
            if (!std::equal(buf.begin(), buf.end(), frozen.begin() + pos) && !wrong++)
                first_wrong = c;
        }
        EXPECT_EQ(wrong, 0u) << "chunks that differ from the frozen partition, the first "
                             << first_wrong;
        EXPECT_GT(failed, 0u) << "the failed session's image is still served";
    }
}

} // namespace
