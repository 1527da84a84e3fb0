// Character devices and the system calls the agent makes on them: registration, the locked
// ioctl entry under the big kernel lock, results turned into errno, generic commands kept from
// the driver, and signals delivered at syscall return.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/task_support.h"

#include <ksim/fault.h>
#include <ksim/syscalls.h>
#include <ksim/user.h>

#include <linux/fs.h>
#include <linux/smp_lock.h>
#include <linux/wait.h>
#include <asm/ioctl.h>
#include <asm/uaccess.h>

using vzt_test::task_thread;

namespace
{

// Fixed major that SetUp registers; the tests check that a second registration of it is refused
// and that a dynamic major differs from it.
constexpr unsigned test_major = 231;
const char *const node_path = "/dev/vzt_chrdev_test";

// What the test driver's operations saw, and what its ioctl returns.
struct driver_probe {
    // Atomic because the driver operations also run on task threads other than the test body, as
    // in the sleeping-ioctl tests.
    std::atomic<int> opens{0}, releases{0}, ioctls{0};
    // Overwritten at each ioctl entry, so it holds the lock state seen by the latest call.
    std::atomic<bool> locked_in_ioctl{false};
    std::atomic<unsigned> last_cmd{0};
    std::atomic<long> result{0};
    // Command 2 waits for records, command 3 unblocks it, as the control device's commands do.
    wait_queue_head_t records_wait;
    std::atomic<bool> unblocked{false};
    // Starts at 1, which is neither 0 nor -ERESTARTSYS, the two results the tests expect from the
    // wait.
    std::atomic<int> wait_result{1};
};

// Driver callbacks get no pointer to the fixture, so SetUp points this at the fixture's state
// before the device is registered.
driver_probe *probe;

// cmd_result has no case in probe_ioctl, so it falls to the default and returns whatever the test
// stored in result.
constexpr unsigned cmd_result = _IOW(0x2a, 1, int);
constexpr unsigned cmd_wait = _IO(0x2a, 2);
constexpr unsigned cmd_unblock = _IO(0x2a, 3);
constexpr unsigned cmd_self_signal = _IO(0x2a, 4);
// A generic file command that the syscall layer handles itself; the tests check that probe_ioctl
// is never called for it.
constexpr unsigned FIOCLEX_CMD = 0x5451;

int probe_open(struct inode *, struct file *)
{
    ++probe->opens;
    return 0;
}

int probe_release(struct inode *, struct file *)
{
    ++probe->releases;
    return 0;
}

// The count, command and lock state are recorded before the switch, so commands that sleep or
// signal are recorded too.
int probe_ioctl(struct inode *inode, struct file *, unsigned int cmd, unsigned long)
{
    ++probe->ioctls;
    probe->last_cmd = cmd;
    probe->locked_in_ioctl = kernel_locked() != 0;
    EXPECT_EQ(imajor(inode), test_major);
    switch (cmd) {
    case cmd_wait:
        // Sleeps until unblocked is true or a signal arrives and keeps the wait's result, but the
        // ioctl returns 0 either way, so an interrupted wait still gives a syscall result of 0.
        probe->wait_result = wait_event_interruptible(probe->records_wait, probe->unblocked.load());
        return 0;
    case cmd_unblock:
        // The condition is set before the wake-up so that the woken waiter rechecks it and finds
        // it true rather than going back to sleep.
        probe->unblocked = true;
        wake_up_interruptible(&probe->records_wait);
        return 0;
    case cmd_self_signal:
        // Signals the calling task itself, so the signal is already pending when the syscall
        // returns and must be delivered there.
        ksim::send_signal(current);
        return 0;
    default:
        return static_cast<int>(probe->result.load());
    }
}

ssize_t probe_write(struct file *, const char __user *buf, size_t count, loff_t *)
{
    char got[64] = {};
    // Counts over 64 are refused before any copy, so the 100-byte write fails with EFAULT; for
    // "abc\0zzz" with count 7, strnlen stops at the NUL and the call returns 3.
    if (count > sizeof(got) || copy_from_user(got, buf, count))
        return -EFAULT;
    return static_cast<ssize_t>(strnlen(got, count));
}

ssize_t probe_read(struct file *, char __user *buf, size_t count, loff_t *)
{
    static const char text[] = "records";
    // sizeof(text) counts the NUL, so it is 8: a 16-byte read returns 8 and leaves a terminated
    // string, while a shorter read is cut to count.
    size_t n = count < sizeof(text) ? count : sizeof(text);
    return copy_to_user(buf, text, n) ? -EFAULT : static_cast<ssize_t>(n);
}

const struct file_operations probe_fops = {
    .owner = nullptr,
    .read = probe_read,
    .write = probe_write,
    .ioctl = probe_ioctl,
    .open = probe_open,
    .release = probe_release,
};

class CharDevice : public vzt_test::platform_test
{
  protected:
    // The probe pointer and the wait queue are ready before registration, so no operation on the
    // node can see them unset.
    void SetUp() override
    {
        platform_test::SetUp();
        probe = &state;
        init_waitqueue_head(&state.records_wait);
        ASSERT_EQ(register_chrdev(test_major, "vzt_test", &probe_fops), 0);
        ASSERT_EQ(ksim::mknod(node_path, ksim::node_type::chr, test_major, 0), 0);
    }
    // Undoes SetUp in reverse order: the node first, then the major.
    void TearDown() override
    {
        ksim::unlink_node(node_path);
        unregister_chrdev(test_major, "vzt_test");
        platform_test::TearDown();
    }
    driver_probe state;
};

} // namespace

TEST_F(CharDevice, ATakenMajorIsRefused)
{
    std::string name;
    ASSERT_TRUE(ksim::chrdev_registered(test_major, &name));
    EXPECT_EQ(name, "vzt_test");
    // The same major under another name must be refused and must leave the first registration's
    // name in place.
    EXPECT_LT(register_chrdev(test_major, "vztdriver", &probe_fops), 0);
    ASSERT_TRUE(ksim::chrdev_registered(test_major, &name));
    EXPECT_EQ(name, "vzt_test") << "the refused registration replaced the first";
}

TEST_F(CharDevice, UnregisterFreesTheMajorAndDynamicMajorsAreGiven)
{
    // Re-registered right after the check so that TearDown's unregister still finds it.
    unregister_chrdev(test_major, "vzt_test");
    EXPECT_FALSE(ksim::chrdev_registered(test_major));
    EXPECT_EQ(register_chrdev(test_major, "vzt_test", &probe_fops), 0);
    // Major 0 asks for a free major, which is returned when positive; this one is released here
    // because TearDown does not know it.
    int dynamic = register_chrdev(0, "vzt_dynamic", &probe_fops);
    EXPECT_GT(dynamic, 0);
    EXPECT_NE(dynamic, static_cast<int>(test_major));
    unregister_chrdev(static_cast<unsigned>(dynamic), "vzt_dynamic");
}

TEST_F(CharDevice, InjectedFailureRefusesTheNamedMajorOnly)
{
    // The one injected failure names major 120, so the registration of 121 succeeds and the one of
    // 120 is refused and leaves nothing registered.
    ksim::fail_next(ksim::fault_kind::register_chrdev, 1, "120");
    EXPECT_EQ(register_chrdev(121, "vzt_other", &probe_fops), 0);
    EXPECT_LT(register_chrdev(120, "vztdriver", &probe_fops), 0);
    EXPECT_FALSE(ksim::chrdev_registered(120));
    unregister_chrdev(121, "vzt_other");
}

TEST_F(CharDevice, OpenAndCloseReachTheDriver)
{
    int fd = ksim::sys_open(node_path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(state.opens, 1);
    EXPECT_EQ(ksim::sys_close(fd), 0);
    EXPECT_EQ(state.releases, 1);
    // Cleared so that the EBADF check can only come from this second close.
    errno = 0;
    EXPECT_EQ(ksim::sys_close(fd), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(ksim::sys_open("/dev/no_such_node"), -1);
    EXPECT_EQ(errno, ENOENT);
    // A node whose major has no driver exists, yet opening it gives ENXIO rather than ENOENT.
    ASSERT_EQ(ksim::mknod("/dev/vzt_unserved", ksim::node_type::chr, 199, 0), 0);
    EXPECT_EQ(ksim::sys_open("/dev/vzt_unserved"), -1);
    EXPECT_EQ(errno, ENXIO);
    ksim::unlink_node("/dev/vzt_unserved");
}

// One row of the parameterized test: what probe_ioctl returns and what the caller must see.
struct ioctl_case {
    long driver_result;
    int syscall_result;
    int err; // errno when the call fails
};

void PrintTo(const ioctl_case &c, std::ostream *os)
{
    *os << "driver returns " << c.driver_result;
}

class CharDeviceIoctl : public CharDevice, public ::testing::WithParamInterface<ioctl_case>
{
};

TEST_P(CharDeviceIoctl, RunsUnderTheBigKernelLockAndMapsTheResult)
{
    int fd = ksim::sys_open(node_path);
    ASSERT_GE(fd, 0);
    // Set before the ioctl because probe_ioctl reads it at the call.
    state.result = GetParam().driver_result;
    errno = 0;
    EXPECT_EQ(ksim::sys_ioctl(fd, cmd_result, 0), GetParam().syscall_result);
    EXPECT_EQ(errno, GetParam().err);
    EXPECT_EQ(state.ioctls, 1);
    EXPECT_EQ(state.last_cmd, cmd_result);
    EXPECT_TRUE(state.locked_in_ioctl);
    EXPECT_FALSE(kernel_locked()) << "the syscall returned with the lock";
    ksim::sys_close(fd);
}

// Non-negative driver results pass through unchanged; a negative one becomes -1 with errno set to
// its negation, so -1 gives EPERM and -EFAULT gives EFAULT.
INSTANTIATE_TEST_SUITE_P(Results, CharDeviceIoctl,
                         ::testing::Values(ioctl_case{0, 0, 0}, ioctl_case{1, 1, 0},
                                           ioctl_case{255, 255, 0}, ioctl_case{-1, -1, EPERM},
                                           ioctl_case{-EFAULT, -1, EFAULT},
                                           ioctl_case{-ENOTTY, -1, ENOTTY}),
                         [](const auto &info) {
                             // Builds test names from the result, for example 255 gives "255" and
                             // -1 gives "minus1".
                             long r = info.param.driver_result;
                             return (r < 0 ? "minus" : "") + std::to_string(r < 0 ? -r : r);
                         });

TEST_F(CharDevice, GenericFileCommandsNeverReachTheDriver)
{
    int fd = ksim::sys_open(node_path);
    ASSERT_GE(fd, 0);
    // Were FIOCLEX to reach the driver, it would return -EINVAL and the call would fail; a result
    // of 0 with no ioctl counted shows the syscall layer kept it.
    state.result = -EINVAL;
    EXPECT_EQ(ksim::sys_ioctl(fd, FIOCLEX_CMD, 0), 0);
    EXPECT_EQ(state.ioctls, 0);
    errno = 0;
    // fd + 100 was never opened, so the descriptor lookup fails with EBADF before any driver is
    // reached.
    EXPECT_EQ(ksim::sys_ioctl(fd + 100, cmd_result, 0), -1);
    EXPECT_EQ(errno, EBADF);
    ksim::sys_close(fd);
}

// The records command sleeps inside the ioctl holding the big kernel lock; the unblock command
// from another task must still get in.
TEST_F(CharDevice, SleepingIoctlLetsAnotherTasksIoctlIn)
{
    int fd = ksim::sys_open(node_path);
    ASSERT_GE(fd, 0);
    std::atomic<int> wait_ret{1}, unblock_ret{1};
    task_thread waiter([&] { wait_ret = ksim::sys_ioctl(fd, cmd_wait, 0); });
    // The waiter must be asleep inside cmd_wait before the unblocker starts; otherwise the test
    // would not show a second ioctl getting in past the sleeper.
    ASSERT_TRUE(waiter.sleeping());
    {
        // The inner block ends the unblocker's task_thread before the waiter is checked.
        task_thread unblocker([&] { unblock_ret = ksim::sys_ioctl(fd, cmd_unblock, 0); });
    }
    ASSERT_TRUE(waiter.finished());
    EXPECT_EQ(unblock_ret, 0);
    EXPECT_EQ(wait_ret, 0);
    // 0 means the wait ended because its condition became true, not because of a signal.
    EXPECT_EQ(state.wait_result, 0);
    ksim::sys_close(fd);
}

TEST_F(CharDevice, SignalEndsASleepingIoctlAndIsDeliveredAtReturn)
{
    int fd = ksim::sys_open(node_path);
    ASSERT_GE(fd, 0);
    std::atomic<int> ret{1};
    std::atomic<bool> pending_after{true};
    task_thread agent([&] {
        ret = ksim::sys_ioctl(fd, cmd_wait, 0);
        pending_after = signal_pending(current);
    });
    ASSERT_TRUE(agent.sleeping());
    // Sent while the agent sleeps in cmd_wait, so the wait returns -ERESTARTSYS while the ioctl
    // itself returns 0.
    ksim::send_signal(agent.task());
    ASSERT_TRUE(agent.finished());
    EXPECT_EQ(state.wait_result, -ERESTARTSYS);
    EXPECT_EQ(ret, 0) << "the records wait ends without an error";
    // The signal is no longer pending after the syscall, so it was delivered at return.
    EXPECT_FALSE(pending_after);

    // The test's own task signals itself from inside the ioctl, and that signal too must be gone
    // by the time the syscall returns.
    EXPECT_EQ(ksim::sys_ioctl(fd, cmd_self_signal, 0), 0);
    EXPECT_FALSE(signal_pending(current));
    ksim::sys_close(fd);
}

TEST_F(CharDevice, ReadAndWriteGoThroughUserMemory)
{
    int fd = ksim::sys_open(node_path);
    ASSERT_GE(fd, 0);
    // Seven bytes including the embedded NUL; the driver counts up to the NUL and returns 3.
    EXPECT_EQ(ksim::sys_write(fd, "abc\0zzz", 7), 3);
    char buf[16] = {};
    EXPECT_EQ(ksim::sys_read(fd, buf, sizeof(buf)), 8);
    EXPECT_STREQ(buf, "records");
    errno = 0;
    char big[100] = {};
    EXPECT_EQ(ksim::sys_write(fd, big, sizeof(big)), -1);
    EXPECT_EQ(errno, EFAULT);
    ksim::sys_close(fd);
}
