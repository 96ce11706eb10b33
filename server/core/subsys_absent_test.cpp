// The server with every subsystem table absent: each entry answers its
// refusal (or the answer of a node without databases), a registered table
// keeps the absent answer in the slots it leaves empty, and the monitor's
// expand and shrink complete on a node without databases.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "server/core/mon_adaptor.h"
#include "server/core/mon_adaptor_seam.h"
#include "server/core/core_node.h"
#include "server/core/serv_state.h"
#include "server/core/subsys_test_support.h"
#include "server/core/vorn_context.h"
#include "server/proto/vorn_msg_code.h"

namespace {

// The subsystem tables are process-wide. Resetting before a test removes what other code
// installed, and resetting afterwards keeps a table installed here from reaching the next test.
class AbsentSubsystems : public ::testing::Test {
protected:
    void SetUp() override { core_test::resetSubsysTables(); }
    void TearDown() override { core_test::resetSubsysTables(); }
};

// One expected answer. Wrapping the call in a std::function lets entries with different parameters
// share a list, with bool and count results cast to s32; entry is the label printed on a mismatch.
struct Row {
    const char *entry;
    std::function<s32()> call;
    s32 answer;
};

void expectRows(const std::vector<Row> &rows)
{
    for (const Row &row : rows) {
        // EXPECT rather than ASSERT, so one wrong answer does not hide those after it.
        EXPECT_EQ(row.call(), row.answer) << row.entry;
    }
}

// Read the zeros by entry: for the reconfigure and shrink steps 0 means done, for the two disk
// checks it means "no", and for isExistWriteThrough it is false. The lookups by database answer -1
// instead.
TEST_F(AbsentSubsystems, StorageAnswersAsANodeWithoutDatabases)
{
    const VornStorageOps &s = vornStorage();
    u64 version = 0;
    u64 start = 0;
    u16 allowance = 0;
    // 9 is neither of the flag's usual values, so a lookup that wrote to it despite answering -1
    // would be caught at the end.
    u8 canRead = 9;
    expectRows({
        {"stopVornDevicePartition", [&] { return s.stopVornDevicePartition(); }, 0},
        {"vornTry2KickSysDisk", [&] { return s.vornTry2KickSysDisk(0x6); }, 0},
        {"checkSoftRaidRecover (not recovered)", [&] { return s.checkSoftRaidRecover(); }, 0},
        {"checkExistOneDiskActive (none active)", [&] { return s.checkExistOneDiskActive(); }, 0},
        {"reconfCfgDbInst", [&] { return s.reconfCfgDbInst(); }, 0},
        {"reconfAllDbInst", [&] { return s.reconfAllDbInst(); }, 0},
        {"reconfRollBackCfgDbInst", [&] { return s.reconfRollBackCfgDbInst(); }, 0},
        {"shrinkCfgDbInst", [&] { return s.shrinkCfgDbInst(); }, 0},
        {"shrinkAllDbInst", [&] { return s.shrinkAllDbInst(); }, 0},
        {"notifyAllPaxosNodeFault", [&] { return s.notifyAllPaxosNodeFault(2); }, 0},
        {"getCycleReqCtrlnfo (unknown database)", [&] { return s.getCycleReqCtrlnfo(5, &version, &start, &allowance); }, -1},
        {"setCycleReqCtrlInfo", [&] { return s.setCycleReqCtrlInfo(); }, 0},
        {"removeAllDiskDbPaxosLogs", [&] { return s.removeAllDiskDbPaxosLogs(); }, 0},
        {"vornProcessDegradeDb", [&] { return s.vornProcessDegradeDb(); }, 0},
        {"chgServToWriteBack", [&] { return s.chgServToWriteBack(&version, sizeof(version)); }, 0},
        {"chgServToWriteThrough", [&] { return s.chgServToWriteThrough(&version, sizeof(version)); }, 0},
        {"vornUpdateRaid", [&] { return s.vornUpdateRaid(); }, 0},
        {"isExistWriteThrough", [&] { return (s32)s.isExistWriteThrough(1); }, 0},
        {"checkDbInstCanReadById (unknown)", [&] { return s.checkDbInstCanReadById(5, &canRead); }, -1},
        {"checkDbInstCanReadByName (unknown)", [&] { return s.checkDbInstCanReadByName("cfg", &canRead); }, -1},
        {"isSnapShotAndPaxosVersionEqual (none lags)", [&] { return (s32)s.isSnapShotAndPaxosVersionEqual(); }, 1},
    });
    // These return nothing; the point is that the slots can be called, where a null one would
    // crash.
    s.vornSendNodeIsolateAlarm(0);
    s.clearCVornWriteThroughInfo();
    s.setVornWriteThroughInfo(1);
    EXPECT_EQ(canRead, 9) << "a refused lookup leaves the flag alone";
}

// Pausing and waking the processors succeeds because there are none, and the request total is 0.
// Queueing answers -1, so a sender learns that its request was not taken.
TEST_F(AbsentSubsystems, RequestExecutionRefusesEveryRequest)
{
    const VornRequestOps &r = vornRequest();
    u32 count = 7;
    int msg = 0;
    expectRows({
        {"hangAllCheckProcessor", [&] { return r.hangAllCheckProcessor(); }, 0},
        {"wakeupAllCheckProcessor", [&] { return r.wakeupAllCheckProcessor(); }, 0},
        {"hangAllDbProcessor", [&] { return r.hangAllDbProcessor(); }, 0},
        {"wakeupAllDbProcessor", [&] { return r.wakeupAllDbProcessor(); }, 0},
        {"getCurTotalReqNum", [&] { return (s32)r.getCurTotalReqNum(); }, 0},
        {"getOpsNumFromOpsQueue (no queue)", [&] { return r.getOpsNumFromOpsQueue(3, &count); }, -1},
        {"addRequestIntoCheckQueue", [&] { return r.addRequestIntoCheckQueue(&msg, 4, SERV_TRANS_SET); }, -1},
        {"insertDBReqToQueue",
         [&] { return r.insertDBReqToQueue(3, 0, 0, nullptr, nullptr, &msg, 4, 1, 3, nullptr); }, -1},
    });
    r.clearCurTotalReqNum();
}

// Requests that need the subsystem answer -1, while the synchronous removal of subscriptions
// answers 0. The acknowledgement entries also own what they are handed, so their rows create a
// fresh archive and context inside the call.
TEST_F(AbsentSubsystems, ReplicationRefusesRequestsAndReleasesAnswers)
{
    const VornReplicationOps &p = vornReplication();
    int msg = 0;
    expectRows({
        {"vornProcessRegSubInfo", [&] { return p.vornProcessRegSubInfo(&msg, nullptr); }, -1},
        {"vornProcessAddAllRegSubInfo", [&] { return p.vornProcessAddAllRegSubInfo(&msg, nullptr); }, -1},
        {"vornProcessDelSubInfo", [&] { return p.vornProcessDelSubInfo(&msg, nullptr); }, -1},
        {"vornSyncProcessDelSubInfo", [&] { return p.vornSyncProcessDelSubInfo("site", 1, 2); }, 0},
        // The answers take archive and context: the sanitizers see a leak or
        // a double release when they do not.
        {"procVornRegPubInfoAck",
         [&] { return p.procVornRegPubInfoAck(0, createArchiveObj(), allocVornMem(16)); }, -1},
        {"procSyncDbVersAck", [&] { return p.procSyncDbVersAck(0, createArchiveObj(), allocVornMem(16)); }, -1},
    });
    // A waiting snapshot synchronisation is woken with the failure.
    SyncContext *sync = allocSyncContext();
    // The lines below dereference the context, so the test has to stop here if there is none.
    ASSERT_NE(sync, nullptr);
    // Set to success first, so the -1 read after the wait must have been written by the
    // acknowledgement.
    sync->result = 0;
    EXPECT_EQ(p.procSyncSnapshotAck(0, createArchiveObj(), sync), -1);
    // The acknowledgement ran before this wait, so the wake-up has to be remembered. The wait
    // itself returns 0; the failure travels in result.
    EXPECT_EQ(waitSyncContext(sync), 0);
    EXPECT_EQ(sync->result, -1);
    // Unlike the contexts in the rows above, this one stays with the waiter, which frees it after
    // reading the result.
    freeSyncContext(sync);
}

// The monitor client's start and registration entries answer 0, as nothing has to be started, but
// queueing an operation or sending a result answers -1.
TEST_F(AbsentSubsystems, UpgradeVirtualAndMonitorClientRefuse)
{
    const VornUpgradeOps &u = vornUpgrade();
    const VornMonitorClientOps &m = vornMonitorClient();
    char *text = nullptr;
    char name[32];
    u32 size = 0;
    u64 time = 0;
    int msg = 0;
    // Starts true so that the false checked below proves the entry wrote it. That entry returns 0
    // as well, so the flag is what tells the caller that the message was not taken.
    bool taken = true;
    MON_VORN_CLS_INFO_S info {};
    expectRows({
        {"addDbManageReqToQueue (export)", [&] { return u.addDbManageReqToQueue(VORN_OP_EXPORT, &msg, 4); }, -1},
        {"getAllBackupFiles", [&] { return u.getAllBackupFiles(&text); }, -1},
        {"vornServerBackupCfgDb", [&] { return u.vornServerBackupCfgDb(); }, -1},
        {"getCfgdbBackupInfo", [&] { return u.getCfgdbBackupInfo(name, sizeof(name), &size, &time); }, -1},
        {"checkMsgOperateVirDb (not taken)", [&] { return vornVirtual().checkMsgOperateVirDb(&msg, 4, 25, &taken); }, 0},
        {"initClsMonCli (nothing to start)", [&] { return m.initClsMonCli(); }, 0},
        {"initVornMon", [&] { return m.initVornMon(); }, 0},
        {"regVornMonOperSet", [&] { return m.regVornMonOperSet(1073, nullptr); }, 0},
        {"unregVornMonOperSet", [&] { return m.unregVornMonOperSet(); }, 0},
        {"addClsMonOpToQueue", [&] { return m.addClsMonOpToQueue(1073, nullptr, 2, nullptr, 0); }, -1},
        {"sendVornOperResultToVorn", [&] { return m.sendVornOperResultToVorn(MON_VORN_OP_RESULT_SUCCESS, 6); }, -1},
        {"sendVornOperToVorn", [&] { return m.sendVornOperToVorn(0, &info, 1); }, -1},
    });
    EXPECT_FALSE(taken);
    // The refused file listing must leave the pointer null, so the caller holds no text.
    EXPECT_EQ(text, nullptr);
    // No context can be created, and the matching destroy entry below has to accept the null that
    // results.
    EXPECT_EQ(m.createClsAsynContext(93, nullptr, &msg), nullptr);
    u.setServiceSchemaVersion(20170937);
    m.destroyClsAsynContext(nullptr);
}

// 605 differs from the absent answers 0 and -1, so seeing it proves that the installed function
// ran.
s32 reconfFails() { return 605; }

// A default-built table already carries the absent functions, so the two slots set to null here
// are the ones counted. They get back their own answers, -1 for the lookup and 0 for the shrink.
TEST_F(AbsentSubsystems, ARegisteredTableKeepsAbsentAnswersInItsEmptySlots)
{
    VornStorageOps ops;
    ops.reconfAllDbInst = reconfFails;
    ops.checkDbInstCanReadById = nullptr;
    ops.shrinkAllDbInst = nullptr;
    EXPECT_EQ(registerVornStorageOps(ops), 2u);
    u8 canRead = 0;
    EXPECT_EQ(vornStorage().reconfAllDbInst(), 605);
    EXPECT_EQ(vornStorage().checkDbInstCanReadById(1, &canRead), -1);
    EXPECT_EQ(vornStorage().shrinkAllDbInst(), 0);
    // Installing replaces the table as a whole: a default one has no null slot to count, and the
    // 605 of the earlier table is gone.
    EXPECT_EQ(registerVornStorageOps(VornStorageOps {}), 0u);
    EXPECT_EQ(vornStorage().reconfAllDbInst(), 0);
}

// A builder starts from an empty table: the slots it leaves are the ones
// installation counts and names, and they answer as absent.
TEST_F(AbsentSubsystems, AnInstallationNamesTheSlotsABuilderLeftEmpty)
{
    // Unlike a default-built table, this one starts with its slots null, so whatever is not
    // assigned below counts as absent.
    VornUpgradeOps ops = emptyVornTable<VornUpgradeOps>();
    ops.getAllBackupFiles = [](char **) { return 7; };
    ops.vornServerBackupCfgDb = [] { return 8; };
    // Counts slots by size, which holds as long as the table consists of function pointers alone;
    // another kind of member would upset the sum.
    constexpr u32 kSlots = sizeof(VornUpgradeOps) / sizeof(void (*)());
    EXPECT_EQ(registerVornUpgradeOps(ops), kSlots - 2);
    // A reference to the list kept by the table type, so it must be read before the next
    // installation changes it.
    std::vector<u32> &absent = VornUpgradeTable::absentSlots();
    EXPECT_EQ(absent.size(), kSlots - 2);
    // The two filled slots must be missing from the list, and one that was left empty must appear
    // exactly once.
    EXPECT_EQ(std::count(absent.begin(), absent.end(), VORN_SLOT_OF(VornUpgradeOps, getAllBackupFiles)), 0);
    EXPECT_EQ(std::count(absent.begin(), absent.end(), VORN_SLOT_OF(VornUpgradeOps, vornServerBackupCfgDb)), 0);
    EXPECT_EQ(std::count(absent.begin(), absent.end(), VORN_SLOT_OF(VornUpgradeOps, getCfgdbBackupInfo)), 1);
    // 7 and 8 come from the lambdas above; the unfilled getCfgdbBackupInfo falls back to its
    // refusal, -1.
    EXPECT_EQ(vornUpgrade().getAllBackupFiles(nullptr), 7);
    EXPECT_EQ(vornUpgrade().vornServerBackupCfgDb(), 8);
    u32 size = 0;
    u64 time = 0;
    EXPECT_EQ(vornUpgrade().getCfgdbBackupInfo(nullptr, 0, &size, &time), -1);
    // A default-built table leaves nothing empty, so the installation also clears the list of
    // absent slots.
    EXPECT_EQ(registerVornUpgradeOps(VornUpgradeOps {}), 0u);
    EXPECT_TRUE(VornUpgradeTable::absentSlots().empty());
}

constexpr u16 kLocal = 1;

// Builds a cluster record with the local node as master. Slave, node map and epoch are the parts
// the steps below vary; the rest stays the same so that it cannot influence the outcome.
MON_VORN_CLS_INFO_S clusterOf(u16 slave, u32 nodeMap, u32 epoch)
{
    MON_VORN_CLS_INFO_S info {};
    info.masterNid = kLocal;
    info.slaveNid = slave;
    info.nodeMap = nodeMap;
    info.epoch = epoch;
    info.schema = 20170937;
    info.startWorkFeature = 1;
    return info;
}

// Expand and shrink on the master of a node without databases: there is no
// consensus group to change, so both complete and store the new membership.
TEST_F(AbsentSubsystems, ExpandAndShrinkCompleteOnANodeWithoutDatabases)
{
    // The local id has to equal the masterNid of the records, otherwise this node would not be the
    // master they describe.
    setVornSeamLocalNodeId(kLocal);
    resetVornClsInfoForTest();
    // 0x6 has bits 1 and 2 set, matching master 1 and slave 2. Epoch 7 becomes the stored one that
    // later records are measured against.
    MON_VORN_CLS_INFO_S start = clusterOf(2, 0x6, 7);
    setVornClsInfoForTest(&start);
    setVornServRole(VORN_MASTER_ROLE);

    // 0xE adds bit 3 to the map and keeps slave 2. The epoch equals the stored 7, which is
    // accepted.
    MON_VORN_CLS_INFO_S grown = clusterOf(2, 0xE, 7);
    EXPECT_EQ(monExpandVornServ(&grown, sizeof(grown)), 0);
    MON_VORN_CLS_INFO_S now {};
    // Reads the stored record back, since a return of 0 alone would not show that the new
    // membership was kept.
    getVornClsInfoCopy(&now);
    EXPECT_EQ(now.nodeMap, 0xEu);
    EXPECT_EQ(now.slaveNid, 2);
    EXPECT_EQ(getVornServRole(), VORN_MASTER_ROLE);

    // 0xA drops bit 2, the former slave, so the record names node 3 as slave in its place.
    MON_VORN_CLS_INFO_S shrunk = clusterOf(3, 0xA, 7);
    EXPECT_EQ(monShrinkVornServ(&shrunk, sizeof(shrunk)), 0);
    getVornClsInfoCopy(&now);
    EXPECT_EQ(now.nodeMap, 0xAu);
    EXPECT_EQ(now.slaveNid, 3);

    // A stale epoch is still refused: absence of storage decides nothing else.
    MON_VORN_CLS_INFO_S stale = clusterOf(3, 0xE, 6);
    // Epoch 6 is behind the stored 7, so the expand answers -1 although its node map would be a
    // valid growth from 0xA to 0xE.
    EXPECT_EQ(monExpandVornServ(&stale, sizeof(stale)), -1);
    // Cluster record and local node id are not part of the subsystem tables, so the fixture does
    // not reset them and the test does it itself.
    resetVornClsInfoForTest();
    setVornSeamLocalNodeId(-1);
}

}  // namespace
