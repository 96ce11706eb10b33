// The user-mapping upcalls: the message as user space reads it, addresses as
// text (0.0.0.0 refused), failures that send nothing, and the NAS log limits.
#include "kernel_patches/env/kp_testing.h"
#include "kernel_patches/outside/nas/nas.h"
#include "kernel_patches/outside/nas_acl/nas_acl.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

extern "C" {
// Has to return 0 before a test calls the patched functions, as they reach the nas_acl symbols
// through the bindings.
int kp_patch_bind(void);
void nas_klog_set_debug_func(const char *func);
}

namespace {

u32 be32(const u8 *p)
{
	// The casts come before the shifts so that a top byte of 0x80 or more is not shifted into the
	// sign bit of an int.
	return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}

// The address text of the last message.
std::string sentIp()
{
	// Opcode, tenant and id take 12 bytes, then comes the length of the string at 12 and its
	// characters from 16 on.
	const u8 *m = g_nasAclUpcall.msg;
	return std::string(reinterpret_cast<const char *>(m + 16), be32(m + 12));
}

// The fixture puts all the shared state the upcalls read or write back to a known point: log
// levels, rate limiting, the failing allocation, the clock and the recorded upcall. Tests then
// call an entry point and look at what was recorded. A test that needs another setting changes the
// global itself and relies on the next SetUp to undo it.
class NasAclUsermap : public ::testing::Test {
public:
	void SetUp() override
	{
		kp::reset();
		kservicesCtxReset();
		ASSERT_EQ(kp_patch_bind(), 0);
		g_nasAclUpcall = nas_acl_upcall{};
		g_nasAclUpcallResult = 0;
		gLevel = NAS_LOG_INFO;
		gDebugLevel = NAS_LOG_DEBUG;
		// Rate limiting is off by default, so counts of log lines in the other tests are exact.
		gLogRateLimitSwitch = 0;
		gLogRateLimitLevel = NAS_LOG_ERROR;
		nas_klog_set_debug_func("");
		g_nasMemFailAt = 0;
		// A fixed clock makes the time item of the message predictable.
		g_kservicesCtx.now = kp_timeval{1700000000, 123456};
	}

	// Each stream that was created must also have been destroyed, on the failure paths too.
	void TearDown() override { EXPECT_EQ(g_nasAclStreamsLive, 0); }

	static nas_usermap_node_t v4(u32 tenant, u32 uid, std::array<u8, 4> a)
	{
		nas_usermap_node_t n{};
		n.tenantid = tenant;
		n.uid = uid;
		n.ip.family = NAS_AF_INET;
		// Only the first four address bytes are filled, the ones the IPv4 form reads; the rest
		// stay zero.
		memcpy(n.ip.addr, a.data(), 4);
		return n;
	}
};

TEST_F(NasAclUsermap, NodeQueryMessage)
{
	auto node = v4(0, 1000, {10, 0, 0, 1});
	// A value that none of the function's own paths return, so seeing it proves that the upcall's
	// result is passed through.
	g_nasAclUpcallResult = 7;
	EXPECT_EQ(usermap_node_get_from_userspace_async(&node), 7) << "the upcall's result";
	ASSERT_EQ(g_nasAclUpcall.calls, 1u);
	EXPECT_EQ(g_nasAclUpcall.type, 13u);
	// Three numbers (12), the string length (4), eight characters without padding (8) and the time
	// (8).
	EXPECT_EQ(g_nasAclUpcall.len, 32u);
	const u8 *m = g_nasAclUpcall.msg;
	EXPECT_EQ(be32(m), 1u);
	EXPECT_EQ(be32(m + 4), 0u);
	EXPECT_EQ(be32(m + 8), 1000u);
	EXPECT_EQ(be32(m + 12), 8u);
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(m + 16), 8), "10.0.0.1");
	// The time goes out as one big-endian 64-bit number, so the high half is at 24 and the low
	// half at 28.
	const u64 begin = 1700000000ULL * 1000000 + 123456;
	EXPECT_EQ(be32(m + 24), static_cast<u32>(begin >> 32));
	EXPECT_EQ(be32(m + 28), static_cast<u32>(begin));
	EXPECT_EQ(g_nasAclUpcall.cb, &usermap_node_get_from_userspace_async_callback);
	EXPECT_EQ(g_nasAclUpcall.context, &node);
	EXPECT_EQ(kp::logCount("[NAS_ACL] Get usermap, uid:1000, ip:10.0.0.1, family:2 cookie:"), 1);
}

// Either text or line is used: a refused address is checked by its log line, an accepted one by
// the text that was sent.
struct AddrCase {
	const char *what;
	u16 family;
	std::array<u8, 16> addr;
	const char *text;  // nullptr: refused with -22
	const char *line;
};

TEST_F(NasAclUsermap, NodeAddressesAsText)
{
	const AddrCase cases[] = {
		{"IPv4 0.0.0.0 is refused", NAS_AF_INET, {}, nullptr, "[NAS_ACL] get uid from userspace, ip invalid."},
		{"family 0 is refused", 0, {}, nullptr, "[NAS_ACL] Client ip invalid."},
		{"IPv4", NAS_AF_INET, {192, 168, 1, 254}, "192.168.1.254", nullptr},
		{"all-zero IPv6 is ::", NAS_AF_INET6, {}, "::", nullptr},
		{"IPv6 loopback", NAS_AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1", nullptr},
		{"documentation prefix", NAS_AF_INET6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
		 "2001:db8::1", nullptr},
		{"the longer zero run is compressed", NAS_AF_INET6,
		 {0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:0:0:1::1", nullptr},
		{"the first of equal runs", NAS_AF_INET6, {0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1},
		 "2001::1:1:0:0:1", nullptr},
		{"a single zero group stays", NAS_AF_INET6,
		 {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:1:1:1:1", nullptr},
		{"IPv4-mapped", NAS_AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, "::ffff:10.0.0.1",
		 nullptr},
		{"ISATAP", NAS_AF_INET6, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x5e, 0xfe, 192, 0, 2, 1},
		 "fe80::5efe:192.0.2.1", nullptr},
		{"IPv4-mapped 0.0.0.0 is not the refused text", NAS_AF_INET6,
		 {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}, "::ffff:0.0.0.0", nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Log and call count are cleared for each row, so the expected counts of one and zero
		// refer to that row alone.
		kp::services().log.clear();
		g_nasAclUpcall.calls = 0;
		nas_usermap_node_t node{};
		node.uid = 5;
		node.ip.family = c.family;
		// All 16 bytes are copied for the IPv4 rows as well; the formatter reads only the first
		// four of them.
		memcpy(node.ip.addr, c.addr.data(), 16);
		int rc = usermap_node_get_from_userspace_async(&node);
		if (c.text == nullptr) {
			EXPECT_EQ(rc, -22);
			EXPECT_EQ(g_nasAclUpcall.calls, 0u);
			EXPECT_EQ(kp::logCount(c.line), 1);
		} else {
			EXPECT_EQ(rc, 0);
			EXPECT_EQ(g_nasAclUpcall.calls, 1u);
			EXPECT_EQ(sentIp(), c.text);
		}
	}
}

TEST_F(NasAclUsermap, NoNode)
{
	EXPECT_EQ(usermap_node_get_from_userspace_async(nullptr), -22);
	EXPECT_EQ(kp::logCount("[NAS_PROTO] Err: node is NULL, return -EINVAL."), 1);
}

TEST_F(NasAclUsermap, ForwardQuery)
{
	char ip[] = "10.1.2.3";
	// Positional: the id is 77, the kind 1 and the tenant 4, as the message checks below show.
	nas_usermap_cookie_t cookie{77, 1, 4, ip};
	EXPECT_EQ(usermap_forward_get_by_id_from_userspace(&cookie), 0);
	const u8 *m = g_nasAclUpcall.msg;
	EXPECT_EQ(be32(m), 1u) << "non-zero kind: by user id";
	EXPECT_EQ(be32(m + 4), 4u);
	EXPECT_EQ(be32(m + 8), 77u);
	EXPECT_EQ(sentIp(), "10.1.2.3");
	EXPECT_EQ(g_nasAclUpcall.len, 32u);
	EXPECT_EQ(g_nasAclUpcall.cb, &usermap_forward_get_by_id_from_userspace_cb);
	EXPECT_EQ(g_nasAclUpcall.context, &cookie);
	EXPECT_EQ(kp::logCount("NAS_ACL_forward:Get maped uid by id, tenant_id:4, id:77, ip:10.1.2.3."), 1);

	cookie.kind = 0;
	// The trailing blank makes the text differ from the refused one, which shows that the
	// comparison is exact and that the text is sent untrimmed.
	char padded[] = "0.0.0.0 ";  // not the refused text
	cookie.clientIp = padded;
	EXPECT_EQ(usermap_forward_get_by_id_from_userspace(&cookie), 0);
	// m still points into the recorded upcall, so it now reads the second message.
	EXPECT_EQ(be32(m), 2u) << "kind 0: the second operation";
	EXPECT_EQ(sentIp(), "0.0.0.0 ");
	EXPECT_EQ(g_nasAclUpcall.len, 32u) << "8 characters need no padding";
	EXPECT_STREQ(cookie.clientIp, "0.0.0.0 ") << "the cookie keeps its text";
}

TEST_F(NasAclUsermap, ForwardRefusals)
{
	// The three refusals run from the last check in the function to the first, each with its own
	// log line, and the call count at the end covers them all.
	char zero[] = "0.0.0.0";
	nas_usermap_cookie_t cookie{1, 1, 1, zero};
	EXPECT_EQ(usermap_forward_get_by_id_from_userspace(&cookie), -22);
	EXPECT_EQ(kp::logCount("[NAS_ACL] NAS_ACL_forward:get usid from userspace, ip invalid."), 1);
	cookie.clientIp = nullptr;
	EXPECT_EQ(usermap_forward_get_by_id_from_userspace(&cookie), -22);
	EXPECT_EQ(kp::logCount("[NAS_PROTO] Err: cookie->clientIp is NULL, return -EINVAL."), 1);
	EXPECT_EQ(usermap_forward_get_by_id_from_userspace(nullptr), -22);
	EXPECT_EQ(kp::logCount("[NAS_PROTO] Err: cookie is NULL, return -EINVAL."), 1);
	EXPECT_EQ(g_nasAclUpcall.calls, 0u);
}

TEST_F(NasAclUsermap, ItemThatDoesNotEncodeSendsNothing)
{
	// The three numbers before the string encode without trouble, so this also shows that a partly
	// built message is not sent.
	std::string longIp(49, '1');  // above INET6_ADDRSTRLEN
	nas_usermap_cookie_t cookie{1, 1, 1, longIp.data()};
	EXPECT_EQ(usermap_forward_get_by_id_from_userspace(&cookie), 1);
	EXPECT_EQ(g_nasAclUpcall.calls, 0u);
	EXPECT_EQ(kp::logCount("[NAS_PROTO] Err: !(xdr_string(&SndXdr, (char**)&cookie->clientIp, INET6_ADDRSTRLEN)) "
			       "is FAILD,goto done."),
		  1);
	std::string longest(48, '2');  // exactly the most: 4 + 48 bytes fit
	cookie.clientIp = longest.data();
	EXPECT_EQ(usermap_forward_get_by_id_from_userspace(&cookie), 0);
	// 72 bytes, the largest message this query can produce.
	EXPECT_EQ(g_nasAclUpcall.len, 12u + 4 + 48 + 8);
}

TEST_F(NasAclUsermap, RateLimitedLinesCountWhatWasHeldBack)
{
	// SetUp left the limited level at error, and a warning lies below that, so the refusal line is
	// limited.
	gLogRateLimitSwitch = 1;
	auto node = v4(0, 1, {0, 0, 0, 0});
	for (int i = 0; i < 3; ++i)
		EXPECT_EQ(usermap_node_get_from_userspace_async(&node), -22);
	EXPECT_EQ(kp::logCount("get uid from userspace, ip invalid."), 1);
	// Exactly the cost of one line, so the bucket is full again.
	jiffies += 7500;
	usermap_node_get_from_userspace_async(&node);
	EXPECT_EQ(kp::logCount("(2 suppressed) get uid from userspace, ip invalid."), 1);

	// Above the limited levels nothing is held back.
	gLogRateLimitLevel = NAS_LOG_DEBUG;
	// Warnings now lie above the limited level. Two lines were written before and three more
	// follow, which makes five.
	for (int i = 0; i < 3; ++i)
		usermap_node_get_from_userspace_async(&node);
	EXPECT_EQ(kp::logCount("get uid from userspace, ip invalid."), 5);
}

TEST_F(NasAclUsermap, LevelsAndTheFunctionsDebugFlag)
{
	// The refused address ends the call before its debug line, so only the warning is in play for
	// the first two calls.
	auto node = v4(0, 1, {0, 0, 0, 0});
	gLevel = NAS_LOG_ERROR;
	usermap_node_get_from_userspace_async(&node);
	EXPECT_EQ(kp::logCount("ip invalid."), 0) << "a warning below the level";
	// The flag names the function and overrides the level, so the same warning that was dropped
	// before is written now.
	nas_klog_set_debug_func("usermap_node_get_from_userspace_async");
	usermap_node_get_from_userspace_async(&node);
	EXPECT_EQ(kp::logCount("ip invalid."), 1);
	// An accepted address is needed here, because the debug line comes after the refusal check.
	gDebugLevel = NAS_LOG_INFO;
	nas_klog_set_debug_func("");
	auto ok = v4(0, 1, {10, 0, 0, 1});
	usermap_node_get_from_userspace_async(&ok);
	EXPECT_EQ(kp::logCount("Get usermap"), 0) << "debug lines follow gDebugLevel";
}

TEST_F(NasAclUsermap, BufferThatCannotBeHadSendsNothing)
{
	// What was had before the failure is freed again: the sanitizer sees a
	// leak otherwise.
	const struct {
		// failAt is the number of the allocation that fails. The node query takes the address text
		// first and the message second; the forward query takes only the message.
		const char *what;
		bool forward;
		u32 failAt;
		const char *line;
	} cases[] = {
		{"node query, address text", false, 1, "[NAS_ACL] Acl: alloc buf failed."},
		{"node query, message", false, 2, "[NAS_ACL] Acl: alloc buf failed."},
		{"forward query, message", true, 1, "[NAS_ACL] NAS_ACL_forward:Acl: alloc buf failed."},
	};
	auto node = v4(0, 1, {10, 0, 0, 1});
	char ip[] = "10.0.0.2";
	nas_usermap_cookie_t cookie{1, 1, 1, ip};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		kp::services().log.clear();
		// Set again for each row, so the count of allocations starts over with the call that
		// follows.
		g_nasMemFailAt = c.failAt;
		int rc = c.forward ? usermap_forward_get_by_id_from_userspace(&cookie)
				   : usermap_node_get_from_userspace_async(&node);
		EXPECT_EQ(rc, -12);
		EXPECT_EQ(kp::logCount(c.line), 1);
		EXPECT_EQ(g_nasAclUpcall.calls, 0u);
	}
}

}  // namespace
