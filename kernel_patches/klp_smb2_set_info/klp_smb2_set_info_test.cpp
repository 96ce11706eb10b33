// The SET_INFO front end against the smb2 stand-in: validation order, the
// BufferLength bounds (with and without a connection), dispatch and result
// mapping, and its rate-limited log lines.
#include "kernel_patches/env/kp_testing.h"
#include "kernel_patches/outside/smb2/smb2.h"

#include <gtest/gtest.h>

extern "C" int kp_patch_bind(void);
extern "C" void nas_klog_set_debug_func(const char *func);

namespace {

// Well below the ceiling used without a connection, so a length of 65537 tells the two bounds
// apart: refused with a connection, accepted without one.
constexpr u32 kMaxTransact = 65536;
constexpr u32 kCeilingWithoutConn = 8u * 1024 * 1024;

class SetInfo : public ::testing::Test {
public:
	void SetUp() override
	{
		kp::reset();
		ASSERT_EQ(kp_patch_bind(), 0);
		memset(g_smb2HandlerResult, 0, sizeof(g_smb2HandlerResult));
		memset(g_smb2HandlerStatus, 0, sizeof(g_smb2HandlerStatus));
		memset(g_smb2HandlerCalls, 0, sizeof(g_smb2HandlerCalls));
		// Warnings and errors pass this level, debug lines do not. With the rate limit level at
		// error, both passing kinds also go through their buckets.
		gLevel = NAS_LOG_INFO;
		gPrintMod = 0;
		gLogRateLimitSwitch = 1;
		gLogRateLimitLevel = NAS_LOG_ERROR;
		nas_klog_set_debug_func("");
		jiffies = 100000;

		inner = {};
		file = {};
		open = {};
		conn = {};
		sess = {};
		share = {};
		tree = {};
		ctx = {};
		// The lookup matches this id against the body, so the copy into the body below has to
		// follow it.
		open.fileId[0] = 0x42;
		open.file = &file;
		// A low nibble of 1 skips the handle check; tests that want the check use 0 or 0x10, whose
		// low nibble is 0.
		open.kind = 1;
		file.inner = &inner;
		g_smb2Opens[0] = &open;
		memcpy(body + SMB2_SET_INFO_FILEID_OFF, open.fileId, SMB2_FILEID_LEN);
		setRequest(1, 100);
		conn.maxTransactSize = kMaxTransact;
		ctx.req = body;
		ctx.rsp = rsp;
		ctx.conn = &conn;
		ctx.sess = &sess;
		ctx.tree = &tree;
		tree.share = &share;
		work.ctx = &ctx;
	}
	// The global table points into this fixture, which is destroyed after the test, so the entry
	// must not outlive it.
	void TearDown() override { g_smb2Opens[0] = nullptr; }

	void setRequest(u8 infoType, u32 bufferLength)
	{
		body[SMB2_SET_INFO_INFOTYPE_OFF] = infoType;
		// Copied as bytes, the same way the function reads it, so the field's offset needs no
		// alignment.
		memcpy(body + SMB2_SET_INFO_BUFLEN_OFF, &bufferLength, sizeof(bufferLength));
	}

	u8 body[SMB2_SET_INFO_REQ_LEN] = {};
	u8 rsp[8] = {};
	SMB2_FILE_INNER_S inner{};
	SMB2_FILE_S file{};
	SMB2_OPEN_S open{};
	SMB2_CONN_S conn{};
	SMB2_SESSION_S sess{};
	SMB2_SHARE_S share{};
	SMB2_TREE_S tree{};
	SMB2_REQ_CTX_S ctx{};
	SMB2_WORK_S work{};
};

struct LengthCase {
	bool withConn;
	u32 length;
	bool accepted;
};

TEST_F(SetInfo, BufferLengthIsBoundedWithAndWithoutConnection)
{
	const LengthCase cases[] = {
		{true, 0, false},
		{true, 1, true},
		{true, kMaxTransact, true},
		{true, kMaxTransact + 1, false},
		// Without a connection the length used to pass unchecked.
		{false, 0, false},
		{false, 1, true},
		{false, kMaxTransact + 1, true},
		{false, kCeilingWithoutConn, true},
		{false, kCeilingWithoutConn + 1, false},
		{false, 0xFFFFFFFFu, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "conn " << c.withConn << " length " << c.length);
		ctx.conn = c.withConn ? &conn : nullptr;
		// A refused row leaves STATUS_INVALID_PARAMETER behind, which would fail the status check
		// of an accepted row after it.
		ctx.status = 0;
		g_smb2HandlerCalls[1] = 0;
		setRequest(1, c.length);
		s32 rc = smb2_set_info_process(&work);
		if (c.accepted) {
			EXPECT_EQ(rc, NAS_OK);
			EXPECT_EQ(ctx.status, 0u);
			EXPECT_EQ(g_smb2HandlerCalls[1], 1u);
		} else {
			EXPECT_EQ(rc, NAS_ERROR);
			EXPECT_EQ(ctx.status, STATUS_INVALID_PARAMETER);
			EXPECT_EQ(g_smb2HandlerCalls[1], 0u);
			// The open is stored in the context before the length is checked, so a refusal still
			// leaves it there.
			EXPECT_EQ(ctx.open, &open);
		}
	}
}

TEST_F(SetInfo, OnlyInfoTypesOneToFourAreDispatched)
{
	// The type indexes the handler table, so 0, 5 and 6 must be turned away before the lookup; the
	// else branch confirms that no handler ran at all.
	for (u8 type = 0; type <= 6; ++type) {
		SCOPED_TRACE(static_cast<int>(type));
		memset(g_smb2HandlerCalls, 0, sizeof(g_smb2HandlerCalls));
		ctx.status = 0;
		setRequest(type, 100);
		s32 rc = smb2_set_info_process(&work);
		if (type >= 1 && type <= 4) {
			EXPECT_EQ(rc, NAS_OK);
			EXPECT_EQ(g_smb2HandlerCalls[type], 1u);
		} else {
			EXPECT_EQ(rc, NAS_ERROR);
			EXPECT_EQ(ctx.status, STATUS_INVALID_PARAMETER);
			for (u32 c : g_smb2HandlerCalls)
				EXPECT_EQ(c, 0u);
		}
	}
}

struct ResultCase {
	s32 handlerResult;
	u32 handlerStatus;
	s32 expectRc;
	u32 expectStatus;
};

TEST_F(SetInfo, HandlerResultsMapToStatus)
{
	// 0 and the pending code 7 are returned as they are, with no status. Other results become
	// NAS_ERROR and are mapped by magnitude, so -5 gives base + 5 and 22 gives base + 22.
	const ResultCase cases[] = {
		{0, 0, NAS_OK, 0},
		{7, 0, 7, 0},
		{-5, 0, NAS_ERROR, NT_STATUS_ERROR_BASE + 5},
		{22, 0, NAS_ERROR, NT_STATUS_ERROR_BASE + 22},
		// A handler that set its own status keeps it.
		{-5, STATUS_ACCESS_DENIED, NAS_ERROR, STATUS_ACCESS_DENIED},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.handlerResult);
		ctx.status = 0;
		g_smb2HandlerResult[2] = c.handlerResult;
		g_smb2HandlerStatus[2] = c.handlerStatus;
		setRequest(2, 100);
		EXPECT_EQ(smb2_set_info_process(&work), c.expectRc);
		EXPECT_EQ(ctx.status, c.expectStatus);
	}
}

TEST_F(SetInfo, MissingPiecesFailWithoutTouchingTheResponse)
{
	EXPECT_EQ(smb2_set_info_process(nullptr), NAS_ERROR);
	EXPECT_EQ(kp::logCount("Err: pReq is NULL, return NAS_ERROR."), 1);

	SMB2_WORK_S empty{};
	EXPECT_EQ(smb2_set_info_process(&empty), NAS_ERROR);
	EXPECT_EQ(kp::logCount("Err: request is NULL, return NAS_ERROR."), 1);

	// The body is checked before the open is looked up, so the context lines report the open as
	// NULL.
	ctx.req = nullptr;
	EXPECT_EQ(smb2_set_info_process(&work), NAS_ERROR);
	EXPECT_EQ(kp::logCount("req is NULL,ret:NAS_ERROR."), 1);
	EXPECT_EQ(kp::logCount("SMB2_WARN:Open is NULL."), 1);

	// The same line as for the body, so past its bucket's time.
	jiffies += 7500;
	ctx.req = body;
	ctx.rsp = nullptr;
	EXPECT_EQ(smb2_set_info_process(&work), NAS_ERROR);
	EXPECT_EQ(kp::logCount("res is NULL,ret:NAS_ERROR."), 1);
	// These early failures return NAS_ERROR without setting a status.
	EXPECT_EQ(ctx.status, 0u);
	EXPECT_EQ(g_smb2HandlerCalls[1], 0u);
}

TEST_F(SetInfo, FailedOpenLookupReturnsItsCode)
{
	// One byte away from the registered id 0x42, so the lookup fails. Its own code is returned
	// unchanged, and neither the open nor the status is written.
	body[SMB2_SET_INFO_FILEID_OFF] = 0x43;
	EXPECT_EQ(smb2_set_info_process(&work), SMB2_OPEN_NOT_FOUND);
	EXPECT_EQ(ctx.open, nullptr);
	EXPECT_EQ(ctx.status, 0u);
	EXPECT_EQ(kp::logCount("Err: NAS_OK != ret is FAILD,return ret."), 1);
}

TEST_F(SetInfo, RefusalsInOrderKeepTheOpen)
{
	struct Case {
		const char *what;
		void (*arrange)(SetInfo &);
		u32 status;
	};
	// Rows with two faults pin the order of the checks. Share type 3 with length 0 must give the
	// share's status, and a read-only mark with an invalid handle must give access denied. Type
	// 0x13 shows that only the low nibble counts.
	const Case cases[] = {
		{"share of type 3", [](SetInfo &t) { t.share.type = 0x13; }, STATUS_NOT_SUPPORTED},
		{"no file object", [](SetInfo &t) { t.open.file = nullptr; }, STATUS_NOT_SUPPORTED},
		// The share test comes before the length test.
		{"share 3, length 0", [](SetInfo &t) { t.share.type = 3; t.setRequest(1, 0); }, STATUS_NOT_SUPPORTED},
		{"read-only file", [](SetInfo &t) { t.inner.mark = SMB2_FILE_READONLY_MARK; }, STATUS_ACCESS_DENIED},
		{"invalid handle", [](SetInfo &t) { t.open.kind = 0x10; t.open.fh.valid = 0; }, STATUS_OBJECT_NAME_NOT_FOUND},
		{"read-only before handle",
		 [](SetInfo &t) { t.inner.mark = SMB2_FILE_READONLY_MARK; t.open.kind = 0; }, STATUS_ACCESS_DENIED},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Undoes what the previous row arranged; otherwise its fault would still be present and
		// could decide the result.
		SetUp();
		c.arrange(*this);
		EXPECT_EQ(smb2_set_info_process(&work), NAS_ERROR);
		EXPECT_EQ(ctx.status, c.status);
		EXPECT_EQ(ctx.open, &open);
		EXPECT_EQ(g_smb2HandlerCalls[1], 0u);
	}
}

TEST_F(SetInfo, ValidHandleOfCheckedKindIsDispatched)
{
	open.kind = 0;
	open.fh.valid = 1;
	EXPECT_EQ(smb2_set_info_process(&work), NAS_OK);
	EXPECT_EQ(g_smb2HandlerCalls[1], 1u);
}

TEST_F(SetInfo, RefusalLogsContextThenFailureLine)
{
	snprintf(conn.rip, sizeof(conn.rip), "10.0.0.1");
	snprintf(sess.uname, sizeof(sess.uname), "alice");
	snprintf(share.name, sizeof(share.name), "data");
	// A non-empty path selects the variant of the open's context line that prints it.
	snprintf(open.path, sizeof(open.path), "/a/b");
	inner.mark = SMB2_FILE_READONLY_MARK;
	EXPECT_EQ(smb2_set_info_process(&work), NAS_ERROR);
	const auto &log = kp::services().log;
	ASSERT_EQ(log.size(), 5u);
	EXPECT_NE(log[0].text.find("rip:10.0.0.1"), std::string::npos);
	EXPECT_NE(log[1].text.find("uname:alice"), std::string::npos);
	EXPECT_NE(log[2].text.find("shr:data"), std::string::npos);
	EXPECT_NE(log[3].text.find("path:/a/b"), std::string::npos);
	// The status is printed as a signed number: 0xC0000022 is 3221225506, and minus 2^32 that
	// gives -1073741790.
	EXPECT_NE(log[4].text.find("Result 0,err -1073741790,ret NAS_ERROR."), std::string::npos);
	EXPECT_NE(log[4].text.find("[NAS_PROTO]"), std::string::npos);
}

TEST_F(SetInfo, FailureLinesAreRateLimitedPerLine)
{
	// Turns on the console copy, which is printed on each failure even while the bucket holds the
	// log line back.
	gPrintMod = 1;
	setRequest(1, 0);
	EXPECT_EQ(smb2_set_info_process(&work), NAS_ERROR);
	EXPECT_EQ(kp::logCount("Size 65536,len 0."), 1);
	// Within the bucket's 7500 jiffies the next two are held back and counted.
	jiffies += 100;
	smb2_set_info_process(&work);
	smb2_set_info_process(&work);
	EXPECT_EQ(kp::logCount("Size 65536,len 0."), 1);
	// The third call prints this; the second printed 1 suppressed.
	EXPECT_EQ(kp::consoleCount("Size 65536,len 0., 2 suppressed."), 1);
	// Once the bucket is full again the line comes with the count of those held back.
	jiffies += 7500;
	smb2_set_info_process(&work);
	EXPECT_EQ(kp::logCount("(2 suppressed) Io:0, cmd:0, tenant_id:0, Size 65536,len 0."), 1);
	// Writing the log line set the held-back count to zero before the console copy was made, so
	// the first and the fourth call both print 0.
	EXPECT_EQ(kp::consoleCount("Size 65536,len 0., 0 suppressed."), 2);
}

TEST_F(SetInfo, FunctionDebugFlagWritesEveryLine)
{
	// The flag is tested before level and bucket, so all three failures are written although
	// jiffies stands still. It goes by function name, so the lines written inside log_context stay
	// limited.
	nas_klog_set_debug_func("smb2_set_info_process");
	setRequest(1, 0);
	for (int i = 0; i < 3; ++i)
		smb2_set_info_process(&work);
	EXPECT_EQ(kp::logCount("Size 65536,len 0."), 3);
	// The debug lines of a dispatch are written too.
	setRequest(1, 10);
	smb2_set_info_process(&work);
	EXPECT_EQ(kp::logCount("set info result: 0"), 1);
	EXPECT_EQ(kp::logCount("0, 0, NULL, 0"), 1);
}

TEST_F(SetInfo, DebugLinesStayBelowTheLevel)
{
	EXPECT_EQ(smb2_set_info_process(&work), NAS_OK);
	EXPECT_EQ(kp::logCount("set info result"), 0);
	// The level is tested before the bucket, so the unwritten debug lines of the first call used
	// up nothing and these are not held back.
	gLevel = NAS_LOG_DEBUG;
	struct nas_entry entry = {9, "file.txt"};
	open.fh.entry = &entry;
	open.did = 5;
	EXPECT_EQ(smb2_set_info_process(&work), NAS_OK);
	EXPECT_EQ(kp::logCount("5, 0, file.txt, 9"), 1);
}

}  // namespace
