// The kernel log as printk writes it (exact lines, level prefixes, open lines continued by the
// next message, the kernel's %p) and the kernel clock the tests drive.
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ksim/clock.h>
#include <ksim/log.h>

#include <linux/kernel.h>
#include <linux/time.h>

namespace
{

// Clears the captured log both before and after each test, so each test sees only its own printk
// output and a line left open by one test cannot run into the next.
class Printk : public ::testing::Test
{
  protected:
    void SetUp() override { ksim::clear_log(); }
    void TearDown() override { ksim::clear_log(); }
};

} // namespace

TEST_F(Printk, KeepsLinesExactlyAsPrinted)
{
    printk("<6>%s: INFO: hello %d\n", "vzt", 7);
    // Each line keeps its "<N>" level prefix, and %llu, %d, %lu, %u and %i format as in printf,
    // including the negative %d.
    printk("<3>vzt: ERROR: sector %llu + %d, %lu, %u, %i\n", 123456789012ULL, -4, 4096UL, 255u, 9);
    EXPECT_EQ(ksim::log_lines(), (std::vector<std::string>{
                                     "<6>vzt: INFO: hello 7",
                                     "<3>vzt: ERROR: sector 123456789012 + -4, 4096, 255, 9",
                                 }));
    EXPECT_EQ(ksim::log_count("<6>vzt: INFO: hello 7"), 1u);
    // log_contains matches whole lines, so text without its level prefix is not found.
    EXPECT_FALSE(ksim::log_contains("vzt: INFO: hello 7")) << "the prefix is part of the line";
}

TEST_F(Printk, LineWithoutALevelGetsTheDefaultOne)
{
    printk("plain message\n");
    // A message with no prefix gets level 4, and so does text after an embedded newline: "second"
    // does not inherit the <6> of "first".
    printk("<6>first\nsecond\n");
    EXPECT_EQ(ksim::log_lines(),
              (std::vector<std::string>{"<4>plain message", "<6>first", "<4>second"}));
}

TEST_F(Printk, MessageWithoutNewlineIsContinuedByTheNextOneVerbatim)
{
    // With no trailing newline the line stays open and out of log_lines().
    printk("<3>Could not allocate session node!");
    EXPECT_TRUE(ksim::log_lines().empty()) << "the line is still open";
    // The next message, prefix included, is appended to the open line as it stands.
    printk("<3>vzt: ERROR: next message\n");
    printk("<6>after\n");
    EXPECT_EQ(ksim::log_lines(),
              (std::vector<std::string>{
                  "<3>Could not allocate session node!<3>vzt: ERROR: next message",
                  "<6>after",
              }));
    // log_text ends every completed line with a newline.
    EXPECT_EQ(ksim::log_text(),
              "<3>Could not allocate session node!<3>vzt: ERROR: next message\n<6>after\n");
}

TEST_F(Printk, PointerIsZeroPaddedHexWithoutPrefix)
{
    // %p prints eight zero-padded lowercase hex digits with no 0x, so nullptr gives 00000000.
    printk("<6>%p %p %p|\n", reinterpret_cast<void *>(0x1234), nullptr,
           reinterpret_cast<void *>(0xdeadbeefUL));
    printk("<6>100%% %s\n", "done");
    EXPECT_EQ(ksim::log_lines(),
              (std::vector<std::string>{"<6>00001234 00000000 deadbeef|", "<6>100% done"}));
}

TEST_F(Printk, TakeLogLinesHandsOverAndForgets)
{
    printk("<6>one\n");
    printk("<6>two\n");
    EXPECT_EQ(ksim::take_log_lines(), (std::vector<std::string>{"<6>one", "<6>two"}));
    EXPECT_TRUE(ksim::log_lines().empty());
    // printk returns the characters written, counting prefix and newline: "<6>" is 3, "three" is
    // 5, "\n" is 1, giving 9.
    EXPECT_EQ(printk("<6>three\n"), 9);
}

namespace
{

class KernelClock : public ::testing::Test
{
  protected:
    // Goes back to the host clock so that a frozen or scripted time cannot leak into later tests.
    void TearDown() override { ksim::clock_real(); }
};

} // namespace

TEST_F(KernelClock, SetClockDrivesEveryReading)
{
    // Freezes the clock at 1234 s and 5678 ns, and xtime, get_seconds and current_kernel_time all
    // report that time.
    ksim::clock_set({1234, 5678});
    EXPECT_EQ(xtime.tv_sec, 1234) << "older modules read xtime without calling the clock";
    EXPECT_EQ(get_seconds(), 1234UL);
    struct timespec now = current_kernel_time();
    EXPECT_EQ(now.tv_sec, 1234);
    EXPECT_EQ(now.tv_nsec, 5678);
    struct timespec again = current_kernel_time();
    EXPECT_EQ(again.tv_sec, now.tv_sec) << "a frozen clock does not move";
    EXPECT_EQ(again.tv_nsec, now.tv_nsec);
}

// A freeze 1000 ns before a full second and a thaw 1000 ns after it.
TEST_F(KernelClock, ScriptedReadsComeInOrderThenTheClockStaysAtTheLast)
{
    // Each read takes the next scripted time in turn. Once the script runs out, every reading
    // stays at the last one.
    ksim::clock_script({{99, 999999000}, {100, 1000}});
    struct timespec froze = current_kernel_time();
    struct timespec thawed = current_kernel_time();
    EXPECT_EQ(froze.tv_sec, 99);
    EXPECT_EQ(froze.tv_nsec, 999999000);
    EXPECT_EQ(thawed.tv_sec, 100);
    EXPECT_EQ(thawed.tv_nsec, 1000);
    EXPECT_EQ(get_seconds(), 100UL);
    EXPECT_EQ(xtime.tv_sec, 100);
    struct timespec later = current_kernel_time();
    EXPECT_EQ(later.tv_sec, 100);
    EXPECT_EQ(later.tv_nsec, 1000);
}

TEST_F(KernelClock, RealClockFollowsTheHost)
{
    ksim::clock_set({5, 0});
    ksim::clock_real();
    time_t host = time(nullptr);
    unsigned long kernel = get_seconds();
    // Two seconds of slack each way cover the host second turning between the readings.
    EXPECT_GE(kernel + 2, static_cast<unsigned long>(host));
    EXPECT_LE(kernel, static_cast<unsigned long>(host) + 2);
    EXPECT_GE(current_kernel_time().tv_sec + 2, host);
}
