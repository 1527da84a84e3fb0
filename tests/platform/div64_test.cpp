// do_div: the 64-bit quotient left in place and the 32-bit remainder returned, for values whose
// high word is zero, below the base, a multiple of it, or all ones (in an i386 build the
// division is done in 32-bit steps).
#include <cstdint>

#include <gtest/gtest.h>

#include <linux/kernel.h>

namespace
{

struct div_case {
    u64 n;
    u32 base;
};

} // namespace

TEST(DoDiv, LeavesTheQuotientAndReturnsTheRemainder)
{
    const div_case cases[] = {
        {0, 1},
        {12345, 65536},
        {(3ull << 32) + 17, 5},          // high word below the base
        {(7ull << 32) | 5, 7},           // high word a multiple of the base
        {(2ull << 32) | 0xFFFFFFFFu, 3}, // the low word's quotient carries the remainder above it
        {0x123456789ABCDEF0ull, 512},
        {UINT64_MAX, 1},
        {UINT64_MAX, 65536},
        {UINT64_MAX, 0xFFFFFFFFu},
        {(1ull << 40) * 1000 + 999, 128}, // a sector of a 500 TiB disk, by a chunk's sectors
        {0xFFFFFFFEull, 0xFFFFFFFFu},
    };
    for (const div_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " / " << c.base);
        u64 n = c.n;
        u32 rem = do_div(n, c.base);
        EXPECT_EQ(n, c.n / c.base);
        EXPECT_EQ(rem, c.n % c.base);
    }
}

TEST(DoDiv, TakesAnySixtyFourBitLvalueAndEvaluatesTheBaseOnce)
{
    sector_t sector = 1000000007;
    unsigned long long bytes = 1ull << 33;
    u32 base = 8;
    int evaluated = 0;
    EXPECT_EQ(do_div(sector, (++evaluated, base)), 1000000007u % 8);
    EXPECT_EQ(sector, 1000000007u / 8);
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(do_div(bytes, 65536u), 0u);
    EXPECT_EQ(bytes, 1ull << 17);
}
