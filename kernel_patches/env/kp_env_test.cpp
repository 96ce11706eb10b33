// The shared pieces every patch relies on: number conversion of configuration
// values, bounds-checked memory calls and the per-line token buckets.
#include "kernel_patches/env/kp_ratelimit.h"
#include "kernel_patches/env/kp_testing.h"
#include "kernel_patches/outside/kservices/kservices_text.h"

#include <gtest/gtest.h>

namespace {

TEST(KernelServices, StrToU64TakesDecimalAndHexOnly)
{
	const struct {
		const char *text;
		u64 value;
	} cases[] = {
		{"0", 0},
		{"23000", 23000},
		{"0x1F", 31},
		{"0XfF", 255},
		{"18446744073709551614", 18446744073709551614ULL},
		// Everything else converts to all ones, which callers treat as failure.
		{"", ~0ULL},
		{"abc", ~0ULL},
		{"12a", ~0ULL},
		{"0x", ~0ULL},
		{"-1", ~0ULL},
		{" 1", ~0ULL},
		{"18446744073709551616", ~0ULL},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		EXPECT_EQ(ZULT_StrToU64(c.text), c.value);
	}
	EXPECT_EQ(ZULT_StrToU64(nullptr), ~0ULL);
	EXPECT_EQ(ZULT_StrToS64("-12"), -12);
	EXPECT_EQ(ZULT_IsUnsignedNumbericStr("123"), 0);
	EXPECT_NE(ZULT_IsUnsignedNumbericStr("12x"), 0);
	EXPECT_NE(ZULT_IsUnsignedNumbericStr(""), 0);
}

TEST(KernelServices, MemoryCallsNeverWritePastTheDestination)
{
	char buf[8] = {1, 1, 1, 1, 1, 1, 1, 1};
	char guard = 9;
	EXPECT_NE(memcpy_s(buf, 4, "abcdefgh", 8), 0);
	EXPECT_EQ(buf[0], 1);
	EXPECT_EQ(memcpy_s(buf, 8, "abcdefgh", 8), 0);
	EXPECT_EQ(buf[7], 'h');
	EXPECT_NE(memset_s(buf, 4, 0, 8), 0);
	EXPECT_EQ(buf[3], 0);
	EXPECT_EQ(buf[4], 'e');
	EXPECT_EQ(guard, 9);
	u8 bits[2] = {};
	set_bit_s(9, bits, 16);
	set_bit_s(16, bits, 16);  // past the map: ignored
	EXPECT_EQ(bits[1], 2);
	clear_bit_s(9, bits, 16);
	EXPECT_EQ(bits[1], 0);
}

TEST(TokenBucket, FullAtFirstThenRefillsOneTokenAJiffy)
{
	kp::reset();
	jiffies = 1000;
	kp_bucket b{};
	// A line empties it: one line per capacity of jiffies.
	EXPECT_TRUE(kp_bucket_take(&b, 5000, 5000));
	jiffies += 4999;
	EXPECT_FALSE(kp_bucket_take(&b, 5000, 5000));
	EXPECT_EQ(b.missed, 1u);
	jiffies += 1;
	EXPECT_TRUE(kp_bucket_take(&b, 5000, 5000));
}

TEST(TokenBucket, SpendsItsCostUpToTheCapacity)
{
	kp::reset();
	jiffies = 7;
	kp_bucket b{};
	// 450000 jiffies at 15000 a line: 30 lines at once, then one per 15000.
	int passed = 0;
	for (int i = 0; i < 40; ++i)
		passed += kp_bucket_take(&b, 450000, 15000);
	EXPECT_EQ(passed, 30);
	EXPECT_EQ(b.missed, 10u);
	jiffies += 1000000;  // never more than the capacity
	passed = 0;
	for (int i = 0; i < 40; ++i)
		passed += kp_bucket_take(&b, 450000, 15000);
	EXPECT_EQ(passed, 30);
}

TEST(TokenBucket, ResetStartsEveryBucketFull)
{
	kp::reset();
	kp_bucket b{};
	EXPECT_TRUE(kp_bucket_take(&b, 100, 100));
	EXPECT_FALSE(kp_bucket_take(&b, 100, 100));
	kp::reset();
	EXPECT_TRUE(kp_bucket_take(&b, 100, 100));
	EXPECT_EQ(b.missed, 0u);
}

}  // namespace

namespace {

int g_fired;
void onTimer(void *data)
{
	g_fired += *static_cast<int *>(data);
}

TEST(KernelServices, TimersKeepTheirHandlerAndCycle)
{
	kp::reset();
	int step = 2;
	ZULT_TIMER_S t{};
	ZULT_DbgInitTimer(&t, 210000, &step, onTimer, "test", 1);
	ZULT_DbgAddTimer(&t, "test", 2);
	EXPECT_EQ(t.armed, 1u);
	EXPECT_EQ(t.periodMs, 210000u);
	t.handler(t.data);
	EXPECT_EQ(g_fired, 2);

	EXPECT_NE(IOD_ModifyTimer(200, 1, 0, onTimer, nullptr), 0);  // no cycle
	EXPECT_EQ(IOD_ModifyTimer(200, 1, 50, onTimer, &step), 0);
	EXPECT_EQ(IOD_ModifyTimer(200, 1, 80, onTimer, &step), 0);
	ASSERT_EQ(kp::services().iodTimers.size(), 1u);
	EXPECT_EQ((kp::services().iodTimers[{200, 1}].cycleMs), 80u);
	IOD_DeleteTimer(200, 1);
	EXPECT_TRUE(kp::services().iodTimers.empty());
}

}  // namespace
