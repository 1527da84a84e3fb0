// The backing file as the driver reads and writes it from kernel context: kernel buffers and
// pages at slots past 2 and 4 GiB, on a 32-bit host too, with the caller's address limit kept.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/task_support.h"

#include <ksim/fs.h>
#include <ksim/memory.h>

#include "kfc.h"

#include <linux/bio.h>
#include <linux/highmem.h>
#include <linux/mm.h>
#include <asm/uaccess.h>

namespace
{

constexpr uint64_t slot_bytes = 65536;

std::vector<unsigned char> pattern(uint64_t seed, size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(seed * 31 + i * 7);
    return v;
}

} // namespace

using BackingFile = vzt_test::platform_test;

TEST_F(BackingFile, SlotsPastTwoAndFourGiBAreWrittenAndReadWhereTheyBelong)
{
    std::string path = ::testing::TempDir() + "kfc-large.cow_vzt1";
    std::remove(path.c_str());
    struct file *f = kernel_open_file(path.c_str());
    ASSERT_NE(f, nullptr);
    struct page *page = alloc_page(GFP_HIGHUSER);
    const uint64_t slots[] = {32767, 32768, 65535, 65536, 65537};
    for (uint64_t slot : slots) {
        SCOPED_TRACE(slot);
        loff_t pos = static_cast<loff_t>(slot * slot_bytes);
        // The slot's first page from a page, its second from a kernel buffer.
        auto first = pattern(slot, PAGE_SIZE), second = pattern(slot + 1000, PAGE_SIZE);
        memcpy(kmap(page), first.data(), PAGE_SIZE);
        kunmap(page);
        struct bio_vec bv = {page, PAGE_SIZE, 0};
        EXPECT_EQ(bvec_to_file_f_op(1, f, &bv, pos), static_cast<ssize_t>(PAGE_SIZE));
        EXPECT_EQ(buf_to_file_f_op(1, f, second.data(), pos + PAGE_SIZE, PAGE_SIZE),
                  static_cast<ssize_t>(PAGE_SIZE));
        EXPECT_TRUE(segment_eq(get_fs(), USER_DS)) << "the address limit was not put back";

        std::vector<unsigned char> back(PAGE_SIZE);
        EXPECT_EQ(buf_to_file_f_op(0, f, back.data(), pos, PAGE_SIZE),
                  static_cast<ssize_t>(PAGE_SIZE));
        EXPECT_EQ(back, first);
        memset(kmap(page), 0, PAGE_SIZE);
        kunmap(page);
        struct bio_vec into = {page, PAGE_SIZE, 0};
        EXPECT_EQ(bvec_to_file_f_op(0, f, &into, pos + PAGE_SIZE), static_cast<ssize_t>(PAGE_SIZE));
        EXPECT_EQ(memcmp(kmap(page), second.data(), PAGE_SIZE), 0);
        kunmap(page);
    }
    __free_page(page);
    kernel_close_file(f);
    EXPECT_EQ(ksim::files_live(), 0);

    // Seen from outside, slot 65536 begins at byte 4 GiB.
    EXPECT_EQ(std::filesystem::file_size(path), 65537 * slot_bytes + 2 * PAGE_SIZE);
    FILE *host = std::fopen(path.c_str(), "rb");
    ASSERT_NE(host, nullptr);
    std::vector<unsigned char> at_four_gib(PAGE_SIZE);
    ASSERT_EQ(fseeko(host, static_cast<off_t>(65536 * slot_bytes), SEEK_SET), 0);
    ASSERT_EQ(std::fread(at_four_gib.data(), 1, PAGE_SIZE, host), PAGE_SIZE);
    std::fclose(host);
    EXPECT_EQ(at_four_gib, pattern(65536, PAGE_SIZE));
    std::remove(path.c_str());
}
