// The synchronisation loop of a starting node, in logical time: it ends
// when every database is confirmed, and gives up, emptying the list, after
// 300 reports, 60 s, a refusal, without a master, when a node goes down or
// when the monitor has sent a newer operation.
#include "server/replication/snapshot_check.h"

#include <gtest/gtest.h>

#include "server/storage/instance/force_sync_list.h"
#include "server/proto/clock_test_support.h"
#include "server/replication/repl_env.h"
#include "server/replication/repl_test_support.h"
#include "server/replication/snapshot_sync_list.h"

namespace {

struct Loop {
    repltest::FactsScope scope;
    u64 clock = 0;
    u32 reports = 0;
    u32 syncAfter = ~0u;     // the master confirms at this report
    u32 readyAfter = ~0u;    // the copies are fetched (ready) at this report
    u32 failAfter = ~0u;     // from this report on, every fetch fails
    u32 refuseAfter = ~0u;   // the master refuses at this report
    u32 downAfter = ~0u;     // a node goes down after this many reports
    u32 movedOnAfter = ~0u;  // the monitor sends a newer operation after this many
    u64 reportCostNs = 0;    // time a report takes
    u16 master = 0;
    u32 workNodes = 2;
    s32 dirResult = 0;  // what making a database directory gives

    static Loop *&current()
    {
        static Loop *s = nullptr;
        return s;
    }

    Loop()
    {
        current() = this;
        VornReplEnv env;
        useTestClock([] { return current()->clock; }, nullptr);
        // The pause passes in logical time unless the list moved since seen.
        env.waitSyncProgressMs = [](u64 seen, u32 ms) {
            if (syncListProgress() == seen) {
                current()->clock += static_cast<u64>(ms) * 1000000;
            }
        };
        scope.facts.clsMasterId = [](u16 *nid) {
            *nid = current()->master;
            return 0;
        };
        scope.facts.workNodeNum = [](u32) { return current()->workNodes; };
        // Node 1 holds copies and leaves the cluster manager's online nodes
        // after downAfter reports.
        scope.facts.clsWorkMap = [](u64 *map) {
            *map = 0x3;
            return 0;
        };
        scope.facts.onlineNodeMap = [](u64 *map) {
            *map = current()->reports >= current()->downAfter ? 0x1 : 0x3;
            return 0;
        };
        scope.facts.monitorMovedOn = [] { return current()->reports >= current()->movedOnAfter; };
        scope.install();
        env.makeMetaDbDirectory = [] { return current()->dirResult; };
        env.makeNonMirrorDbDirectory = [] { return current()->dirResult; };
        env.sendReportToMaster = [](u16, ARCHIVE_OBJ_S *a) {
            freeArchiveObj(a);
            Loop *l = current();
            l->reports++;
            l->clock += l->reportCostNs;
            if (l->reports >= l->failAfter) {
                for (const SyncDbEntry &e : getSyncListCopy()) {
                    setDbSyncStatusByName(e.name.c_str(), VORN_SNAPSHOT_SYNC_DOING);
                    setDbSyncStatusByName(e.name.c_str(), VORN_SNAPSHOT_NOT_SYNCED);
                }
            }
            if (l->reports == l->readyAfter) {
                for (const SyncDbEntry &e : getSyncListCopy()) {
                    setDbSyncStatusByName(e.name.c_str(), VORN_SNAPSHOT_READY);
                }
            }
            if (l->reports >= l->syncAfter) {
                for (const SyncDbEntry &e : getSyncListCopy()) {
                    setDbSyncStatusByName(e.name.c_str(), VORN_SNAPSHOT_SYNCED);
                }
            }
            if (l->reports >= l->refuseAfter) {
                for (const SyncDbEntry &e : getSyncListCopy()) {
                    setDbSyncStatusByName(e.name.c_str(), VORN_SNAPSHOT_REFUSED);
                }
            }
            return 0;
        };
        installVornReplEnv(env);
        initVornSnapshotManager();
        clearForceSyncList();
        addDBInfoToSyncList(0, "cfg.db");
    }
    ~Loop()
    {
        destoryVornSnapshotManager();
        installVornReplEnv(VornReplEnv {});
        useRealClock();
        current() = nullptr;
    }
};

TEST(SnapshotCheck, SingleNodeIsDoneAtOnce)
{
    Loop l;
    l.workNodes = 1;
    EXPECT_EQ(0, startVornSnapshotCheck());
    EXPECT_EQ(0u, l.reports);
}

TEST(SnapshotCheck, ConfirmedDatabaseEndsTheLoopAndTakesCompletedForcedCopiesOff)
{
    Loop l;
    l.syncAfter = 3;
    addForceSyncList("cfg.db");
    addCompleteForceSyncList("cfg.db");
    EXPECT_EQ(0, startVornSnapshotCheck());
    EXPECT_EQ(3u, l.reports);
    EXPECT_FALSE(isInForceSyncList("cfg.db"));
    EXPECT_TRUE(isDbInSyncList("cfg.db"));
}

// The pause between reports only spaces them out: the report whose answer
// confirms the last database ends the step at once, so three reports cost
// two pauses, not three.
TEST(SnapshotCheck, NoPauseAfterTheConfirmingReport)
{
    for (s32 (*step)() : {startVornSnapshotCheck, startVornMetadataCheck}) {
        Loop l;
        l.syncAfter = 3;
        EXPECT_EQ(0, step());
        EXPECT_EQ(3u, l.reports);
        EXPECT_EQ(2u * VORN_SNAPSHOT_REPORT_GAP_MS * 1000000, l.clock);
    }
}

// A copy fetched during a report is reported ready at once: the report
// after the fetch follows without a pause, and only the wait for the
// master's decision costs one.
TEST(SnapshotCheck, ReportsAgainAtOnceAfterACopyIsFetched)
{
    for (s32 (*step)() : {startVornSnapshotCheck, startVornMetadataCheck}) {
        Loop l;
        l.readyAfter = 2;
        l.syncAfter = 3;
        EXPECT_EQ(0, step());
        EXPECT_EQ(3u, l.reports);
        EXPECT_EQ(1u * VORN_SNAPSHOT_REPORT_GAP_MS * 1000000, l.clock);
    }
}

// A copy that keeps failing is no progress: the reports stay one pause apart
// and the step still gives up after its bound of time.
TEST(SnapshotCheck, AFailingCopyIsRetriedOnePauseApart)
{
    Loop l;
    l.failAfter = 1;
    l.reportCostNs = 900000000ULL;
    EXPECT_EQ(-1, startVornSnapshotCheck());
    EXPECT_EQ(61u, l.reports);
}

// The metadata database is synchronised alone, before anything else is
// loaded: the list holds only it afterwards, confirmed, and the force-sync
// copies still needed are left for the later synchronisation.
TEST(MetadataCheck, SynchronisesTheMetadataDatabaseAlone)
{
    Loop l;
    l.syncAfter = 2;
    addForceSyncList("cfg.db");
    EXPECT_EQ(0, startVornMetadataCheck());
    EXPECT_EQ(2u, l.reports);
    std::vector<SyncDbEntry> list = getSyncListCopy();
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ("vorn_metadata.db", list[0].name);
    EXPECT_EQ(VORN_SNAPSHOT_SYNCED, list[0].status);
    EXPECT_TRUE(isInForceSyncList("cfg.db"));
}

TEST(MetadataCheck, SingleNodeLeavesTheListAlone)
{
    Loop l;
    l.workNodes = 1;
    EXPECT_EQ(0, startVornMetadataCheck());
    EXPECT_EQ(0u, l.reports);
    EXPECT_TRUE(isDbInSyncList("cfg.db"));
    EXPECT_FALSE(isDbInSyncList("vorn_metadata.db"));
}

// Without the database's directory neither step reports anything.
TEST(MetadataCheck, MissingDirectoryFailsBeforeAnyReport)
{
    for (s32 (*step)() : {startVornMetadataCheck, startVornNonMirrSnapCheck}) {
        Loop l;
        l.dirResult = -1;
        l.syncAfter = 1;
        EXPECT_EQ(-1, step());
        EXPECT_EQ(0u, l.reports);
    }
}

// The metadata loop gives up like the others, and empties the list.
TEST(MetadataCheck, RefusalEmptiesTheList)
{
    Loop l;
    l.refuseAfter = 1;
    EXPECT_EQ(-1, startVornMetadataCheck());
    EXPECT_TRUE(getSyncListCopy().empty());
}

struct GiveUpCase {
    const char *name;
    u32 refuseAfter;
    u32 downAfter;
    u64 reportCostNs;
    u16 master;
    u32 reports;
    u32 movedOnAfter = ~0u;
};

class SnapshotGiveUp : public ::testing::TestWithParam<GiveUpCase> {};

TEST_P(SnapshotGiveUp, EmptiesTheListAndFails)
{
    const GiveUpCase &c = GetParam();
    Loop l;
    l.refuseAfter = c.refuseAfter;
    l.downAfter = c.downAfter;
    l.reportCostNs = c.reportCostNs;
    l.master = c.master;
    l.movedOnAfter = c.movedOnAfter;
    EXPECT_EQ(-1, startVornSnapshotCheck());
    EXPECT_EQ(c.reports, l.reports);
    EXPECT_FALSE(isDbInSyncList("cfg.db"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SnapshotGiveUp,
    ::testing::Values(GiveUpCase {"three_hundred_reports", ~0u, ~0u, 0, 0, 300},
                      // 100 ms of sleep and 900 ms of report: past 60 s after 61 reports.
                      GiveUpCase {"sixty_seconds", ~0u, ~0u, 900000000ULL, 0, 61},
                      GiveUpCase {"refused", 2, ~0u, 0, 0, 2}, GiveUpCase {"no_master", ~0u, ~0u, 0, 0xFFFF, 0},
                      GiveUpCase {"node_down", ~0u, 4, 0, 0, 4},
                      // A cut-off master leaves each report unanswered for 8 s;
                      // the monitor's next election ends the wait, not 60 s.
                      GiveUpCase {"monitor_moved_on", ~0u, ~0u, 8000000000ULL, 0, 2, 2}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
