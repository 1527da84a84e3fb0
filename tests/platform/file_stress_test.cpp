// One host file written through several kernel opens at once, each task waiting for its own
// writes to reach the device while the flusher writes pages back beside them: every wait that
// reports success is right, every page holds the last bytes written to it once the caches are
// dropped, and the host is asked to sync no more often than pages were handed over.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/task_support.h"

#include <ksim/fs.h>

#include <linux/fs.h>
#include <linux/mm.h>
#include <linux/sched.h>
#include <linux/writeback.h>
#include <asm/uaccess.h>

namespace
{

constexpr int writers = 3;
constexpr int rounds = 120;
constexpr int wait_every = 4;
constexpr size_t region_pages = 16;
constexpr int open_flags = O_RDWR | O_CREAT | O_LARGEFILE;

unsigned char mark(int writer, int round, size_t page)
{
    return static_cast<unsigned char>(1 + (writer * 53 + round * 7 + page) % 251);
}

class FileStress : public vzt_test::platform_test
{
  protected:
    void SetUp() override
    {
        platform_test::SetUp();
        char tmpl[] = "/tmp/vzt-file-stress-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        EXPECT_EQ(ksim::files_live(), 0) << "files left open";
        std::filesystem::remove_all(dir_);
        platform_test::TearDown();
    }

    std::string dir_;
};

TEST_F(FileStress, ConcurrentWritesWaitsAndFlushesKeepEveryPage)
{
    std::string path = dir_ + "/shared";
    std::atomic<int> writing{writers};
    std::atomic<long> writebacks{0};
    std::atomic<int> failures{0};
    long syncs_before = ksim::host_file_syncs();

    vzt_test::run_concurrently(writers + 1, [&](int task) {
        mm_segment_t saved = get_fs();
        set_fs(KERNEL_DS);
        if (task == writers) {
            // The flusher, until the writers are done.
            while (writing.load() > 0) {
                writebacks += ksim::write_back_file_pages(path) ? 1 : 0;
                cond_resched();
            }
        } else {
            struct file *f = filp_open(path.c_str(), open_flags, 0600);
            if (IS_ERR(f)) {
                ++failures;
                --writing;
                set_fs(saved);
                return;
            }
            std::vector<unsigned char> page(PAGE_SIZE);
            for (int round = 0; round < rounds; ++round) {
                // A different part of the region each round, a page at a time.
                for (size_t p = round % 3; p < region_pages; p += 1 + round % 2) {
                    std::fill(page.begin(), page.end(), mark(task, round, p));
                    loff_t pos = static_cast<loff_t>((task * region_pages + p) * PAGE_SIZE);
                    if (f->f_op->write(f, reinterpret_cast<const char *>(page.data()), PAGE_SIZE,
                                       &pos) != static_cast<ssize_t>(PAGE_SIZE))
                        ++failures;
                }
                if (round % wait_every == wait_every - 1) {
                    if (filemap_write_and_wait(f->f_mapping) != 0)
                        ++failures;
                    ++writebacks;
                }
            }
            if (filemap_write_and_wait(f->f_mapping) != 0)
                ++failures;
            ++writebacks;
            filp_close(f, current->files);
            --writing;
        }
        set_fs(saved);
    });
    EXPECT_EQ(failures.load(), 0);
    long syncs = ksim::host_file_syncs() - syncs_before;
    EXPECT_GE(syncs, writers) << "every writer's last wait had pages to hand over";
    EXPECT_LE(syncs, writebacks.load()) << "more host syncs than writebacks";

    // The last bytes written to each page, as the file's device holds it.
    mm_segment_t saved = get_fs();
    set_fs(KERNEL_DS);
    struct file *f = filp_open(path.c_str(), open_flags, 0600);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_TRUE(ksim::drop_file_pages(path));
    std::vector<unsigned char> page(PAGE_SIZE);
    for (int task = 0; task < writers; ++task) {
        for (size_t p = 0; p < region_pages; ++p) {
            int last = rounds - 1;
            while (!(p >= static_cast<size_t>(last % 3) && (p - last % 3) % (1 + last % 2) == 0))
                --last;
            loff_t pos = static_cast<loff_t>((task * region_pages + p) * PAGE_SIZE);
            ASSERT_EQ(f->f_op->read(f, reinterpret_cast<char *>(page.data()), PAGE_SIZE, &pos),
                      static_cast<ssize_t>(PAGE_SIZE));
            EXPECT_EQ(page, std::vector<unsigned char>(PAGE_SIZE, mark(task, last, p)))
                << "writer " << task << " page " << p;
        }
    }
    filp_close(f, current->files);
    set_fs(saved);
}

} // namespace
