// The online-upgrade events as each moves the server's state, starts the
// waiting features and raises the service schema version.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "outside/notifyproxy/notifyproxy.h"
#include "server/core/core_node.h"
#include "server/core/core_test_support.h"
#include "server/core/serv_facts.h"
#include "server/core/serv_state.h"
#include "server/core/subsys_test_support.h"
#include "server/schema/degrade_db.h"
#include "server/schema/upgrade_compose.h"
#include "server/schema/upgrade_events.h"
#include "server/schema/upgrade_version.h"

namespace {

// Opcodes the handlers queued, in order; the stub below records them in place of the monitor's
// queue.
std::vector<u32> g_queued;

// Answers 0, so the handler takes its path without the "add oper failed." log.
s32 queueOp(u16, ARCHIVE_OBJ_S *, u32 opcode, void *, u32)
{
    g_queued.push_back(opcode);
    return 0;
}

// The node id that masterIs reports; a test sets it to choose whether local node 1 is the master.
u16 g_master = 0;
s32 masterIs(u16 *nid)
{
    *nid = g_master;
    return 0;
}

// Runs the handlers against replaced seams: the monitor queue, the master lookup and the local
// node id. The handlers are called directly, with no event service between.
class UpgradeEventsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_queued.clear();
        // The reset comes before the stub is put in, since it would otherwise undo it.
        core_test::resetSubsysTables();
        core_test::monitorClient().addClsMonOpToQueue = queueOp;
        VornServFacts facts;
        facts.clsMasterId = masterIs;
        (void)setVornServFacts(&facts);
        // Node 1 matches the bit that bitmap53 sets.
        setVornSeamLocalNodeId(1);
    }
    // The server state and the seams are process-wide, so they are put back for the tests that
    // follow.
    void TearDown() override
    {
        setVornServState(VORN_INIT_STATE);
        (void)setVornServFacts(nullptr);
        setVornSeamLocalNodeId(-1);
        core_test::resetSubsysTables();
    }
};

// Sends a full-length event 54; the arguments are the three words of the record in their order.
void status54(u32 status, u32 mode, u32 third)
{
    EVENT_UPGRADE_STATUS_S s {status, mode, third};
    processUpgradeState(EVENT_PROXY_ID_SET_UPGRADE_STATUS, &s, sizeof(s));
}

void bitmap53()
{
    u8 map[8] = {0x02};  // node 1
    processUpgradeBitMap(EVENT_PROXY_ID_ONLINE_UPGRADE, map, sizeof(map));
}

// Null and zero length are valid here, because this handler reads nothing but the event id.
void fini108() { processSysNotifyUpgradeFini(EVENT_PROXY_ID_UPGRADE_NOTIFY_START_WORK, nullptr, 0); }

// One row: the state before, the event sent, the state expected after, and whether the feature
// start must be queued.
struct StateCase {
    const char *name;
    u16 before;
    void (*event)();
    u16 after;
    bool startsFeatures;
};

// The rows cover both sides of each condition. For event 54, status, mode and third word are each
// spoiled in turn while the state is upgrade, and then a good record is sent in two other states.
// Only the row with status 2, mode 0, third word 0 in the upgrade state starts the features;
// status 3 ends the upgrade without them.
TEST_F(UpgradeEventsTest, EachEventMovesOnlyTheStatesItNames)
{
    const StateCase cases[] = {
        {"53 in normal", VORN_NORMAL_STATE, bitmap53, VORN_UPGRADE_STATE, false},
        {"53 in ready", VORN_READY_STATE, bitmap53, VORN_READY_STATE, false},
        {"53 in upgrade", VORN_UPGRADE_STATE, bitmap53, VORN_UPGRADE_STATE, false},
        {"54 done in upgrade", VORN_UPGRADE_STATE, [] { status54(2, 0, 0); }, VORN_NORMAL_STATE, true},
        {"54 ended in upgrade", VORN_UPGRADE_STATE, [] { status54(3, 0, 0); }, VORN_NORMAL_STATE, false},
        {"54 running in upgrade", VORN_UPGRADE_STATE, [] { status54(1, 0, 0); }, VORN_UPGRADE_STATE, false},
        {"54 other mode", VORN_UPGRADE_STATE, [] { status54(2, 1, 0); }, VORN_UPGRADE_STATE, false},
        {"54 third word set", VORN_UPGRADE_STATE, [] { status54(2, 0, 7); }, VORN_UPGRADE_STATE, false},
        {"54 done in normal", VORN_NORMAL_STATE, [] { status54(2, 0, 0); }, VORN_NORMAL_STATE, false},
        {"54 done in abnormal", VORN_ABNORMAL_STATE, [] { status54(2, 0, 0); }, VORN_ABNORMAL_STATE, false},
        {"108 in upgrade", VORN_UPGRADE_STATE, fini108, VORN_NORMAL_STATE, false},
        {"108 in config", VORN_CONFIG_STATE, fini108, VORN_CONFIG_STATE, false},
    };
    for (const StateCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per row, so an opcode queued by an earlier row cannot satisfy or spoil this one.
        g_queued.clear();
        setVornServState(c.before);
        c.event();
        EXPECT_EQ(c.after, getVornServState());
        EXPECT_EQ(c.startsFeatures ? std::vector<u32> {CLS_MON_OPER_START_FEATURE} : std::vector<u32> {}, g_queued);
    }
}

// The log line is checked beside the value, because the version is global and could already hold
// the expected number before the event.
TEST_F(UpgradeEventsTest, TheEndOfAnUpgradeSetsTheServiceSchemaVersion)
{
    core_test::LogWatch log;
    setVornServState(VORN_UPGRADE_STATE);
    status54(2, 0, 0);
    EXPECT_EQ(VORN_CUR_SCHEMA_VERSION, getServiceSchemaVersion());
    EXPECT_TRUE(log.has("Set new service schema version (20170937) success."));
    EXPECT_TRUE(log.has("Process upgrade state(2) and type(0) OK."));
}

TEST_F(UpgradeEventsTest, AServiceSchemaVersionNeverGoesDown)
{
    ASSERT_EQ(0, setServiceSchemaVersion(VORN_CUR_SCHEMA_VERSION));
    core_test::LogWatch log;
    // 20170900 is below the 20170937 just set, so the setter refuses it and the stored value
    // stays.
    EXPECT_EQ(-1, setServiceSchemaVersion(20170900));
    EXPECT_EQ(VORN_CUR_SCHEMA_VERSION, getServiceSchemaVersion());
    EXPECT_TRUE(log.has("Set service schema version failed.service_schema:20170937,set_sechema:20170900"));
}

TEST_F(UpgradeEventsTest, MalformedEventsAreLoggedAndChangeNothing)
{
    // The normal state is the one a good bitmap would change, so an unchanged state shows that the
    // three calls were refused.
    setVornServState(VORN_NORMAL_STATE);
    core_test::LogWatch log;
    u8 map[4] = {0xff};
    processUpgradeBitMap(EVENT_PROXY_ID_ONLINE_UPGRADE, nullptr, 4);
    processUpgradeBitMap(EVENT_PROXY_ID_ONLINE_UPGRADE, map, 0);
    // The payload is good and only the id is wrong, so this one must log "not match" and leave the
    // parameter error count at two.
    processUpgradeBitMap(EVENT_PROXY_ID_SET_UPGRADE_STATUS, map, sizeof(map));
    EXPECT_EQ(VORN_NORMAL_STATE, getVornServState());
    EXPECT_EQ(2u, log.count("Event EVENT_ONLINE_UPGRADE parameter error."));
    EXPECT_TRUE(log.has("Event EVENT_ONLINE_UPGRADE not match."));

    // Likewise the upgrade state is the one that events 54 and 108 would end.
    setVornServState(VORN_UPGRADE_STATE);
    // A record shorter than its three words is refused, not read past.
    u32 shortRecord[2] = {2, 0};
    // Two words are 8 bytes, less than the three-word record, although status 2 and mode 0 would
    // otherwise end the upgrade.
    processUpgradeState(EVENT_PROXY_ID_SET_UPGRADE_STATUS, shortRecord, sizeof(shortRecord));
    // The same short record with a wrong id logs "not match", since the id is checked before the
    // length.
    processUpgradeState(EVENT_PROXY_ID_ONLINE_UPGRADE, shortRecord, sizeof(shortRecord));
    processSysNotifyUpgradeFini(EVENT_PROXY_ID_ONLINE_UPGRADE, nullptr, 0);
    EXPECT_EQ(VORN_UPGRADE_STATE, getVornServState());
    EXPECT_TRUE(log.has("Event EVENT_CLS_SET_UPGRADE_STATUS parameter error."));
    EXPECT_TRUE(log.has("Event EVENT_CLS_SET_UPGRADE_STATUS not match."));
    EXPECT_TRUE(log.has("Event EVENT_UPGRADE_NOTIFY_VORN_START_WORK not match."));
    EXPECT_TRUE(g_queued.empty());
}

TEST_F(UpgradeEventsTest, TheMasterInTheBitmapSaysItGotTheEvent)
{
    core_test::LogWatch log;
    setVornServState(VORN_NORMAL_STATE);
    // Node 1 is in the bitmap but node 0 is master, so the master line must be missing while the
    // closing line still comes.
    g_master = 0;
    bitmap53();
    EXPECT_FALSE(log.has("VORN master get upgrade Event."));
    EXPECT_TRUE(log.has("Process upgrade bitmap(2) OK."));
    g_master = 1;
    // The server is already in the upgrade state from the first call; the master line does not
    // depend on the state.
    bitmap53();
    EXPECT_TRUE(log.has("VORN master get upgrade Event."));
    // A bitmap longer than 64 bytes is read up to its 64th byte.
    log.clear();
    // Node 1's bit is in byte 0, so it survives the cut to the map's length.
    std::vector<u8> longMap(100, 0);
    longMap[0] = 0x02;
    processUpgradeBitMap(EVENT_PROXY_ID_ONLINE_UPGRADE, longMap.data(), (u32)longMap.size());
    EXPECT_TRUE(log.has("VORN master get upgrade Event."));
}

TEST_F(UpgradeEventsTest, TheThreeEventsAreRegisteredAndReleasedInOrder)
{
    ASSERT_EQ(0, registerUpgradeEvent());
    // Registered: a second registration of the same pair is refused.
    core_test::LogWatch log;
    // The refusal comes at the first row, so the message is that row's and the three pairs from
    // the first call stay registered for the release below.
    EXPECT_EQ(-1, registerUpgradeEvent());
    EXPECT_TRUE(log.has("Register event EVENT_ONLINE_UPGRADE failed."));
    ASSERT_EQ(0, unRegisterUpgradeEvent());
    EXPECT_EQ(-1, unRegisterUpgradeEvent());
    EXPECT_TRUE(log.has("UnRegister event EVENT_ONLINE_UPGRADE failed."));
}

}  // namespace

namespace {

// Admission stores the version the monitor's operations and event 54 set,
// not a constant of its own; the monitor's setter reaches the same version.
TEST(UpgradeCompose, AdmissionAndTheMonitorShareTheServiceSchemaVersion)
{
    // Checks the wiring by function address, then by effect: a version set through the monitor's
    // operations must be read back through the request environment.
    VornReqEnv env;
    offerUpgradeToRequest(env);
    EXPECT_EQ(&getServiceSchemaVersion, env.getServiceSchemaVersion);
    VornUpgradeOps ops;
    offerUpgradeToCore(ops);
    ops.setServiceSchemaVersion(VORN_CUR_SCHEMA_VERSION);
    EXPECT_EQ(VORN_CUR_SCHEMA_VERSION, env.getServiceSchemaVersion());
    VornStoragePeers peers;
    offerUpgradeToStoragePeers(peers);
    EXPECT_EQ(&startCheckSchemaUpgrade, peers.startCheckSchemaUpgrade);
    EXPECT_EQ(&upgradeDbFile, peers.upgradeDbFile);
    VornStorageOps storage;
    offerDegradeToStorageOps(storage);
    EXPECT_EQ(&vornProcessDegradeDb, storage.vornProcessDegradeDb);
}

}  // namespace
