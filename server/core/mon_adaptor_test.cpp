/*
 * Exercises the monitor's operations against the server's real state, role and cluster
 * information, while fakes stand in for storage, the monitor client, the upgrade service and the
 * event proxy. A test sends a record through an operation or its slot, then reads the stored
 * record, the role and state, and what the fakes and the recording flow tables have noted. Because
 * that state is shared by the whole process, the fixtures reset it before a test and put the local
 * node id and the subsystem tables back afterwards. Separate groups cover event registration, the
 * registration with the monitor client, and a synchronise that ends the process.
 */
#include "server/core/mon_adaptor.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "outside/nodefabric/node_config.h"
#include "outside/nodefabric/node_identity.h"
#include "outside/notifyproxy/notifyproxy.h"
#include "outside/sysfacts/sysfacts.h"
#include "server/core/core_node.h"
#include "server/core/core_test_support.h"
#include "server/core/flow_test_support.h"
#include "server/core/mon_adaptor_seam.h"
#include "server/core/req_ctrl.h"
#include "server/core/outside_test_support.h"
#include "server/core/subsys_test_support.h"
#include "server/core/serv_flow.h"
#include "server/core/serv_flow_seam.h"
#include "server/core/serv_state.h"
#include "server/main/vorn_compose.h"


// The real init and flow tables, as vorn_server registers them.
static const bool s_tablesRegistered = (registerVornServTables(), true);
namespace {

// The local node is node 1, so its bit in the node maps below is 0x2.
constexpr u16 kLocal = 1;

namespace fake {
// One log shared by the monitor, storage and event fakes, so a test can check the order of calls
// across them. Node faults, dirty blocks and queued operations have lists of their own.
std::vector<std::string> events;
// The results the fakes hand back. A test sets one to make that call fail; reset puts them back to
// 0.
s32 sendResult = 0;
s32 reconfCfgRet = 0;
s32 reconfAllRet = 0;
s32 shrinkCfgRet = 0;
s32 shrinkAllRet = 0;
s32 dirtyRet = 0;
std::vector<u16> faultNodes;
std::vector<VORN_DIRTY_FLAG_VALID_S> dirtyBlocks;
std::vector<u32> queued;
u32 schema = 0;

// Notes the result and the opcode, as in "result 1 op 6". Result 1 is the success that the tests
// look for.
s32 sendOperResult(CLS_MON_OP_RESULT_E result, u64 opcode)
{
    events.push_back("result " + std::to_string((int)result) + " op " + std::to_string(opcode));
    return sendResult;
}
s32 reconfCfg()
{
    events.push_back("reconf cfg");
    return reconfCfgRet;
}
s32 reconfAll()
{
    events.push_back("reconf all");
    return reconfAllRet;
}
s32 reconfRollBack()
{
    events.push_back("reconf rollback");
    return 0;
}
s32 shrinkCfg()
{
    events.push_back("shrink cfg");
    return shrinkCfgRet;
}
s32 shrinkAll()
{
    events.push_back("shrink all");
    return shrinkAllRet;
}
s32 nodeFault(u16 node)
{
    faultNodes.push_back(node);
    return 0;
}
// Copies the block, so a test can look at its contents after the operation has returned.
s32 dirtySync(const VORN_DIRTY_FLAG_VALID_S *block)
{
    dirtyBlocks.push_back(*block);
    return dirtyRet;
}
// Keeps the opcode and drops the rest. The operation is not run, so a test that queues a stop has
// to call the stop itself.
s32 queueOp(u16, ARCHIVE_OBJ_S *, u32 opcode, void *, u32)
{
    queued.push_back(opcode);
    return 0;
}
void setSchema(u32 s) { schema = s; }
s32 sysEvent(u32 id, const u8 *, u32)
{
    events.push_back("sys event " + std::to_string(id));
    return 0;
}

// The subsystem tables are reset before the fakes are put into them, so a test starts with just
// these entries and whatever a reset table answers by itself. A new result or list in this
// namespace needs its line here, or its value leaks into the next test.
void reset()
{
    events.clear();
    sendResult = 0;
    reconfCfgRet = reconfAllRet = shrinkCfgRet = shrinkAllRet = dirtyRet = 0;
    faultNodes.clear();
    dirtyBlocks.clear();
    queued.clear();
    schema = 0;
    core_test::resetSubsysTables();
    core_test::monitorClient().sendVornOperResultToVorn = sendOperResult;
    core_test::monitorClient().addClsMonOpToQueue = queueOp;
    core_test::storage().reconfCfgDbInst = reconfCfg;
    core_test::storage().reconfAllDbInst = reconfAll;
    core_test::storage().reconfRollBackCfgDbInst = reconfRollBack;
    core_test::storage().shrinkCfgDbInst = shrinkCfg;
    core_test::storage().shrinkAllDbInst = shrinkAll;
    core_test::storage().notifyAllPaxosNodeFault = nodeFault;
    core_test::upgrade().setServiceSchemaVersion = setSchema;
    setDirtyFlagWriteForTest(dirtySync);
    setEventProxyRaiseForTest(sysEvent);
}
}  // namespace fake

// Builds a record with the other fields zero, so no NVRAM copy is marked valid unless the test
// sets the flag itself. Features of 0 mean that the record names none.
MON_VORN_CLS_INFO_S clsInfo(u16 master, u16 slave, u32 nodeMap, u32 epoch, u16 writeMode, u64 features)
{
    MON_VORN_CLS_INFO_S info {};
    info.masterNid = master;
    info.slaveNid = slave;
    info.nodeMap = nodeMap;
    info.epoch = epoch;
    info.schema = 20170937;
    info.writeMode = writeMode;
    info.startWorkFeature = features;
    return info;
}

// Takes a copy of the stored cluster information, so a test can compare the record before and
// after an operation.
MON_VORN_CLS_INFO_S current()
{
    MON_VORN_CLS_INFO_S info {};
    getVornClsInfoCopy(&info);
    return info;
}

class MonAdaptorTest : public ::testing::Test {
protected:
    // Every test begins as a ready standby in full run mode with empty cluster information. The
    // start flow is put in after the flow reset, and the call record is cleared last.
    void SetUp() override
    {
        fake::reset();
        resetVornServFlowForTest();
        resetVornClsInfoForTest();
        setVornSeamLocalNodeId(kLocal);
        setVornServFullRunMode(1);
        setVornServState(VORN_READY_STATE);
        setVornServRole(VORN_STANDBY_ROLE);
        // The recording table replaces the 11 rows of the disk-mode flow, so a start touches no
        // disk. Row 5 gets its real function below and no longer records, which is why a complete
        // start leaves 10 calls.
        table = flow_test::recordingTable(s_vornDiskModeFlow, 11, {5});
        // Row 5 keeps the real "set vorn state ok".
        table[5].doFunc = setVornStateNormal;
        setVornStartFlowForTest(0, table.data(), 11);
        flow_test::reset();
    }
    // The flow is reset here, before the table member it was given is destroyed.
    void TearDown() override
    {
        resetVornServFlowForTest();
        core_test::resetSubsysTables();
        setVornSeamLocalNodeId(-1);
    }
    // Takes the record by value, so that a test can pass the result of clsInfo directly and the
    // operation gets the address of a private copy.
    s32 conf(MON_VORN_CLS_INFO_S info) { return monConfVornServ(&info, sizeof(info)); }
    std::vector<ServFlowStep> table;
};

// The record names node 1 as master but its map holds node 2 alone (0x4). The configure adds the
// master's bit, so 0x6 is stored. Success is reported to the monitor before the master change
// event, 145, is raised.
TEST_F(MonAdaptorTest, ConfigureStartsWorkAndStoresMasterBit)
{
    core_test::LogWatch log;
    ASSERT_EQ(conf(clsInfo(kLocal, 2, 0x4, 7, 0, 2)), 0);
    MON_VORN_CLS_INFO_S info = current();
    EXPECT_EQ(info.masterNid, kLocal);
    EXPECT_EQ(info.nodeMap, 0x4u | (1u << kLocal));
    EXPECT_EQ(info.epoch, 7u);
    EXPECT_EQ(fake::schema, 20170937u);
    EXPECT_EQ(getVornServRole(), VORN_MASTER_ROLE);
    EXPECT_EQ(getVornServState(), VORN_NORMAL_STATE);
    EXPECT_TRUE(getServStartState());
    EXPECT_EQ(flow_test::calls().size(), 10u);
    EXPECT_EQ(fake::events, (std::vector<std::string>{"result 1 op 6", "sys event 145"}));
    EXPECT_TRUE(log.has("VORN_STATE_START:VORN server conf success."));
}

// The failure comes after row 5 has already set the normal state, so the ready state seen here
// shows that a failed start takes it back. The epoch returns to 0 as well, although the record
// carried 7.
TEST_F(MonAdaptorTest, ConfigureFailureLeavesReadyWithEpochZero)
{
    flow_test::reset(7);
    EXPECT_EQ(conf(clsInfo(kLocal, 2, 0x6, 7, 0, 2)), flow_test::failResult());
    EXPECT_EQ(getVornServState(), VORN_READY_STATE);
    EXPECT_EQ(current().epoch, 0u);
}

TEST_F(MonAdaptorTest, ConfigureWithoutFeaturesTakesThemFromTheProductFacts)
{
    core_test::NodeFacts facts;
    facts.set("node_id", kLocal);
    core_test::LogWatch log;
    // The installation answers 1 (no feature): the configure is refused and
    // nothing is stored.
    facts.set("start_features", 1);
    // The last argument, 0, leaves the features out of the record, which makes the configure ask
    // the installation for them.
    EXPECT_EQ(conf(clsInfo(kLocal, 2, 0x6, 7, 0, 0)), -1);
    EXPECT_TRUE(log.has("VORN_STATE_START: start work  mode is invalid"));
    EXPECT_TRUE(log.has("start work feature(1) is invalid."));
    EXPECT_EQ(current().epoch, 0u);
    EXPECT_EQ(getVornServState(), VORN_READY_STATE);
    EXPECT_TRUE(flow_test::calls().empty());
    // The installation answers 2 (shared storage): the configure goes on with it.
    facts.set("start_features", 2);
    ASSERT_EQ(conf(clsInfo(kLocal, 2, 0x6, 7, 0, 0)), 0);
    EXPECT_EQ(current().startWorkFeature, 2u);
    EXPECT_EQ(current().epoch, 7u);
    EXPECT_EQ(getVornServState(), VORN_NORMAL_STATE);
}

// Node 1 is neither the master (0) nor the slave (2), so it becomes a standby. With shared storage
// it has no work to start: the success goes to the monitor without a flow, and the state stays
// ready.
TEST_F(MonAdaptorTest, StandbyOfSharedStorageRunsNoFlowAndAnswersItself)
{
    core_test::LogWatch log;
    ASSERT_EQ(conf(clsInfo(0, 2, 0x7, 7, 0, 2)), 0);
    EXPECT_TRUE(flow_test::calls().empty());
    EXPECT_EQ(getVornServState(), VORN_READY_STATE);
    EXPECT_EQ(getVornServRole(), VORN_STANDBY_ROLE);
    EXPECT_EQ(fake::events, (std::vector<std::string>{"result 1 op 6"}));
    EXPECT_TRUE(log.has("VORN_STATE_START:Standby vorn node do not need to start work, return OK."));
}

// With an upgrade online the configure has to know whether the system has finished it. When that
// query fails, the configure ends with -1 before the flow begins.
TEST_F(MonAdaptorTest, UpgradeCheckFailureStopsBeforeSuccessIsReported)
{
    core_test::NodeFacts facts;
    facts.set("upgrade_state", CLUSTER_UPGRADE_STATE_ONLINE);
    setSysFactsQueryFailingForTest("isSysUpgradeFinish", true);
    core_test::LogWatch log;
    EXPECT_EQ(conf(clsInfo(kLocal, 2, 0x6, 7, 0, 2)), -1);
    EXPECT_TRUE(log.has("VORN_STATE_START:get sys finish fail:-1."));
    // Nothing ran and no success reached the monitor.
    EXPECT_TRUE(flow_test::calls().empty());
    // The event list may hold other entries, so the loop looks for the success code alone.
    for (const auto &e : fake::events) {
        EXPECT_EQ(e.find("result 1"), std::string::npos) << e;
    }
    EXPECT_EQ(getVornServState(), VORN_READY_STATE);
    EXPECT_EQ(current().epoch, 0u);
}

// The flow runs as usual, but with the system upgrade unfinished the server ends in the upgrade
// state instead of the normal one.
TEST_F(MonAdaptorTest, UnfinishedUpgradeServesInStateSix)
{
    core_test::NodeFacts facts;
    facts.set("upgrade_state", CLUSTER_UPGRADE_STATE_ONLINE);
    facts.set("sys_upgrade_finish", 0);
    ASSERT_EQ(conf(clsInfo(kLocal, 2, 0x6, 7, 0, 2)), 0);
    EXPECT_EQ(getVornServState(), VORN_UPGRADE_STATE);
}

// The undo begins with the last row, 10, and row 5 adds no call, which leaves 10 of the 11.
// Afterwards the record is back to no master, no slave, epoch 0 and an empty map.
TEST_F(MonAdaptorTest, StopUndoesAndEmptiesClusterInformation)
{
    ASSERT_EQ(conf(clsInfo(kLocal, 2, 0x6, 7, 0, 2)), 0);
    flow_test::reset();
    EXPECT_EQ(monStopVornServ(nullptr, 0), 0);
    EXPECT_EQ(flow_test::calls().size(), 10u);
    EXPECT_EQ(flow_test::calls().front(), "undo 10");
    MON_VORN_CLS_INFO_S info = current();
    EXPECT_EQ(info.masterNid, VORN_INVALID_NID);
    EXPECT_EQ(info.slaveNid, VORN_INVALID_NID);
    EXPECT_EQ(info.epoch, 0u);
    EXPECT_EQ(info.nodeMap, 0u);
    EXPECT_EQ(getVornServRole(), VORN_STANDBY_ROLE);
    EXPECT_EQ(getVornServState(), VORN_READY_STATE);
    // A stop of a server that is already stopped still answers 0, but it does not turn an abnormal
    // state into a ready one.
    setVornServState(VORN_ABNORMAL_STATE);
    EXPECT_EQ(monStopVornServ(nullptr, 0), 0);
    EXPECT_EQ(getVornServState(), VORN_ABNORMAL_STATE);
}

// A synchronise undoes the running work and takes over the new record, but leaves the node waiting
// in the config state. Here the local node goes from master to slave and the epoch from 7 to 8.
TEST_F(MonAdaptorTest, SyncStopsWorkAndKeepsConfigState)
{
    ASSERT_EQ(conf(clsInfo(kLocal, 2, 0x6, 7, 1, 2)), 0);
    flow_test::reset();
    MON_VORN_CLS_INFO_S info = clsInfo(2, kLocal, 0x6, 8, 2, 2);
    ASSERT_EQ(monSyncVornServ(&info, sizeof(info)), 0);
    EXPECT_FALSE(getServStartState());
    EXPECT_EQ(flow_test::calls().size(), 10u);
    EXPECT_EQ(getVornServState(), VORN_CONFIG_STATE);
    EXPECT_EQ(getVornServRole(), VORN_SLAVE_ROLE);
    MON_VORN_CLS_INFO_S now = current();
    EXPECT_EQ(now.epoch, 8u);
    // The record carried 0x6, yet the stored map is empty after a synchronise.
    EXPECT_EQ(now.nodeMap, 0u);
    EXPECT_EQ(now.masterNid, 2);
    // Write mode 1 then 2: the next start is a full one.
    EXPECT_EQ(getVornServFullRunMode(), 1);
}

// Epoch 6 is behind the stored 7, so the expand is refused before either the current or the last
// record is touched. The two events left are those of the configure.
TEST_F(MonAdaptorTest, ExpandWithStaleEpochIsRefusedAndChangesNothing)
{
    ASSERT_EQ(conf(clsInfo(kLocal, 2, 0x6, 7, 0, 2)), 0);
    MON_VORN_CLS_INFO_S before = current();
    MON_VORN_CLS_INFO_S lastBefore = *getLastClsInfo();
    MON_VORN_CLS_INFO_S info = clsInfo(kLocal, 2, 0xE, 6, 0, 2);
    EXPECT_EQ(monExpandVornServ(&info, sizeof(info)), -1);
    MON_VORN_CLS_INFO_S after = current();
    EXPECT_EQ(memcmp(&before, &after, sizeof(before)), 0);
    EXPECT_EQ(memcmp(&lastBefore, getLastClsInfo(), sizeof(lastBefore)), 0);
    EXPECT_EQ(fake::events.size(), 2u);
}

// Storage's result, 605, comes back to the caller unchanged. The slave and the node map return to
// their old values (2 and 0x6) and storage is asked to roll back, while the epoch stays 7, so the
// same record can be sent again.
TEST_F(MonAdaptorTest, ExpandFailureRollsBackButKeepsEpoch)
{
    ASSERT_EQ(conf(clsInfo(kLocal, 2, 0x6, 7, 0, 2)), 0);
    fake::reconfAllRet = 605;
    MON_VORN_CLS_INFO_S info = clsInfo(kLocal, 3, 0xE, 7, 0, 2);
    EXPECT_EQ(monExpandVornServ(&info, sizeof(info)), 605);
    MON_VORN_CLS_INFO_S now = current();
    EXPECT_EQ(now.slaveNid, 2);
    EXPECT_EQ(now.nodeMap, 0x6u);
    EXPECT_EQ(now.epoch, 7u);
    EXPECT_EQ(fake::events.back(), "reconf rollback");
    fake::reconfAllRet = 0;
    EXPECT_EQ(monExpandVornServ(&info, sizeof(info)), 0);
    EXPECT_EQ(current().nodeMap, 0xEu);
    // After the retry succeeds, the last record holds the map from before the expand, 0x6.
    EXPECT_EQ(getLastClsInfo()->nodeMap, 0x6u);
}

// The map goes from 0x6 to 0x2 while the slave stays 2. Without NVRAM and without a new slave
// there is nothing for storage to do, so neither storage nor the monitor is called.
TEST_F(MonAdaptorTest, ShrinkWithoutNvramAndSameSlaveChangesOnlyNodeMap)
{
    ASSERT_EQ(conf(clsInfo(kLocal, 2, 0x6, 7, 0, 2)), 0);
    fake::events.clear();
    MON_VORN_CLS_INFO_S info = clsInfo(kLocal, 2, 0x2, 7, 0, 2);
    ASSERT_EQ(monShrinkVornServ(&info, sizeof(info)), 0);
    EXPECT_EQ(current().nodeMap, 0x2u);
    EXPECT_TRUE(fake::events.empty());
    // Epoch 5 is older than the stored 7, and a shrink refuses it just as an expand does.
    MON_VORN_CLS_INFO_S stale = clsInfo(kLocal, 3, 0x2, 5, 0, 2);
    EXPECT_EQ(monShrinkVornServ(&stale, sizeof(stale)), -1);
}

// Checks which nodes a shrink marks when an NVRAM copy is in use, and that storage's answer
// "already shrinking" does not fail the operation.
TEST_F(MonAdaptorTest, ShrinkWithNvramMarksFaultNodesAndHandlesAlreadyShrinking)
{
    // A master with a valid NVRAM copy in write mode 1 starts the write-back
    // flow, whose rows mount partitions and open databases: stand in for
    // them, keeping the real "set vorn state ok".
    auto wb = flow_test::recordingTable(s_vornWbModeFlow, std::size(s_vornWbModeFlow), {});
    // Row 15 is replaced by its number, so its name is checked first. If rows are added or moved
    // in the real flow, the test ends here instead of replacing the wrong one.
    ASSERT_STREQ(wb[15].name, "set vorn state ok");
    wb[15].doFunc = setVornStateNormal;
    setVornStartFlowForTest(VORN_RUN_MODE_WRITE_BACK, wb.data(), (u32)wb.size());
    MON_VORN_CLS_INFO_S start = clsInfo(kLocal, 2, 0x7, 7, 1, 6);
    // The flag marks the local node's NVRAM copy as valid. Without it, write mode 1 alone would
    // not select the write-back flow.
    start.vornDirtyFalg.flagBitMap[VORN_DIRTY_NVRAM_TYPE][kLocal] = 1;
    ASSERT_EQ(conf(start), 0);
    EXPECT_EQ(getVornServRunMode(), (u32)VORN_RUN_MODE_WRITE_BACK);
    EXPECT_EQ(getVornServState(), VORN_NORMAL_STATE);
    // The blocks noted so far are dropped, so the single one counted below belongs to the shrink.
    fake::dirtyBlocks.clear();
    // 407 is VORN_PAXOS_SHRINKING: the shrink is already under way in storage, and the operation
    // answers 0.
    fake::shrinkAllRet = 407;
    MON_VORN_CLS_INFO_S info = clsInfo(kLocal, 0xFFFF, 0x3, 7, 1, 6);
    EXPECT_EQ(monShrinkVornServ(&info, sizeof(info)), 0);
    ASSERT_EQ(fake::dirtyBlocks.size(), 1u);
    // The new map 0x3 keeps nodes 0 and 1, whose flags stay 0 in the written block. Nodes 2 to 7
    // are marked 2.
    for (int n = 0; n < 8; n++) {
        EXPECT_EQ(fake::dirtyBlocks[0].flagBitMap[0][n], n < 2 ? 0 : 2) << n;
    }
    // Every one of the 8 nodes outside the new map is reported, not just node 2, which has left
    // the old map 0x7.
    EXPECT_EQ(fake::faultNodes, (std::vector<u16>{2, 3, 4, 5, 6, 7}));
}

// The new map 0x5 no longer holds the local node. Its state is set to config by hand, to show that
// the shrink itself moves a standby to ready.
TEST_F(MonAdaptorTest, StandbyShrinkWithoutNvramGoesReady)
{
    ASSERT_EQ(conf(clsInfo(0, 2, 0x7, 7, 0, 2)), 0);
    setVornServState(VORN_CONFIG_STATE);
    MON_VORN_CLS_INFO_S info = clsInfo(0, 2, 0x5, 7, 0, 2);
    EXPECT_EQ(monShrinkVornServ(&info, sizeof(info)), 0);
    EXPECT_EQ(getVornServState(), VORN_READY_STATE);
}

// Several server states share one heartbeat status: 3, 5 and 6 are all reported as 2, and both 4
// and 0 as 3.
TEST_F(MonAdaptorTest, HeartbeatStatusByState)
{
    ASSERT_EQ(initVornServerFeature(), 0);
    struct {
        u16 state;
        u32 status;
    } rows[] = {{1, 0}, {2, 1}, {3, 2}, {5, 2}, {6, 2}, {4, 3}, {0, 3}};
    for (const auto &r : rows) {
        setVornServState(r.state);
        MON_VORN_HEARTBEAT_S hb;
        // The record is filled with 0xAB first, so a field that the operation leaves unwritten
        // shows up. The reserved field must come back as 0 for the same reason.
        memset(&hb, 0xAB, sizeof(hb));
        ASSERT_EQ(monGetVornServHbInfo(&hb), 0);
        EXPECT_EQ(hb.status, r.status) << "state " << r.state;
        EXPECT_EQ(hb.nid, kLocal);
        EXPECT_EQ(hb.schemaVersion, 20170937u);
        // 30 is 2 + 4 + 8 + 16, the feature bits this server offers.
        EXPECT_EQ(hb.supportFeature, 30u);
        EXPECT_EQ(hb.role, (u32)VORN_STANDBY_ROLE);
        EXPECT_EQ(hb.reserve2, 0u);
    }
}

// Takes a heartbeat and reads from it the epoch whose start of work has ended; 0 means that none
// has.
u32 heartbeatEndedEpoch()
{
    MON_VORN_HEARTBEAT_S hb{};
    EXPECT_EQ(monGetVornServHbInfo(&hb), 0);
    return hbStartEndedEpoch(hb);
}

// What a heartbeat taken during the start's "prc db service" row says.
u32 s_endedDuringStart = 0xFFFFFFFF;
s32 heartbeatDuringStart()
{
    s_endedDuringStart = heartbeatEndedEpoch();
    return 0;
}

// The status reads "normal" from the configure on; the heartbeat tells the
// monitor separately once the start of work of the current epoch has ended,
// and never while a start runs or for an epoch it does not serve.
TEST_F(MonAdaptorTest, HeartbeatReportsTheEpochWhoseStartOfWorkEnded)
{
    ASSERT_EQ(initVornServerFeature(), 0);
    // Row 6 comes right after the row that sets the normal state. A heartbeat taken there already
    // has the normal state behind it while the start is still running, which is the case the
    // separate report has to tell apart.
    table[6].doFunc = heartbeatDuringStart;
    setVornStartFlowForTest(0, table.data(), 11);
    EXPECT_EQ(heartbeatEndedEpoch(), 0u);
    ASSERT_EQ(conf(clsInfo(kLocal, 2, 0x4, 7, 0, 2)), 0);
    EXPECT_EQ(s_endedDuringStart, 0u) << "reported before the start had ended";
    EXPECT_EQ(heartbeatEndedEpoch(), 7u);

    // Configured again in the same epoch, and the start fails late.
    flow_test::reset(7);
    // Set back before the second start, so that the 0 checked below must come from a heartbeat
    // taken during that start.
    s_endedDuringStart = 0xFFFFFFFF;
    EXPECT_NE(conf(clsInfo(kLocal, 2, 0x4, 7, 0, 2)), 0);
    EXPECT_EQ(s_endedDuringStart, 0u) << "the earlier start's end was reported during a new one";
    EXPECT_EQ(heartbeatEndedEpoch(), 0u);

    flow_test::reset();
    ASSERT_EQ(conf(clsInfo(kLocal, 2, 0x4, 9, 0, 2)), 0);
    EXPECT_EQ(heartbeatEndedEpoch(), 9u);
    // The end of epoch 9 must not be carried over to 11, for which no start has run.
    MON_VORN_CLS_INFO_S next = clsInfo(kLocal, 2, 0x4, 11, 0, 2);
    ASSERT_EQ(monSyncVornServ(&next, sizeof(next)), 0);
    EXPECT_EQ(heartbeatEndedEpoch(), 0u) << "a synchronise to a new epoch has no start ended yet";
}

TEST_F(MonAdaptorTest, NodeChangeReportsEveryFailedNode)
{
    ASSERT_EQ(conf(clsInfo(kLocal, 2, 0x3F, 7, 0, 2)), 0);
    // Nodes 2 and 5 are taken out of 0x3F, which leaves 0x1B online.
    u32 online = 0x3F & ~((1u << 2) | (1u << 5));
    vornServerProcNodeChange(VORN_NODE_CHANGE_EVENT, &online, sizeof(online));
    EXPECT_EQ(fake::faultNodes, (std::vector<u16>{2, 5}));
    fake::faultNodes.clear();
    setVornServRole(VORN_SLAVE_ROLE);
    vornServerProcNodeChange(VORN_NODE_CHANGE_EVENT, &online, sizeof(online));
    EXPECT_TRUE(fake::faultNodes.empty());
    core_test::LogWatch log;
    // The role is still slave here, so the logged line also shows that the event id is checked
    // before the role.
    vornServerProcNodeChange(21, &online, sizeof(online));
    EXPECT_TRUE(log.has("Input parameters is invalid. eventId(21)"));
}

// The first loss queues operation 2, the stop, and marks it as queued. A second loss finds the
// mark and a legal lease adds nothing. When the stop has run the mark is gone, so the next loss
// queues a stop again.
TEST_F(MonAdaptorTest, LostLeaseQueuesOneStop)
{
    EXPECT_EQ(monLeaseIllegalVornServ(false), 0);
    EXPECT_EQ(monLeaseIllegalVornServ(false), 0);
    EXPECT_EQ(fake::queued, (std::vector<u32>{2}));
    EXPECT_EQ(monLeaseIllegalVornServ(true), 0);
    EXPECT_EQ(fake::queued.size(), 1u);
    EXPECT_EQ(monStopVornServ(nullptr, 0), 0);
    EXPECT_EQ(monLeaseIllegalVornServ(false), 0);
    EXPECT_EQ(fake::queued.size(), 2u);
}

// The map is logged in decimal, so 0x18 appears as 24. The same fields must stand in both the
// begin and the end line.
TEST_F(MonAdaptorTest, RepairLogsFieldsNotRawBytes)
{
    core_test::LogWatch log;
    MON_VORN_CLS_INFO_S info = clsInfo(3, 4, 0x18, 11, 0, 2);
    EXPECT_EQ(procRepairMdFs(&info, sizeof(info)), 0);
    EXPECT_TRUE(log.has("VORN fix the filesystem (epoch=11,master=3,slave=4,nodemap=24) fault begin."));
    EXPECT_TRUE(log.has("VORN fix the filesystem (epoch=11,master=3,slave=4,nodemap=24) fault end."));
    EXPECT_EQ(getVornServState(), VORN_READY_STATE);
}

// Covers a record that is one byte short, one cut to four bytes, and a null pointer both with
// length 0 and with the full length: the length alone does not make a record valid.
TEST_F(MonAdaptorTest, OperationsRefuseShortRecords)
{
    MON_VORN_CLS_INFO_S info = clsInfo(kLocal, 2, 0x6, 7, 0, 2);
    EXPECT_EQ(monConfVornServ(&info, sizeof(info) - 1), -1);
    EXPECT_EQ(monSyncVornServ(nullptr, 0), -1);
    EXPECT_EQ(monExpandVornServ(&info, 4), -1);
    EXPECT_EQ(monShrinkVornServ(nullptr, sizeof(info)), -1);
}

TEST_F(MonAdaptorTest, FeatureSlotsAndDetailMap)
{
    // The counter is static because a lambda that is used as a plain function pointer cannot
    // capture a local variable.
    static int calls = 0;
    calls = 0;
    ASSERT_EQ(registerVornFeature([]() -> s32 {
                  calls++;
                  return 0;
              }),
              0);
    ASSERT_EQ(registerVornFeature([]() -> s32 { return 3; }), 0);
    ASSERT_EQ(conf(clsInfo(kLocal, 2, 0x6, 7, 0, 2)), 0);
    // The second feature's result, 3, is the answer, after the first has run once. The epoch and
    // the state then read as after a failed start.
    EXPECT_EQ(vornStartFeature(nullptr, 0), 3);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(current().epoch, 0u);
    EXPECT_EQ(getVornServState(), VORN_READY_STATE);
    // Two slots are taken already, so 30 more registrations fill the 32, and the next one is
    // refused.
    for (int i = 2; i < 32; i++) {
        EXPECT_EQ(registerVornFeature([]() -> s32 { return 0; }), 0);
    }
    EXPECT_EQ(registerVornFeature([]() -> s32 { return 0; }), -1);

    u64 detail = 0;
    // The added values are joined as bits: 2 and 4, with the 1 that is present without being
    // added, give 7. The refused 65 leaves no trace, and operation 3 has no detail.
    ASSERT_EQ(addConfOperSuccResult(2), 0);
    ASSERT_EQ(addConfOperSuccResult(4), 0);
    EXPECT_EQ(addConfOperSuccResult(65), -1);
    monGetVornOperDetail(1, &detail);
    EXPECT_EQ(detail, 7u);
    monGetVornOperDetail(3, &detail);
    EXPECT_EQ(detail, 0u);
}

// The map 0x106 holds nodes 1, 2 and 8, and node 8 lies past the 8 nodes that the server counts.
// The plain map still shows it in byte 1, but the node numbers are 2.
TEST_F(MonAdaptorTest, NodeMapGetters)
{
    ASSERT_EQ(conf(clsInfo(kLocal, 2, 0x106, 7, 0, 2)), 0);
    u8 bitmap[VORN_NODE_BITMAP_BYTES];
    ASSERT_EQ(getVornClsNodeMap(bitmap), 0);
    EXPECT_EQ(bitmap[0], 0x06);
    EXPECT_EQ(bitmap[1], 0x01);
    ASSERT_EQ(getVornFaultNodeMap(bitmap), 0);
    // The fault map is the complement within nodes 0 to 7: 0x06 becomes 0xF9, and byte 1 stays
    // empty.
    EXPECT_EQ(bitmap[0], 0xF9);
    EXPECT_EQ(bitmap[1], 0x00);
    u16 num = 0;
    ASSERT_EQ(getVornClsNodeNum(&num), 0);
    EXPECT_EQ(num, 2);
    ASSERT_EQ(getVornWorkNodeNum(0, &num), 0);
    EXPECT_EQ(num, 2);
    // Work kind 0 counts the nodes, while 3 is refused.
    EXPECT_EQ(getVornWorkNodeNum(3, &num), -1);
    ASSERT_EQ(getVornClsWorkMap(bitmap), 0);
    EXPECT_EQ(bitmap[0], 0x06);
}

// The control mode is initialised first; then the start slot turns the cycle limit on and the stop
// slot turns it off.
TEST_F(MonAdaptorTest, CycleRequestControlThroughTheSlots)
{
    ASSERT_EQ(initVornReqCtrlMode(), 0);
    ASSERT_EQ(monStartCycleReqCtrl(nullptr, 0), 0);
    EXPECT_TRUE(checkReqCtrlInfo(VORN_CYCLE_CTRL_REQ));
    EXPECT_EQ(monStopCycleReqCtrl(nullptr, 0), 0);
    EXPECT_FALSE(checkReqCtrlInfo(VORN_CYCLE_CTRL_REQ));
}

// The conversion has its own flow, number 6, with 8 rows. It is first made to fail, then run to
// its end, and last asked for on a master.
TEST_F(MonAdaptorTest, StartSeparationOnStandbyRestoresFeaturesWhenConversionFails)
{
    auto convert = flow_test::recordingTable(s_vornConvertShareToSeparateFlow, 8, {0, 6, 7});
    setVornStartFlowForTest(6, convert.data(), 8);
    ASSERT_EQ(conf(clsInfo(0, 2, 0x7, 7, 1, 2)), 0);  // standby of shared storage
    MON_VORN_CLS_INFO_S sep = clsInfo(0, 2, 0x7, 7, 1, 8);
    flow_test::reset(3);
    EXPECT_EQ(vornStartSeparation(&sep, sizeof(sep)), -1);
    // The features of the record (8) were stored for the conversion and the earlier 2 put back
    // when it failed. The run mode stays at mirror write-back, as the conversion was not
    // completed.
    EXPECT_EQ(current().startWorkFeature, 2u);
    EXPECT_EQ(getVornServRunMode(), (u32)VORN_RUN_MODE_MIRROR_WRITE_BACK);
    flow_test::reset();
    EXPECT_EQ(vornStartSeparation(&sep, sizeof(sep)), 0);
    EXPECT_EQ(current().startWorkFeature, 8u);
    EXPECT_EQ(flow_test::calls().size(), 8u);
    // Write mode 1: the converted node runs write-back.
    EXPECT_EQ(getVornServRunMode(), (u32)VORN_RUN_MODE_WRITE_BACK);
    // The master and the slave are not converted.
    setVornServRole(VORN_MASTER_ROLE);
    flow_test::reset();
    EXPECT_EQ(vornStartSeparation(&sep, sizeof(sep)), 0);
    EXPECT_TRUE(flow_test::calls().empty());
}

namespace restart {
std::vector<std::string> calls;
// Notes the result and the opcode, and adds " msg" when the client's message was handed over,
// since the answer needs it.
s32 reply(s32 result, void *msg, u64 opcode)
{
    calls.push_back("reply " + std::to_string(result) + " " + std::to_string(opcode) + (msg != nullptr ? " msg" : ""));
    return 0;
}
s32 restartReq(void *, u32 length)
{
    calls.push_back("restart " + std::to_string(length));
    return 0;
}
}  // namespace restart

// The restart a client asks for reaches the database manager; without one
// the client is answered that it failed, with the request's opcode.
TEST_F(MonAdaptorTest, RestartOfInstancesIsAnsweredWithOrWithoutTheDatabaseManager)
{
    MON_VORN_OPER_SET_S set;
    fillVornServOperSet(&set);
    // The message is just an address here: the fakes look at the pointer or the length and do not
    // read the contents.
    int msg = 0;
    restart::calls.clear();
    core_test::upgrade().replyImportRetToMaster = restart::reply;
    EXPECT_EQ(set.restartDbInst(&msg, 7), 0);
    // No restart handler is installed yet, so the client gets -1 for opcode 60, while the
    // operation itself answers the monitor with 0.
    EXPECT_EQ(restart::calls, (std::vector<std::string>{"reply -1 60 msg"}));
    restart::calls.clear();
    core_test::upgrade().procVornReStartInstanceReq = restart::restartReq;
    EXPECT_EQ(set.restartDbInst(&msg, 7), 0);
    EXPECT_EQ(restart::calls, (std::vector<std::string>{"restart 7"}));
}

// Walks one server through configure, expand, shrink, synchronise and stop, calling the slots as
// the monitor does. The steps build on each other: each one needs the epoch and the role that the
// step before has left.
TEST_F(MonAdaptorTest, OperationsThroughTheSlotsOfTheOperationSet)
{
    MON_VORN_OPER_SET_S set;
    // Filled with ones first, so that the comparisons below hold for slots which the fill has
    // really written.
    memset(&set, 0xFF, sizeof(set));
    fillVornServOperSet(&set);
    EXPECT_EQ(set.writeBack, monWriteBack);
    EXPECT_EQ(set.writeThrough, monWriteThrough);
    EXPECT_EQ(set.updateRaid, monUpdateRaid);
    EXPECT_EQ(set.backupDb, vornBackupDb);
    EXPECT_EQ(set.restartDbInst, monRestartDbInst);
    ASSERT_NE(set.confServ, nullptr);
    ASSERT_NE(set.informLease, nullptr);
    EXPECT_EQ(set.repairDbFile(nullptr, 0), 0);

    MON_VORN_CLS_INFO_S info = clsInfo(kLocal, 2, 0x6, 7, 0, 2);
    ASSERT_EQ(set.confServ(&info, sizeof(info)), 0);
    EXPECT_EQ(getVornServState(), VORN_NORMAL_STATE);
    MON_VORN_HEARTBEAT_S hb {};
    ASSERT_EQ(set.heartBeat(&hb), 0);
    EXPECT_EQ(hb.role, (u32)VORN_MASTER_ROLE);
    EXPECT_EQ(hb.epoch, 7u);
    EXPECT_EQ(hb.status, (u32)MON_VORN_STATE_NORMAL);
    EXPECT_EQ(hb.curWorkFeature, 2u);
    EXPECT_EQ(set.checkServ(nullptr, 0), -1);  // no software RAID has recovered here

    // Epoch 3 is behind the configured 7; the next record differs from it in the epoch alone and
    // is accepted.
    MON_VORN_CLS_INFO_S stale = clsInfo(kLocal, 2, 0xE, 3, 0, 2);
    EXPECT_EQ(set.expandServ(&stale, sizeof(stale)), -1);
    MON_VORN_CLS_INFO_S grow = clsInfo(kLocal, 2, 0xE, 7, 0, 2);
    EXPECT_EQ(set.expandServ(&grow, sizeof(grow)), 0);
    EXPECT_EQ(current().nodeMap, 0xEu);
    // The slave changes from 2 to 3, so unlike a shrink that keeps its slave this one goes through
    // storage.
    MON_VORN_CLS_INFO_S shrink = clsInfo(kLocal, 3, 0x2, 7, 0, 2);
    EXPECT_EQ(set.shrinkServ(&shrink, sizeof(shrink)), 0);
    EXPECT_EQ(current().slaveNid, 3);
    EXPECT_EQ(fake::events.back(), "shrink all");

    MON_VORN_CLS_INFO_S sync = clsInfo(2, kLocal, 0x6, 8, 0, 2);
    ASSERT_EQ(set.syncServ(&sync, sizeof(sync)), 0);
    EXPECT_EQ(getVornServState(), VORN_CONFIG_STATE);
    EXPECT_EQ(getVornServRole(), VORN_SLAVE_ROLE);
    ASSERT_EQ(set.stopServ(nullptr, 0), 0);
    EXPECT_EQ(getVornServState(), VORN_READY_STATE);
    ASSERT_EQ(set.heartBeat(&hb), 0);
    EXPECT_EQ(hb.status, (u32)MON_VORN_STATE_READY);
    EXPECT_EQ(hb.epoch, 0u);
    // The stop has made the node a standby, and the disk check refuses that role before it asks
    // storage.
    EXPECT_EQ(set.checkDiskActive(nullptr, 0), -1);
}

}  // namespace

namespace {

// The node-change handler is registered with the event proxy itself: a
// second registration of the same pair, or a removal of one not registered,
// is refused by the proxy and logged with its result.
TEST(MonAdaptorEventTest, NodeChangeEventRegistration)
{
    core_test::LogWatch log;
    ASSERT_EQ(initVornServSysEventHandle(), 0);
    EXPECT_EQ(initVornServSysEventHandle(), -1);
    EXPECT_TRUE(log.has("VORN register node change event fail.ret:-1"));
    EXPECT_EQ(finiVornServSysEventHandle(), 0);
    EXPECT_NE(finiVornServSysEventHandle(), 0) << "the handler was removed by the first fini";
    // Nothing of the handler is left with the proxy.
    EXPECT_EQ(unRegEventProxyNotify(EVENT_PROXY_ID_CLUSTER_CHANGE, vornServerProcNodeChange), -1);
    // These tests have no fixture, so the tables are put back by hand.
    core_test::resetSubsysTables();
}

}  // namespace

namespace {

namespace monlib {
std::vector<std::string> calls;
s32 failAt = -1;  // 0 init client, 1 init mon, 2 register set, 3 register detail
// A copy of the set as it was handed over, so a test can compare its slots after the registration
// has returned.
MON_VORN_OPER_SET_S registered;
u16 module = 0;
u16 sentTo = 0xFFFF;
MON_VORN_CLS_INFO_S sentInfo;
// The name is noted before the chosen call fails, so the failing call also appears in the list.
s32 step(int n, const char *name)
{
    calls.emplace_back(name);
    return failAt == n ? -1 : 0;
}
s32 initCli() { return step(0, "initClsMonCli"); }
s32 initMon() { return step(1, "initVornMon"); }
s32 regSet(u16 pid, const MON_VORN_OPER_SET_S *set)
{
    module = pid;
    registered = *set;
    return step(2, "regVornMonOperSet");
}
s32 regDetail(MON_VORN_GET_OPER_DETAIL_FUNC) { return step(3, "regGetVornOperDetailFunc"); }
s32 unreg() { return step(4, "unregVornMonOperSet"); }
// Copies the record, so the test can check the node map that was sent apart from the one that is
// stored.
s32 sendOper(u16 nid, MON_VORN_CLS_INFO_S *info, u64 opcode)
{
    sentTo = nid;
    sentInfo = *info;
    calls.push_back("sendVornOperToVorn " + std::to_string(opcode));
    return 0;
}
}  // namespace monlib

class MonAdaptorInitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        core_test::resetSubsysTables();
        core_test::monitorClient().initClsMonCli = monlib::initCli;
        core_test::monitorClient().initVornMon = monlib::initMon;
        core_test::monitorClient().regVornMonOperSet = monlib::regSet;
        core_test::monitorClient().regGetVornOperDetailFunc = monlib::regDetail;
        core_test::monitorClient().unregVornMonOperSet = monlib::unreg;
        monlib::calls.clear();
        monlib::failAt = -1;
        resetVornClsInfoForTest();
    }
    void TearDown() override
    {
        core_test::resetSubsysTables();
        setVornSeamLocalNodeId(-1);
    }
};

// The client and the monitor library are initialised before the operation set is registered, and
// the detail function comes last. Until a configure arrives, the record has no master, no slave
// and epoch 0.
TEST_F(MonAdaptorInitTest, RegistersTheOperationSetUnderModule1073)
{
    ASSERT_EQ(initVornServMonAdaptor(), 0);
    EXPECT_EQ(monlib::calls, (std::vector<std::string>{"initClsMonCli", "initVornMon", "regVornMonOperSet",
                                                      "regGetVornOperDetailFunc"}));
    EXPECT_EQ(monlib::module, 1073);
    EXPECT_EQ(monlib::registered.confServ, monConfVornServ);
    EXPECT_EQ(monlib::registered.heartBeat, monGetVornServHbInfo);
    EXPECT_EQ(monlib::registered.informLease, monLeaseIllegalVornServ);
    MON_VORN_CLS_INFO_S info = current();
    EXPECT_EQ(info.masterNid, VORN_INVALID_NID);
    EXPECT_EQ(info.slaveNid, VORN_INVALID_NID);
    EXPECT_EQ(info.epoch, 0u);
    EXPECT_EQ(finiVornServMonAdaptor(), 0);
    EXPECT_EQ(monlib::calls.back(), "unregVornMonOperSet");
}

// Lets the four calls fail in turn. Each has its own log line, and the general line about
// registering is added for the two registrations (2 and 3) but not for the two initialisations.
TEST_F(MonAdaptorInitTest, EachFailingCallFailsTheRowWithItsLine)
{
    const char *lines[] = {"init cls mon client failed.", "init vorn mon failed.",
                           "VORN serv oper register to mon failed.",
                           "VORN serv oper get detail register to mon failed."};
    for (int i = 0; i < 4; i++) {
        // A new watch for each round, so that a line logged in an earlier round cannot satisfy
        // this one.
        core_test::LogWatch log;
        monlib::failAt = i;
        EXPECT_EQ(initVornServMonAdaptor(), -1) << i;
        EXPECT_TRUE(log.has(lines[i])) << i;
        EXPECT_EQ(log.has("register vorn serv oper tp mon failed."), i >= 2) << i;
    }
}

TEST_F(MonAdaptorInitTest, ConfigureRelayedToTheMonitorMasterDuringUpgrade)
{
    core_test::NodeFacts facts;
    facts.set("upgrade_state", CLUSTER_UPGRADE_STATE_OFFLINE);
    facts.set("upgrade_src_version", "M300E006P00SPC1");
    core_test::monitorClient().sendVornOperToVorn = monlib::sendOper;
    u16 monMaster = 0xFFFF;
    ASSERT_EQ(getClusterMasterId(&monMaster), 0);
    // The local node must differ from the monitor's master, or there would be no other node to
    // relay to.
    u16 local = monMaster == 1 ? 2 : 1;
    setVornSeamLocalNodeId(local);
    // The map holds the local node alone, with this node as master and no slave. That the
    // monitor's master is absent from it is what calls for the relay.
    MON_VORN_CLS_INFO_S info = clsInfo(local, 0xFFFF, 1u << local, 4, 0, 8);
    setVornClsInfoForTest(&info);
    setVornServRole(VORN_MASTER_ROLE);
    ASSERT_EQ(simulateMonSendConfServMsg(), 0);
    EXPECT_EQ(monlib::sentTo, monMaster);
    // The record sent has the monitor master's bit added to the local one; operation 1 is the
    // configure.
    EXPECT_EQ(monlib::sentInfo.nodeMap, (1u << local) | (1u << monMaster));
    EXPECT_EQ(monlib::calls.back(), "sendVornOperToVorn 1");
    // Already in the node map: nothing is sent.
    monlib::calls.clear();
    info.nodeMap |= 1u << monMaster;
    setVornClsInfoForTest(&info);
    EXPECT_EQ(simulateMonSendConfServMsg(), 0);
    EXPECT_TRUE(monlib::calls.empty());
    // Shared storage never relays.
    info.startWorkFeature = 2;
    info.nodeMap = 1u << local;
    setVornClsInfoForTest(&info);
    EXPECT_EQ(simulateMonSendConfServMsg(), 0);
    EXPECT_TRUE(monlib::calls.empty());
}

// Makes the stop of work fail: the check processors cannot be suspended.
s32 hangFails() { return -1; }
s32 wakeOk() { return 0; }

// A synchronise that cannot stop the running work does not return to its caller but ends the
// process. Exit code 1 must come from the synchronise itself, as 3 means that the start before it
// failed and 4 that the synchronise came back.
TEST(MonAdaptorDeathTest, SyncEndsTheProcessWhenStopFails)
{
    // In this style the child runs the test program afresh up to this statement, instead of going
    // on from a fork of a process that may have threads. The child therefore sets up all of its
    // state inside the statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            resetVornServFlowForTest();
            resetVornClsInfoForTest();
            core_test::resetSubsysTables();
            setVornSeamLocalNodeId(kLocal);
            static std::vector<ServFlowStep> table = flow_test::recordingTable(s_vornDiskModeFlow, 11, {5});
            setVornStartFlowForTest(0, table.data(), 11);
            MON_VORN_CLS_INFO_S info = clsInfo(kLocal, 2, 0x6, 7, 0, 2);
            setVornServRole(VORN_MASTER_ROLE);
            setVornClsInfoForTest(&info);
            if (startWorkVornServ() != 0) {
                _exit(3);
            }
            core_test::request().hangAllCheckProcessor = hangFails;
            core_test::request().wakeupAllCheckProcessor = wakeOk;
            (void)monSyncVornServ(&info, sizeof(info));
            _exit(4);
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace

namespace routes {
std::vector<std::string> calls;
// Read at the time of the call, so a test can change the answer without installing the function
// again.
bool versionsEqual = true;
// Reads the first 8 bytes of the record as its code, so the data must be at least that long. The
// record {20, 0} is noted as "writeBack 20 16".
s32 writeBack(void *data, u32 length)
{
    u64 code = 0;
    memcpy(&code, data, sizeof(code));
    calls.push_back("writeBack " + std::to_string(code) + " " + std::to_string(length));
    return 0;
}
// Fails on purpose, to show that storage's result reaches the monitor unchanged; the RAID update
// below does the same with 6.
s32 writeThrough(void *data, u32 length)
{
    u64 code = 0;
    memcpy(&code, data, sizeof(code));
    calls.push_back("writeThrough " + std::to_string(code) + " " + std::to_string(length));
    return -1;
}
s32 updateRaid()
{
    calls.push_back("updateRaid");
    return 6;
}
s32 backupResult = 0;
// Notes the argument, which must be 0 for a backup without a protection copy.
s32 backupAll(u32 protect)
{
    calls.push_back("backupAll " + std::to_string(protect));
    return backupResult;
}
}  // namespace routes

// The monitor's write-mode, RAID and backup operations reach storage's
// switch, its RAID update and the backup service, with their answers.
TEST_F(MonAdaptorTest, WriteModeRaidAndBackupOperationsReachTheirSubsystems)
{
    MON_VORN_OPER_SET_S set;
    fillVornServOperSet(&set);
    // Absent storage: nothing to switch or update.
    u64 record[2] = {22, 0};
    EXPECT_EQ(set.writeThrough(record, sizeof(record)), 0);
    EXPECT_EQ(set.updateRaid(nullptr, 0), 0);

    routes::calls.clear();
    core_test::storage().chgServToWriteBack = routes::writeBack;
    core_test::storage().chgServToWriteThrough = routes::writeThrough;
    core_test::storage().vornUpdateRaid = routes::updateRaid;
    core_test::storage().isSnapShotAndPaxosVersionEqual = [] { return routes::versionsEqual; };
    core_test::upgrade().startHandleVornBackup = routes::backupAll;
    record[0] = 20;
    EXPECT_EQ(set.writeBack(record, sizeof(record)), 0);
    record[0] = 29;
    EXPECT_EQ(set.writeThrough(record, sizeof(record)), -1);
    EXPECT_EQ(set.updateRaid(nullptr, 0), 6);

    // A backup of every disk database, without a protection copy, runs on
    // the master or the slave when no database lags and answers its own
    // result; it is refused while one lags; a standby skips it.
    setVornServRole(VORN_MASTER_ROLE);
    routes::versionsEqual = true;
    routes::backupResult = 0;
    EXPECT_EQ(set.backupDb(nullptr, 0), 0);
    routes::backupResult = -1;
    EXPECT_EQ(set.backupDb(nullptr, 0), -1);
    // From here on the backup service must not be reached: first a database lags, then the node is
    // a standby.
    routes::versionsEqual = false;
    EXPECT_EQ(set.backupDb(nullptr, 0), -1);
    setVornServRole(VORN_STANDBY_ROLE);
    EXPECT_EQ(set.backupDb(nullptr, 0), 0);
    // Four backup requests leave two backup calls, since the refused one and the skipped one add
    // nothing.
    EXPECT_EQ(routes::calls, (std::vector<std::string>{"writeBack 20 16", "writeThrough 29 16", "updateRaid",
                                                        "backupAll 0", "backupAll 0"}));
}
