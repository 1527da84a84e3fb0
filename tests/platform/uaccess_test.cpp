// Copies across the agent's 32-bit user address space: results count the bytes NOT copied, a
// protected or unmapped byte stops the copy where it lies, and under KERNEL_DS every pointer is a
// host (kernel) pointer.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "platform/task_support.h"

#include <ksim/fault.h>
#include <ksim/user.h>

#include <linux/smp_lock.h>
#include <asm/uaccess.h>

namespace
{

// Turns a user address into the __user pointer that the copy routines take. The value is widened
// through uintptr_t unchanged, so the pointer carries the 32-bit user address, not a host
// location.
void __user *uptr(ksim::uaddr a)
{
    return reinterpret_cast<void __user *>(static_cast<uintptr_t>(a));
}

// Byte i is (i * 7 + 1) cut to 8 bits, e.g. 0 → 1, 1 → 8, 37 → 260 → 4. No byte is zero before i =
// 73, so in a 64-byte copy a zero-filled tail always stands apart from copied bytes.
std::vector<unsigned char> pattern(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(i * 7 + 1);
    return v;
}

// A user mapping that goes away with the test.
class user_buffer
{
  public:
    // size_ is kept only so that host() can ask for a view of the whole mapping.
    explicit user_buffer(size_t n) : addr_(ksim::user_alloc(n)), size_(n) {}
    // Freeing at scope end unmaps the address; UnmappedAddressesFailWhole relies on this to get an
    // address that was valid and no longer is.
    ~user_buffer() { ksim::user_free(addr_); }
    user_buffer(const user_buffer &) = delete;
    user_buffer &operator=(const user_buffer &) = delete;
    ksim::uaddr addr() const { return addr_; }
    void __user *ptr(size_t offset = 0) const
    {
        return uptr(addr_ + static_cast<ksim::uaddr>(offset));
    }
    // A host pointer to the same bytes, used to fill and inspect the mapping directly instead of
    // through the copy routines under test.
    unsigned char *host() const
    {
        return static_cast<unsigned char *>(ksim::user_ptr(addr_, size_));
    }

  private:
    ksim::uaddr addr_;
    size_t size_;
};

} // namespace

using UserCopy = vzt_test::platform_test;

TEST_F(UserCopy, AddressesAre32BitAndBelowTheKernelSplit)
{
    user_buffer a(100), b(100);
    EXPECT_GE(a.addr(), 0x08048000u);
    // The sum is taken in 64 bits so that the end of b cannot wrap past 2^32 and pass the check
    // falsely.
    EXPECT_LT(static_cast<uint64_t>(b.addr()) + 100, 0xC0000000ull);
    EXPECT_NE(a.addr(), b.addr());
}

TEST_F(UserCopy, RoundTripCopiesEverythingAndReturnsZero)
{
    constexpr size_t n = 300;
    user_buffer buf(n);
    auto data = pattern(n);
    EXPECT_EQ(copy_to_user(buf.ptr(), data.data(), n), 0UL);
    EXPECT_EQ(memcmp(buf.host(), data.data(), n), 0);
    // Prefilled with 0xee so that any byte the copy skipped would show.
    std::vector<unsigned char> back(n, 0xee);
    EXPECT_EQ(copy_from_user(back.data(), buf.ptr(), n), 0UL);
    EXPECT_EQ(back, data);
}

// A range made unreadable or unwritable from byte `from` on: the copy stops exactly there.
class PartialUserCopy : public vzt_test::platform_test, public ::testing::WithParamInterface<size_t>
{
};

TEST_P(PartialUserCopy, FromUserCopiesUpToTheFirstForbiddenByteAndZeroFillsTheRest)
{
    constexpr size_t n = 64;
    const size_t from = GetParam();
    user_buffer buf(n);
    auto data = pattern(n);
    memcpy(buf.host(), data.data(), n);
    // Everything from byte `from` to the end keeps write access only, so it is unreadable. For
    // from = 20, 44 bytes are protected: the copy returns 44, bytes 0–19 match and bytes 20–63
    // must be zero.
    ksim::user_protect(buf.addr() + static_cast<ksim::uaddr>(from), n - from, ksim::user_write);
    std::vector<unsigned char> got(n, 0xee);
    EXPECT_EQ(copy_from_user(got.data(), buf.ptr(), n), n - from);
    EXPECT_EQ(memcmp(got.data(), data.data(), from), 0);
    for (size_t i = from; i < n; ++i)
        ASSERT_EQ(got[i], 0) << "byte " << i << " not zero-filled";
}

TEST_P(PartialUserCopy, ToUserWritesUpToTheFirstForbiddenByteOnly)
{
    constexpr size_t n = 64;
    const size_t from = GetParam();
    user_buffer buf(n);
    // Filled before protecting, with a value no byte of pattern(64) has, so a byte the copy wrote
    // past the limit cannot go unseen.
    memset(buf.host(), 0x11, n);
    ksim::user_protect(buf.addr() + static_cast<ksim::uaddr>(from), n - from, ksim::user_read);
    auto data = pattern(n);
    EXPECT_EQ(copy_to_user(buf.ptr(), data.data(), n), n - from);
    EXPECT_EQ(memcmp(buf.host(), data.data(), from), 0);
    for (size_t i = from; i < n; ++i)
        ASSERT_EQ(buf.host()[i], 0x11) << "byte " << i << " written";
}

// 0 forbids the first byte, so nothing is copied; 63 forbids only the last byte.
INSTANTIATE_TEST_SUITE_P(FirstForbiddenByte, PartialUserCopy, ::testing::Values(0, 1, 20, 63));

TEST_F(UserCopy, ACopyRunningPastTheMappingStopsAtItsEnd)
{
    user_buffer buf(40);
    std::vector<unsigned char> got(100, 0xee);
    // The mapping is 40 bytes, so 60 of the 100 requested lie past it. Likewise, 20 bytes at
    // offset 30 leave 10 outside the mapping.
    EXPECT_EQ(copy_from_user(got.data(), buf.ptr(), 100), 60UL);
    auto data = pattern(100);
    EXPECT_EQ(copy_to_user(buf.ptr(30), data.data(), 20), 10UL);
    EXPECT_EQ(memcmp(buf.host() + 30, data.data(), 10), 0);
}

TEST_F(UserCopy, UnmappedAddressesFailWhole)
{
    ksim::uaddr gone;
    {
        user_buffer buf(32);
        // buf is freed at the end of this block, so gone names an address that is no longer
        // mapped.
        gone = buf.addr();
    }
    std::vector<unsigned char> got(32, 0xee);
    EXPECT_EQ(copy_from_user(got.data(), uptr(gone), 32), 32UL);
    EXPECT_EQ(got, std::vector<unsigned char>(32, 0));
    EXPECT_EQ(copy_to_user(uptr(gone), got.data(), 32), 32UL);
    EXPECT_EQ(copy_from_user(got.data(), nullptr, 8), 8UL);
    // This starts 16 bytes below 0xC0000000, so a 32-byte range crosses the limit and the whole
    // copy fails, not just its second half.
    EXPECT_EQ(copy_to_user(uptr(0xBFFFFFF0u), got.data(), 32), 32UL);
}

TEST_F(UserCopy, HostPointersWorkOnlyUnderKernelDs)
{
    static unsigned char static_source[16] = {1, 2,  3,  4,  5,  6,  7,  8,
                                              9, 10, 11, 12, 13, 14, 15, 16};
    std::vector<unsigned char> heap_target(16, 0);
    unsigned char stack_target[16] = {};

    // Under USER_DS a host pointer is taken as a user address, where nothing is mapped; one above
    // the user limit (every one on a 64-bit host) fails access_ok already.
    EXPECT_TRUE(segment_eq(get_fs(), USER_DS));
    // The static array is read as a user address here, and the heap vector is written as one
    // below.
    EXPECT_EQ(copy_from_user(stack_target, static_source, 16), 16UL);
    EXPECT_EQ(copy_to_user(heap_target.data(), static_source, 16), 16UL);
    if (reinterpret_cast<uintptr_t>(static_source) >= 0xC0000000u) {
        EXPECT_FALSE(access_ok(VERIFY_READ, static_source, 16));
    }

    // The old limit is saved so that each KERNEL_DS stretch is undone before the test goes on.
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    EXPECT_TRUE(access_ok(VERIFY_READ, static_source, 16));
    EXPECT_EQ(copy_from_user(stack_target, static_source, 16), 0UL);
    EXPECT_EQ(copy_to_user(heap_target.data(), stack_target, 16), 0UL);
    set_fs(old);
    EXPECT_EQ(memcmp(heap_target.data(), static_source, 16), 0);

    // The address limit is the task's own: another task keeps USER_DS.
    set_fs(KERNEL_DS);
    bool other_user_ds = false;
    {
        // The task_thread is destroyed at the end of this block, which joins its thread, so
        // other_user_ds is set before it is read.
        vzt_test::task_thread other([&] { other_user_ds = segment_eq(get_fs(), USER_DS); });
    }
    set_fs(old);
    EXPECT_TRUE(other_user_ds);
}

// On a 32-bit host a kernel buffer may have the very address of a user mapping: the address
// limit, not the value, says which one a copy means.
TEST_F(UserCopy, AKernelBufferAtAUserMappingsAddressIsTheKernelsUnderKernelDs)
{
    constexpr size_t n = 4096;
    std::vector<std::unique_ptr<user_buffer>> users;
    void *kernel = MAP_FAILED;
    // MAP_FIXED_NOREPLACE fails when the address is taken on the host. A result at another address
    // is undone and counted as failure. Earlier buffers stay allocated, so each try gets a
    // different user address; the search stops after 64.
    while (kernel == MAP_FAILED && users.size() < 64) {
        users.push_back(std::make_unique<user_buffer>(n));
        void *at = users.back()->ptr();
        kernel = mmap(at, n, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (kernel != MAP_FAILED && kernel != at) {
            munmap(kernel, n);
            kernel = MAP_FAILED;
        }
    }
    ASSERT_NE(kernel, MAP_FAILED) << "no user address was free in the host's address space";
    const user_buffer &user = *users.back();
    // Two different fill values show which of the two buffers a copy reached.
    memset(kernel, 0x11, n);
    memset(user.host(), 0x22, n);

    auto data = pattern(64);
    std::vector<unsigned char> got(64, 0);
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    EXPECT_EQ(copy_to_user(user.ptr(), data.data(), 64), 0UL);
    EXPECT_EQ(copy_from_user(got.data(), user.ptr(), 64), 0UL);
    set_fs(old);
    EXPECT_EQ(got, data);
    EXPECT_EQ(memcmp(kernel, data.data(), 64), 0) << "the kernel buffer was not written";
    EXPECT_EQ(user.host()[0], 0x22) << "the user mapping was written under KERNEL_DS";

    // The same value under USER_DS is the user mapping.
    std::vector<unsigned char> other(64, 0x44);
    EXPECT_EQ(copy_to_user(user.ptr(), other.data(), 64), 0UL);
    EXPECT_EQ(user.host()[0], 0x44);
    // The USER_DS write left the kernel buffer with the pattern from the KERNEL_DS copy.
    EXPECT_EQ(static_cast<unsigned char *>(kernel)[0], data[0]);
    munmap(kernel, n);
}

TEST_F(UserCopy, InjectedFaultsFailOneCopyWhole)
{
    user_buffer buf(16);
    auto data = pattern(16);
    memcpy(buf.host(), data.data(), 16);
    std::vector<unsigned char> got(16, 0xee);
    // Only the next copy fails. The call right after it succeeds, which shows the fault hit one
    // copy only.
    ksim::fail_next(ksim::fault_kind::copy_from_user);
    EXPECT_EQ(copy_from_user(got.data(), buf.ptr(), 16), 16UL);
    EXPECT_EQ(got, std::vector<unsigned char>(16, 0));
    EXPECT_EQ(copy_from_user(got.data(), buf.ptr(), 16), 0UL);
    EXPECT_EQ(got, data);

    ksim::fail_next(ksim::fault_kind::copy_to_user);
    std::vector<unsigned char> zeros(16, 0);
    EXPECT_EQ(copy_to_user(buf.ptr(), zeros.data(), 16), 16UL);
    EXPECT_EQ(memcmp(buf.host(), data.data(), 16), 0) << "a failed copy wrote";
    EXPECT_EQ(ksim::faults_hit(ksim::fault_kind::copy_to_user), 1);
}

TEST_F(UserCopy, CopiesMayBeMadeWhileHoldingTheBigKernelLock)
{
    user_buffer buf(8);
    unsigned char got[8];
    // Unlocked before TearDown, which expects lock_depth to be back at -1.
    lock_kernel();
    EXPECT_EQ(copy_from_user(got, buf.ptr(), 8), 0UL);
    unlock_kernel();
}
