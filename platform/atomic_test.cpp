// Atomic counters: edge values and concurrent use.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/atomic.h"

namespace {

// Negative operands must reach the 64-bit word as negative numbers: -5 - 10 gives -15, and
// subtracting -20 gives 5.
TEST(Atomic, OperandsAreSignExtended)
{
    atomic_t v;
    atomic_set(&v, -5);
    EXPECT_EQ(atomic_read(&v), -5);
    atomic_add(-10, &v);
    EXPECT_EQ(atomic_read(&v), -15);
    atomic_sub(-20, &v);
    EXPECT_EQ(atomic_read(&v), 5);
    EXPECT_EQ(atomic_add_return(0x7FFFFFFF, &v), 0x7FFFFFFFLL + 5);
    // Subtracting the smallest s32 adds 0x80000000, giving 0x100000004, which no longer fits in 32
    // bits.
    EXPECT_EQ(atomic_sub_return(-0x7FFFFFFF - 1, &v), 0x7FFFFFFFLL + 5 + 0x80000000LL);
}

TEST(Atomic, ReturnsAndTests)
{
    atomic_t v;
    atomic_set(&v, 1);
    EXPECT_EQ(atomic_dec_and_test(&v), 1);
    EXPECT_EQ(atomic_read(&v), 0);
    EXPECT_EQ(atomic_dec_and_test(&v), 0);
    EXPECT_EQ(atomic_read(&v), -1);
    // The counter climbs from -1 to 0 here, so this step reports 1 and the next, reaching 1,
    // reports 0.
    EXPECT_EQ(atomic_inc_and_test(&v), 1);
    EXPECT_EQ(atomic_inc_and_test(&v), 0);
    atomic_set(&v, 7);
    EXPECT_EQ(atomic_sub_and_test(7, &v), 1);
    EXPECT_EQ(atomic_sub_and_test(1, &v), 0);
    EXPECT_EQ(atomic_read(&v), -1);
    atomic_inc(&v);
    atomic_inc(&v);
    atomic_dec(&v);
    EXPECT_EQ(atomic_read(&v), 0);
    EXPECT_EQ(atomic_dec_return(&v), -1);
    EXPECT_EQ(atomic_inc_return(&v), 0);
}

TEST(Atomic, IncReturnIsTruncatedTo32Bits)
{
    atomic_t v;
    // Written directly because atomic_set takes only an s32 and could not store this value.
    v.counter = 0xFFFFFFFFLL;
    EXPECT_EQ(atomic_inc_return(&v), 0);
    EXPECT_EQ(atomic_read(&v), 0x100000000LL);
    EXPECT_EQ(atomic_dec_return(&v), -1);  // 0xFFFFFFFF as 32 bits
    EXPECT_EQ(atomic_read(&v), 0xFFFFFFFFLL);
    // The 64-bit word is not 0, so the tests say so even when the low half is.
    v.counter = 0xFFFFFFFFLL;
    EXPECT_EQ(atomic_inc_and_test(&v), 0);
    // A counter above 32 bits is read whole.
    v.counter = 0x123456789LL;
    EXPECT_EQ(atomic_read(&v), 0x123456789LL);
    EXPECT_EQ(atomic_add_return(1, &v), 0x12345678ALL);
}

TEST(Atomic, ConcurrentUpdatesAreNotLost)
{
    atomic_t v;
    atomic_set(&v, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value since the loop changes it while threads run; v is shared by
        // reference on purpose.
        threads.emplace_back([&v, t] {
            for (int i = 0; i < 20000; ++i) {
                if (t % 2 == 0) {
                    atomic_inc(&v);
                } else {
                    atomic_add(3, &v);
                }
            }
        });
    }
    for (auto &th : threads) {
        // Joining first makes all updates visible to the relaxed read below.
        th.join();
    }
    // Two threads add 1 and two add 3, 20000 times each: 40000 + 120000 = 160000.
    EXPECT_EQ(atomic_read(&v), 2 * 20000 + 2 * 20000 * 3);
}

}  // namespace
