// The master's snapshot decisions: the copy rule, the start-work decision
// from the newest reported copy, the push to a joining node, and the
// refusal of reports that do not come from the node they name.
#include "server/replication/snapshot_decide.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "outside/objdesc/objdesc.h"
#include "server/storage/instance/force_sync_list.h"
#include "server/replication/paxos_log_start.h"
#include "server/replication/repl_env.h"
#include "server/replication/repl_test_support.h"
#include "server/replication/snapshot_sync_list.h"
#include "server/storage/instance/db_inst.h"

namespace {

struct Master {
    repltest::FactsScope scope;
    u16 state = 5;  // starting work
    u16 role = 1;
    u64 nodeMap = 0x7;
    u64 ownVersion = 5000;
    bool writeCache = false;
    std::vector<std::pair<std::string, u16>> pushes;

    static Master *&current()
    {
        static Master *s = nullptr;
        return s;
    }

    Master()
    {
        current() = this;
        scope.facts.servState = [] { return current()->state; };
        scope.facts.role = [] { return current()->role; };
        scope.facts.clsEpoch = [] { return 9u; };
        scope.facts.clsNodes = [](VornClsNodes *info) {
            *info = VornClsNodes {current()->nodeMap, 0, 1};
            return 0;
        };
        scope.facts.workNodeNum = [](u32) { return 2u; };
        scope.lookup.writeCacheByName = [](const char *) { return current()->writeCache; };
        scope.lookup.mediaByName = [](const char *, u32 *m) {
            *m = DB_MEDIA_STORE;
            return 0;
        };
        scope.install();
        VornReplEnv env;
        env.getDbSnapshotVersionByDbName = [](const char *, u64 *v) {
            *v = current()->ownVersion;
            return 0;
        };
        env.pushDbToNode = [](u32, const char *name, u16 node) {
            current()->pushes.push_back({name, node});
            return 0;
        };
        installVornReplEnv(env);
        initVornSnapshotManager();
        clearForceSyncList();
        addDBInfoToSyncList(0, "cfg.db");
        addDBInfoToSyncList(0, "vorn_metadata.db");
    }
    ~Master()
    {
        destoryVornSnapshotManager();
        installVornReplEnv(VornReplEnv {});
        current() = nullptr;
    }
};

char kCfg[] = "cfg.db";
char kMeta[] = "vorn_metadata.db";

SnapshotSyncDbInfo report(u16 node, u64 version, char *name = kCfg, s32 synced = 0, u32 epoch = 9)
{
    return SnapshotSyncDbInfo {node, name, version, synced, epoch, 77, 0};
}

SnapshotSyncNodeInfo decideOne(const SnapshotSyncDbInfo &r, u16 sender)
{
    SnapshotSyncNodeInfo d {};
    EXPECT_EQ(0, handleSyncSnapshotReq(&r, sender, &d));
    return d;
}

SnapshotSyncNodeInfo decideOne(const SnapshotSyncDbInfo &r) { return decideOne(r, r.nodeId); }

struct RuleCase {
    const char *name;
    u64 reference;
    u64 version;
    char *db;
    bool writeCache;
    u8 force;
    bool forceListed;
    bool copy;
};

class CopyRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(CopyRule, Decides)
{
    const RuleCase &c = GetParam();
    Master m;
    m.writeCache = c.writeCache;
    if (c.forceListed) {
        addForceSyncList(c.db);
    }
    SnapshotSyncDbInfo r = report(1, c.version, c.db);
    r.force = c.force;
    EXPECT_EQ(c.copy, isNeedSyncSnapshot(c.reference, &r));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CopyRule,
    ::testing::Values(RuleCase {"disk_in_limit", 5000, 4700, kCfg, false, 0, false, false},
                      RuleCase {"disk_at_limit", 5000, 4000, kCfg, false, 0, false, false},
                      RuleCase {"disk_past_limit", 5000, 3900, kCfg, false, 0, false, true},
                      RuleCase {"cache_past_limit", 5000, 4500, kCfg, true, 0, false, true},
                      RuleCase {"metadata_behind", 5000, 4999, kMeta, false, 0, false, true},
                      RuleCase {"metadata_equal", 5000, 5000, kMeta, false, 0, false, false},
                      RuleCase {"zero_behind", 1, 0, kCfg, false, 0, false, true},
                      RuleCase {"zero_equal", 0, 0, kCfg, false, 0, false, false},
                      RuleCase {"forced_report_behind", 10, 9, kCfg, false, 1, false, true},
                      RuleCase {"listed_for_force", 10, 10, kCfg, false, 0, true, true},
                      RuleCase {"top_of_range", ~0ULL, ~0ULL - 5, kCfg, false, 0, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Two working nodes report 5000 and 3900 while the master starts work: the
// first waits for the other, then the newest copy is the source.
TEST(StartWork, NewestCopyIsTheSource)
{
    Master m;
    SnapshotSyncNodeInfo d = decideOne(report(0, 5000));
    EXPECT_EQ(VORN_SNAPSHOT_NOT_DECIDED, d.decision);
    d = decideOne(report(1, 3900));
    EXPECT_EQ(SNAPSHOT_SYNC_COPY, d.decision);
    EXPECT_EQ(0, d.srcNode);
    d = decideOne(report(0, 5000));
    EXPECT_EQ(SNAPSHOT_SYNC_IN_SYNC, d.decision);
    EXPECT_TRUE(m.pushes.empty());
}

TEST(StartWork, SourceOfAForcedDatabaseFetchesFromItself)
{
    Master m;
    addForceSyncList("cfg.db");
    decideOne(report(0, 5000));
    SnapshotSyncNodeInfo d = decideOne(report(1, 5000));
    EXPECT_EQ(SNAPSHOT_SYNC_COPY, d.decision);
    d = decideOne(report(0, 5000));
    EXPECT_EQ(SNAPSHOT_SYNC_COPY, d.decision);
    EXPECT_EQ(0, d.srcNode);
}

// The master's own consensus log of cfg.db (database 5, instance 3): where
// it begins while the instance runs; a stopped instance answers nothing.
struct OwnLog {
    static u64 &first()
    {
        static u64 s = 0;
        return s;
    }
    static bool &running()
    {
        static bool s = false;
        return s;
    }
    OwnLog(Master &m, u64 begin)
    {
        first() = begin;
        running() = true;
        forgetPaxosLogStarts();
        m.scope.lookup.dbIdByName = [](const char *name, s32 *id) {
            *id = 5;
            return strcmp(name, "cfg.db") == 0 ? 0 : -1;
        };
        m.scope.lookup.paxosIdByDbId = [](s32 db, s32 *id) {
            *id = running() ? 3 : -1;
            return db == 5 && running() ? 0 : -1;
        };
        m.scope.lookup.dbIdOfPaxosInst = [](s32 id) { return id == 3 ? 5 : -1; };
        m.scope.lookup.dbNameById = [](s32 db, char *name, u32 size) {
            return db == 5 ? (snprintf(name, size, "cfg.db") > 0 ? 0 : -1) : -1;
        };
        m.scope.install();
        VornPaxosLib lib;
        lib.paxosGetMinVersion = [](s32 id, u64 *v) {
            if (id != 3 || !running()) {
                return (s32)PAXOS_ERROR;
            }
            *v = first();
            return 0;
        };
        installVornPaxosLib(lib);
    }
    ~OwnLog()
    {
        forgetPaxosLogStarts();
        installVornPaxosLib(VornPaxosLib {});
    }
};

// Copies a little behind (within the lag limit) against a master whose log
// begins at 4900: one that ends right below it is caught up from the log,
// one further down cannot be and is copied.
TEST(LogStart, ACopyBelowTheMastersLogIsCopied)
{
    struct Case {
        u64 version;
        bool copy;
    };
    for (Case c : {Case {4850, true}, Case {4898, true}, Case {4899, false}, Case {4950, false}}) {
        Master m;
        m.state = 3;
        OwnLog log(m, 4900);
        SnapshotSyncDbInfo r = report(1, c.version);
        EXPECT_EQ(c.copy, isNeedSyncSnapshot(5000, &r)) << c.version;
    }
}

// The master starts work with its instances stopped: where its log began
// when the instance stopped decides, and the lagging node fetches the
// master's copy before any consensus instance starts; without that
// knowledge (a master just started) the lag limit alone decides. The
// instance id a database's record still names may meanwhile belong to
// another database's log (here one that begins at 1): it is not asked.
TEST(LogStart, AStartingMasterUsesWhereItsLogBeganWhenItStopped)
{
    for (bool noted : {true, false}) {
        Master m;
        OwnLog log(m, 4900);
        if (noted) {
            notePaxosLogStart(3);
        }
        OwnLog::first() = 1;
        decideOne(report(0, 5000));
        SnapshotSyncNodeInfo d = decideOne(report(1, 4850));
        EXPECT_EQ(noted ? SNAPSHOT_SYNC_COPY : SNAPSHOT_SYNC_IN_SYNC, d.decision) << noted;
        EXPECT_EQ(0, d.srcNode);
    }
}

// A joining node below the serving master's live log is pushed a copy.
TEST(LogStart, AJoiningNodeBelowTheLiveLogIsPushed)
{
    Master m;
    m.state = 3;
    OwnLog log(m, 4900);
    SnapshotSyncNodeInfo d = decideOne(report(1, 4850));
    EXPECT_EQ(SNAPSHOT_SYNC_DONE, d.decision);
    ASSERT_EQ(1u, m.pushes.size());
    EXPECT_EQ(1, m.pushes[0].second);
}

// A serving master with 5000 and a joining node with 3000: pushed, answered
// 6 again while the node reports unsynced, then 2 once it reports synced.
TEST(NewNode, LaggingNodeIsPushedTheMastersCopy)
{
    Master m;
    m.state = 3;
    SnapshotSyncNodeInfo d = decideOne(report(1, 3000));
    EXPECT_EQ(SNAPSHOT_SYNC_DONE, d.decision);
    EXPECT_EQ((std::vector<std::pair<std::string, u16>> {{"cfg.db", 1}}), m.pushes);
    d = decideOne(report(1, 3000));
    EXPECT_EQ(SNAPSHOT_SYNC_DONE, d.decision);
    EXPECT_EQ(1u, m.pushes.size());
    d = decideOne(report(1, 5000, kCfg, 1));
    EXPECT_EQ(SNAPSHOT_SYNC_IN_SYNC, d.decision);
    EXPECT_EQ(1u, m.pushes.size());
}

struct RefuseCase {
    const char *name;
    u16 state;
    u16 role;
    u64 ownVersion;
    u32 epoch;
    u16 reportedNode;
    u16 sender;
};

class Refused : public ::testing::TestWithParam<RefuseCase> {};

TEST_P(Refused, NothingIsCopied)
{
    const RefuseCase &c = GetParam();
    Master m;
    m.state = c.state;
    m.role = c.role;
    m.ownVersion = c.ownVersion;
    SnapshotSyncNodeInfo d = decideOne(report(c.reportedNode, 3000, kCfg, 0, c.epoch), c.sender);
    EXPECT_EQ(SNAPSHOT_SYNC_REFUSED, d.decision);
    EXPECT_EQ(VORN_SNAPSHOT_NO_NODE, d.srcNode);
    EXPECT_TRUE(m.pushes.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, Refused,
                         ::testing::Values(RefuseCase {"master_older", 3, 1, 100, 9, 1, 1},
                                           RefuseCase {"foreign_epoch", 3, 1, 5000, 8, 1, 1},
                                           RefuseCase {"not_master", 3, 2, 5000, 9, 1, 1},
                                           // A node reporting in another node's name.
                                           RefuseCase {"names_another_node", 3, 1, 5000, 9, 1, 2},
                                           RefuseCase {"names_another_node_starting", 5, 1, 5000, 9, 1, 2},
                                           // A sender outside the cluster.
                                           RefuseCase {"not_a_member", 3, 1, 5000, 9, 5, 5},
                                           RefuseCase {"no_such_node", 3, 1, 5000, 9, 0xFFFF, 0xFFFF}),
                         [](const auto &info) { return std::string(info.param.name); });

// A node the monitor brings back reports before the master's own map holds
// it again: a node the cluster manager sees online is taken.
TEST(NewNode, ReturningNodeOnlineForTheClusterManagerIsTaken)
{
    Master m;
    m.state = 3;
    m.nodeMap = 0x1;
    m.scope.facts.onlineNodeMap = [](u64 *map) {
        *map = 0x3;
        return 0;
    };
    m.scope.install();
    EXPECT_EQ(SNAPSHOT_SYNC_IN_SYNC, decideOne(report(1, 4900, kCfg, 0, 9)).decision);
    EXPECT_EQ(SNAPSHOT_SYNC_REFUSED, decideOne(report(2, 4900, kCfg, 0, 9)).decision);
}

// A database the serving master lists but never started, its type unknown
// here (it waits for the degraded-database deletion), is no reason to refuse
// a joining node: the node needs no copy, and its start goes on. One the
// master cannot read for another reason is still refused.
TEST(NewNode, ADatabaseOfATypeUnknownHereIsNotRefused)
{
    std::string here = __FILE__;
    ASSERT_EQ(0, initPLOVManagerFromFile(
                     (here.substr(0, here.rfind("/server/replication/")) + "/outside/objdesc/vorn-objects.conf").c_str()));
    struct Case {
        const char *type;  // nullptr: the master holds no such database
        u16 decision;
    } cases[] = {
        {"gone_type", SNAPSHOT_SYNC_IN_SYNC},
        {"disk_database", SNAPSHOT_SYNC_REFUSED},
        {nullptr, SNAPSHOT_SYNC_REFUSED},
    };
    static const char *s_type = nullptr;
    for (const Case &c : cases) {
        Master m;
        m.state = 3;
        s_type = c.type;
        m.scope.lookup.dbTypeByName = [](const char *, char *type, u32 size) {
            if (s_type == nullptr) {
                return -1;
            }
            snprintf(type, size, "%s", s_type);
            return 0;
        };
        m.scope.install();
        VornReplEnv env = vornReplEnv();
        env.getDbSnapshotVersionByDbName = [](const char *, u64 *) { return -1; };
        installVornReplEnv(env);
        SnapshotSyncNodeInfo d = decideOne(report(1, 4900));
        EXPECT_EQ(c.decision, d.decision) << (c.type != nullptr ? c.type : "none");
        EXPECT_EQ(VORN_SNAPSHOT_NO_NODE, d.srcNode);
        EXPECT_TRUE(m.pushes.empty());
    }
}

TEST(NewNode, AnyEpochIsAccepted)
{
    Master m;
    m.state = 3;
    SnapshotSyncNodeInfo d = decideOne(report(1, 4900, kCfg, 0, VORN_SNAPSHOT_NO_EPOCH));
    EXPECT_EQ(SNAPSHOT_SYNC_IN_SYNC, d.decision);
}

TEST(SyncList, SourceIsTheEarliestOfTheNewest)
{
    Master m;
    addSnapshotInfoToList("cfg.db", 1, 50, 0);
    addSnapshotInfoToList("cfg.db", 0, 70, 0);
    addSnapshotInfoToList("cfg.db", 2, 70, 0);
    u64 v = 0;
    EXPECT_EQ(0, getSyncSourceNodeId("cfg.db", &v));
    EXPECT_EQ(70u, v);
}

TEST(SyncList, MasterNeedsEveryWorkingNodeSynced)
{
    Master m;
    stopVornSnapshotManager();
    EXPECT_TRUE(isAllSnapshotVersionSynced());
    addDBInfoToSyncList(0, "cfg.db");
    addSnapshotInfoToList("cfg.db", 1, 50, 1);
    EXPECT_FALSE(isAllSnapshotVersionSynced());
    addSnapshotInfoToList("cfg.db", 0, 50, 1);
    EXPECT_TRUE(isAllSnapshotVersionSynced());
}

TEST(SyncList, StopTakesCompletedNamesOffTheNeedList)
{
    Master m;
    addForceSyncList("a");
    addForceSyncList("b");
    EXPECT_EQ(-1, addForceSyncList("b"));
    addCompleteForceSyncList("b");
    addCompleteForceSyncList("c");
    EXPECT_EQ(0, stopVornSnapshotManager());
    EXPECT_EQ(std::vector<std::string> {"a"}, getNeedForceSyncList());
    EXPECT_FALSE(isInCompleteForceSyncList("b"));
    EXPECT_FALSE(isDbInSyncList("cfg.db"));
}

}  // namespace

#include "server/replication/snapshot_report_handle.h"

namespace {

// A message of node 2 that carries a report in node 1's name and one in its
// own: the forged one is refused and pushes nothing; each is answered in
// its place.
TEST(ReportMessage, EachRecordIsDecidedForTheSenderOfTheMessage)
{
    Master m;
    m.state = 3;
    ARCHIVE_OBJ_S *request = createArchiveObj();
    SnapshotSyncDbInfo forged = report(1, 3000);
    SnapshotSyncDbInfo own = report(2, 4900);
    ASSERT_EQ(0, addSyncDBInfoToArch(request, &forged));
    ASSERT_EQ(0, addSyncDBInfoToArch(request, &own));
    ARCHIVE_OBJ_S *reply = createArchiveObj();
    ASSERT_EQ(0, decideSnapshotReports(request, 2, reply));
    u32 count = 0;
    ASSERT_EQ(0, getArchiveObjOperNum(reply, &count));
    ASSERT_EQ(2u, count);
    std::vector<u16> decisions;
    mvArchiveObjFristOperPos(reply);
    for (u32 i = 0; i < count; i++) {
        u64 op = 0;
        ASSERT_EQ(0, IArchiveStartObjOper(reply, &op));
        SnapshotSyncNodeInfo d {};
        ASSERT_EQ(0, getSyncNodeInfoFromArch(reply, &d));
        decisions.push_back(d.decision);
    }
    EXPECT_EQ((std::vector<u16> {SNAPSHOT_SYNC_REFUSED, SNAPSHOT_SYNC_IN_SYNC}), decisions);
    EXPECT_TRUE(m.pushes.empty());
    freeArchiveObj(request);
    freeArchiveObj(reply);
}

// A message without any report record was not built by a node (a node with
// nothing to report sends nothing): it is refused whole, so its sender gets
// the error answer instead of an empty acknowledgement.
TEST(ReportMessage, AMessageWithoutAReportIsRefused)
{
    Master m;
    m.state = 3;
    ARCHIVE_OBJ_S *empty = createArchiveObj();
    ARCHIVE_OBJ_S *stray = createArchiveObj();
    ASSERT_EQ(0, OArchiveStartObjOper(stray, 64));
    stray->ops->setInt32(stray, 29, 7);
    for (ARCHIVE_OBJ_S *request : {empty, stray}) {
        ARCHIVE_OBJ_S *reply = createArchiveObj();
        EXPECT_EQ(-1, decideSnapshotReports(request, 2, reply));
        freeArchiveObj(reply);
        freeArchiveObj(request);
    }
    EXPECT_TRUE(m.pushes.empty());
}

}  // namespace
