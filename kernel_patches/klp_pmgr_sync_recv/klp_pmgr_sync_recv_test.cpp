// The pool manager's receivers of peer status: length, pool and disk checks
// before any change, refusals answered and the sender reported for healing,
// and what each receiver applies.
#include "kernel_patches/env/kp_testing.h"
#include "kernel_patches/outside/pmgr/pmgr.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

extern "C" {
int kp_patch_bind(void);
typedef s32 (*pmgr_heal_fn)(u32 type, u16 nodeId, u32 pid);
// Holds the heal function once it has been found, so later reports skip the lookup by name. SetUp
// nulls it; otherwise a pointer found by one test would hide a missing method in the next.
extern pmgr_heal_fn g_SysCtrlPmgrIntf;
void handlePoolHealWithPid(u32 type, u16 nodeId, u32 pid);
}

namespace {

struct Heal {
	u32 type;
	u16 node;
	u32 pid;
};
std::vector<Heal> g_heals;
// It is registered through a void pointer, so the compiler does not check its signature; it must
// stay the same as pmgr_heal_fn.
s32 heal(u32 type, u16 node, u32 pid)
{
	g_heals.push_back({type, node, pid});
	return 0;
}

std::vector<std::pair<u32, u32>> g_diskFaults, g_tierChanges;
void diskFault(u32 pool, u32 disk) { g_diskFaults.push_back({pool, disk}); }
void tierChanged(u32 pool, u32 tier, void *) { g_tierChanges.push_back({pool, tier}); }

// A message as received: the header, then the payload (pool id first).
class Msg {
public:
	// The buffer holds 8-byte words: the byte count is rounded up and one spare word added, all
	// zero. The extra argument sets only payloadLen, so a test may write a record past the stated
	// payload and still stay inside the buffer.
	explicit Msg(u32 poolId, u32 extra, u16 node = 3)
	{
		// Room for a disk record whatever the payload length says.
		words.assign((sizeof(PMGR_MSG_S) + 4 + extra + PMGR_DISK_RECORD_LEN + 7) / 8 + 1, 0);
		head()->payloadOffset = sizeof(PMGR_MSG_S);
		head()->payloadLen = 4 + extra;
		head()->nodeId = node;
		put32(0, poolId);
	}
	PMGR_MSG_S *head() { return reinterpret_cast<PMGR_MSG_S *>(words.data()); }
	u8 *payload() { return reinterpret_cast<u8 *>(words.data()) + sizeof(PMGR_MSG_S); }
	// The copy goes byte by byte through memcpy, so an offset needs no alignment; values are
	// stored in host byte order.
	void put32(u32 at, u32 v) { memcpy(payload() + at, &v, 4); }
	void put16(u32 at, u16 v) { memcpy(payload() + at, &v, 2); }
	// A 56-byte disk record at the payload offset at.
	void record(u32 at, u32 disk, u16 dg, u8 state, u32 pool)
	{
		put32(at, disk);
		put16(at + 4, dg);
		payload()[at + 8] = state;
		put32(at + 12, pool);
		// Three different marker bytes, so that a receiver copying from the wrong offset shows up:
		// the tests expect 0x16 in f16 and 0x18 in f18.
		payload()[at + 16] = 0x16;
		payload()[at + 17] = 0x17;
		payload()[at + 18] = 0x18;
	}

private:
	// Sized once in the constructor and not resized afterwards, so pointers from head() and
	// payload() stay valid as long as the Msg lives.
	std::vector<u64> words;
};

class PmgrSyncRecv : public ::testing::Test {
public:
	void SetUp() override
	{
		kp::reset();
		ASSERT_EQ(kp_patch_bind(), 0);
		pmgr_standin_init();
		g_SysCtrlPmgrIntf = nullptr;
		g_heals.clear();
		g_diskFaults.clear();
		g_tierChanges.clear();
		g_poolCkgSvcOpPri = {diskFault, tierChanged};
		kp::services().methods[{"SysCtrlIntf", "handleHealWithPid"}] = reinterpret_cast<void *>(heal);
	}
	void TearDown() override { g_poolCkgSvcOpPri = {}; }

	PMGR_DISK_INFO_S &disk(u32 id) { return g_pmgrStandin.disks[id % PMGR_STANDIN_DISKS]; }
	PMGR_POOL_OBJ_S &pool(u32 id) { return g_pmgrStandin.pools[id % PMGR_STANDIN_POOLS]; }
};

struct Receiver {
	const char *name;
	void (*fn)(PMGR_MSG_S *msg);
	// Also the length the short-payload test cuts by one byte, so for a receiver that needs a
	// fixed length it must be exactly that length.
	u32 extra;    // payload bytes after the pool id
	u32 rspType;  // 0: the receiver does not answer
};
const Receiver kReceivers[] = {
	{"nospace", recvSyncReconNospaceHandle, 4, 0},
	{"local status", recvSyncPmgrLocalStatus, PMGR_DISK_RECORD_LEN, 0},
	{"disk info", recvSyncPmgrPrivDiskInfo, PMGR_DISK_RECORD_LEN, PMGR_RSP_DISK_INFO},
	{"dg info", recvSyncPmgrPrivDgInfo, PMGR_DG_BLOCK_LEN, PMGR_RSP_DG_INFO},
	{"running status", recvSyncPoolRunningStatus, PMGR_RUNNING_STATUS_LEN, 0},
	{"online", recvSyncPoolOnlineStatus, 1, 0},
	{"dg to disk", recvSyncPoolDgToDiskFlag, 1, 0},
	{"load meta", recvSyncPoolLoadMetaFlag, 1, 0},
};

// Everything a receiver may change, as one comparable snapshot.
std::vector<u8> state()
{
	// Raw bytes are taken from poolId and diskId onwards, so members placed before them are not
	// compared. Replies and heal reports are left out as well: a refusal may send both and still
	// match its earlier snapshot.
	std::vector<u8> s;
	auto add = [&](const void *p, size_t n) { s.insert(s.end(), (const u8 *)p, (const u8 *)p + n); };
	for (auto &p : g_pmgrStandin.pools) {
		add(&p.poolId, sizeof(p) - offsetof(PMGR_POOL_OBJ_S, poolId));
	}
	for (auto &d : g_pmgrStandin.disks)
		add(&d.diskId, sizeof(d) - offsetof(PMGR_DISK_INFO_S, diskId));
	add(&g_pmgrStandin.calls, sizeof(g_pmgrStandin.calls));
	return s;
}

TEST_F(PmgrSyncRecv, APoolIdAtTheLimitIsRefusedByEveryReceiver)
{
	for (const auto &r : kReceivers) {
		SCOPED_TRACE(r.name);
		SetUp();
		Msg m(64, r.extra);
		// The disk id 5 and the record's matching pool id leave the pool id limit as the one thing
		// to refuse. For receivers with a one-byte flag the record runs past payloadLen into the
		// reserved room.
		m.record(4, 5, 0, 3, 64);
		const auto before = state();
		r.fn(m.head());
		EXPECT_EQ(state(), before);
		EXPECT_EQ(kp::logCount("The pool id(64) is greater than the limit(64)."), 1);
		// Fatal on purpose: the next lines index g_heals[0], which must not be read when nothing
		// was reported.
		ASSERT_EQ(g_heals.size(), 1u);
		EXPECT_EQ(g_heals[0].type, 1u);
		EXPECT_EQ(g_heals[0].node, 3);
		EXPECT_EQ(g_heals[0].pid, 227u);
		EXPECT_EQ(g_pmgrStandin.rsps, r.rspType ? 1u : 0u);
		if (r.rspType) {
			EXPECT_EQ(g_pmgrStandin.lastRspType, r.rspType);
			EXPECT_EQ(g_pmgrStandin.lastRspResult, -1);
		}
	}
}

TEST_F(PmgrSyncRecv, AShortPayloadOrAnOffsetInsideTheHeaderIsRefusedBeforeAnyCopy)
{
	// Each receiver's payload one byte short, an empty payload (the disk-info
	// count would underflow) and a payload offset pointing into the header.
	for (const auto &r : kReceivers) {
		for (int variant = 0; variant < 3; ++variant) {
			SCOPED_TRACE(std::string(r.name) + " variant " + std::to_string(variant));
			SetUp();
			Msg m(1, r.extra);
			m.record(4, 5, 0, 3, 1);
			// Most receivers need 4 + extra bytes, so 3 + extra is one short. Disk info ignores an
			// incomplete trailing record, so 59 bytes would merely hold no record; its real
			// minimum is the 4-byte pool id, hence 3.
			if (variant == 0)
				m.head()->payloadLen = r.extra == PMGR_DISK_RECORD_LEN && r.rspType ? 3 : 3 + r.extra;
			else if (variant == 1)
				m.head()->payloadLen = 0;
			else
				m.head()->payloadOffset = sizeof(PMGR_MSG_S) - 8;
			const auto before = state();
			r.fn(m.head());
			EXPECT_EQ(state(), before);
			EXPECT_EQ(kp::logCount("is invalid."), 1);
			EXPECT_EQ(g_heals.size(), 1u);
			EXPECT_EQ(g_pmgrStandin.rsps, r.rspType ? 1u : 0u);
		}
	}
}

TEST_F(PmgrSyncRecv, DiskIdsAtTheLimitsAreAcceptedOutsideRefused)
{
	// Both ends of the range 1 to 1024 are included, so 0 and 1025 are the nearest ids outside it.
	struct Case {
		u32 disk;
		bool accepted;
	} cases[] = {{1, true}, {1024, true}, {0, false}, {1025, false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.disk);
		SetUp();
		Msg m(2, 4);
		m.put32(4, c.disk);
		recvSyncReconNospaceHandle(m.head());
		EXPECT_EQ(g_pmgrStandin.calls, c.accepted ? 1u : 0u);
		EXPECT_EQ(g_heals.size(), c.accepted ? 0u : 1u);
		EXPECT_EQ(kp::logCount("is error because the range must from 1 to 1024."), c.accepted ? 0 : 1);
		if (c.accepted) {
			EXPECT_EQ(disk(c.disk).noSpace, 1);
			EXPECT_EQ(kp::logCount("that the space is not enough succeeded."), 1);
		}
	}
}

TEST_F(PmgrSyncRecv, ADiskInfoMessageWithOneBadRecordChangesNoRecord)
{
	// The bad record sits between two good ones. Were records applied while being checked, disk 10
	// would already have changed when 2000 is refused.
	Msg m(2, 3 * PMGR_DISK_RECORD_LEN);
	m.record(4, 10, 0x4001, 1, 2);
	m.record(4 + 56, 2000, 0x4001, 1, 2);  // out of range
	m.record(4 + 112, 11, 0x4001, 1, 2);
	const auto before = state();
	recvSyncPmgrPrivDiskInfo(m.head());
	EXPECT_EQ(state(), before);
	EXPECT_EQ(g_pmgrStandin.lastRspResult, -1);
	EXPECT_EQ(g_pmgrStandin.lastRspType, (u32)PMGR_RSP_DISK_INFO);
	EXPECT_EQ(g_heals.size(), 1u);
}

TEST_F(PmgrSyncRecv, ADiskInfoMessageTakesTheRecordsOfItsPool)
{
	// diskFlags runs parallel to diskIds: disk 10 is entry 0 and disk 11 entry 1, so their states
	// 5 and 6 must arrive in diskFlags[0] and diskFlags[1].
	pool(2).diskNum = 2;
	pool(2).diskIds[0] = 10;
	pool(2).diskIds[1] = 11;
	// Set beforehand so the later check for 0 proves that taking a record clears the mark.
	disk(10).noSpace = 1;
	// 188 bytes follow the pool id; 188 / 56 gives 3 records and a remainder of 20 that is
	// ignored.
	Msg m(2, 3 * PMGR_DISK_RECORD_LEN + 20);  // a trailing part shorter than a record is not one
	m.record(4, 10, 0x4001, 5, 2);
	m.record(4 + 56, 3000, 0, 1, 7);  // another pool's: neither checked nor taken
	m.record(4 + 112, 11, 0x8002, 6, 2);
	recvSyncPmgrPrivDiskInfo(m.head());
	EXPECT_EQ(g_pmgrStandin.lastRspResult, 0);
	EXPECT_EQ(disk(10).poolId, 2u);
	EXPECT_EQ(disk(10).dgId, 0x4001);
	EXPECT_EQ(disk(10).state, 5);
	EXPECT_EQ(disk(10).f18, 0x18);
	EXPECT_EQ(disk(10).noSpace, 0);
	EXPECT_EQ(disk(11).state, 6);
	EXPECT_EQ(disk(3000).diskId, 0u);
	EXPECT_EQ(pool(2).diskFlags[0], 5);
	EXPECT_EQ(pool(2).diskFlags[1], 6);
	EXPECT_TRUE(g_heals.empty());
	EXPECT_EQ(kp_user_locks_held(), 0);

	// A pool object that carries another id answers failure.
	Msg other(6, PMGR_DISK_RECORD_LEN);
	recvSyncPmgrPrivDiskInfo(other.head());
	EXPECT_EQ(g_pmgrStandin.lastRspResult, -1);
	// A well-formed message for a pool that is not there is answered with -1 but not reported for
	// healing, unlike a malformed one.
	EXPECT_TRUE(g_heals.empty());
}

TEST_F(PmgrSyncRecv, LocalStatusUpdatesTheDiskAndTellsThePoolCheckService)
{
	Msg m(1, PMGR_DISK_RECORD_LEN);
	// The disk group id 0x8005 must yield tier 2, which equals its top two bits (0x8005 >> 14 =
	// 2). State 3 is what triggers the disk fault callback.
	m.record(4, 9, 0x8000 | 5, 3, 1);
	recvSyncPmgrLocalStatus(m.head());
	EXPECT_EQ(disk(9).state, 3);
	EXPECT_EQ(disk(9).f16, 0x16);
	EXPECT_EQ(g_diskFaults, (std::vector<std::pair<u32, u32>>{{1, 9}}));
	EXPECT_EQ(g_tierChanges, (std::vector<std::pair<u32, u32>>{{1, 2}}));
	EXPECT_EQ(g_pmgrStandin.lastFlag, 2u) << "updateZoneAndTierHealthStatus with tier 2";

	Msg none(1, PMGR_DISK_RECORD_LEN);
	none.record(4, 9, PMGR_DG_NONE, 1, 1);
	recvSyncPmgrLocalStatus(none.head());
	EXPECT_EQ(kp::logCount("while the dg id of disk(9) is invalid."), 1);
	// Without a valid disk group id there is no tier to report, so the count stays at the one from
	// the first message.
	EXPECT_EQ(g_tierChanges.size(), 1u);

	Msg missing(5, PMGR_DISK_RECORD_LEN);  // pool object 1 carries id 1
	missing.record(4, 9, 0, 3, 5);
	recvSyncPmgrLocalStatus(missing.head());
	EXPECT_EQ(kp::logCount("The pool(pool id 5) is not exist while received the msg about disk info."), 1);
	// Still the first message's fault: state 1 in the second raised none, and the third stopped at
	// the missing pool.
	EXPECT_EQ(g_diskFaults.size(), 1u);
}

TEST_F(PmgrSyncRecv, DiskGroupBlockAndRunningStatusAreCopiedIntoTheirPool)
{
	Msg dg(3, PMGR_DG_BLOCK_LEN, 1);
	// Marking the first and last byte of the block catches a copy that starts late or ends early.
	dg.payload()[4] = 0xAB;
	dg.payload()[4 + PMGR_DG_BLOCK_LEN - 1] = 0xCD;
	recvSyncPmgrPrivDgInfo(dg.head());
	EXPECT_EQ(pool(3).dgBlock[0], 0xAB);
	EXPECT_EQ(pool(3).dgBlock[PMGR_DG_BLOCK_LEN - 1], 0xCD);
	EXPECT_EQ(g_pmgrStandin.lastRspType, (u32)PMGR_RSP_DG_INFO);
	EXPECT_EQ(g_pmgrStandin.lastRspResult, 0);
	EXPECT_EQ(kp::logCount("Receive DG info of pool(pool id 3) from peer(1)."), 1);

	Msg rs(3, PMGR_RUNNING_STATUS_LEN);
	for (u32 i = 0; i < 10; ++i)
		rs.put32(4 + 4 * i, 100 + i);
	recvSyncPoolRunningStatus(rs.head());
	// Word i holds 100 + i, so 101 here means the copied array begins at the second word after the
	// pool id, at payload offset 8.
	EXPECT_EQ(pool(3).runningStatus[0], 101u);
	EXPECT_EQ(pool(3).runningStatus[3], 104u);
}

TEST_F(PmgrSyncRecv, FlagReceiversLogTheirOutcome)
{
	struct Case {
		void (*fn)(PMGR_MSG_S *);
		s32 result;
		const char *line;
	} cases[] = {
		{recvSyncPoolOnlineStatus, 0, "Set pool object(pool 2, online 1 {0: no; 1: yes}) succeeded when receive peer msg."},
		{recvSyncPoolOnlineStatus, 7, "Set pool object(pool 2, online 1 {0: no; 1: yes}) failed when receive peer msg, return 0x7."},
		{recvSyncPoolDgToDiskFlag, 0, "Set the flag(1) for disk and DG of pool(pool id 2) succeeded when receive peer msg."},
		{recvSyncPoolDgToDiskFlag, 1, "Set the flag(1) for disk and DG of pool(pool id 2) failed when receive peer msg."},
		{recvSyncPoolLoadMetaFlag, 0, "Set the flag(1) for load meta data of pool(pool id 2) succeeded when receive peer msg."},
		{recvSyncPoolLoadMetaFlag, 1, "Set the flag(1) for load meta data of pool(pool id 2) failed when receive peer msg."},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		SetUp();
		g_pmgrStandin.result = c.result;
		Msg m(2, 1);
		m.payload()[4] = 1;
		c.fn(m.head());
		EXPECT_EQ(g_pmgrStandin.lastPool, 2u);
		EXPECT_EQ(g_pmgrStandin.lastFlag, 1u);
		EXPECT_EQ(kp::logCount(c.line), 1);
		EXPECT_EQ(kp::services().log.size(), 1u) << "only the outcome is logged";
	}
}

TEST_F(PmgrSyncRecv, TheHealMethodIsLookedUpOnceAndItsAbsenceOnlyLogged)
{
	// The first report finds no method and only logs. That failure is not remembered, so the
	// second report looks again and succeeds.
	kp::services().methods.clear();
	handlePoolHealWithPid(1, 4, 227);
	EXPECT_EQ(kp::logCount("LOOKUPSYS fail, func is NULL"), 1);
	kp::services().methods[{"SysCtrlIntf", "handleHealWithPid"}] = reinterpret_cast<void *>(heal);
	handlePoolHealWithPid(1, 4, 227);
	// With the registry empty again, the third report can reach heal only through the pointer kept
	// from the second.
	kp::services().methods.clear();
	handlePoolHealWithPid(1, 5, 227);
	ASSERT_EQ(g_heals.size(), 2u);
	EXPECT_EQ(g_heals[1].node, 5);
	EXPECT_EQ(kp::logCount("PMGR Report Heal, node id 5."), 1);
}

}  // namespace
