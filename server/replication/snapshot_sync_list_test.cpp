// The progress count of the sync list: which changes move it (a starting
// node then reports again at once) and which do not (it keeps its pause),
// and a waiter woken by progress made on another thread.
#include "server/replication/snapshot_sync_list.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "server/replication/repl_test_support.h"

namespace {

struct ListScope {
    repltest::FactsScope scope;
    ListScope()
    {
        scope.install();
        initVornSnapshotManager();
        addDBInfoToSyncList(0, "cfg.db");
        addSnapshotInfoToList("cfg.db", 1, 7, 0);
    }
    ~ListScope() { destoryVornSnapshotManager(); }
};

struct ProgressCase {
    const char *name;
    std::function<void()> before;  // brings the entry to where the case starts
    std::function<void()> change;
    bool moves;
};

class SyncProgress : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(SyncProgress, MovesOnlyForProgress)
{
    const ProgressCase &c = GetParam();
    ListScope list;
    if (c.before) {
        c.before();
    }
    u64 seen = syncListProgress();
    c.change();
    EXPECT_EQ(c.moves, syncListProgress() != seen);
    EXPECT_EQ(c.moves, waitSyncProgress(seen, 0));
}

void localStatus(u16 status) { setDbSyncStatusByName("cfg.db", status); }

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncProgress,
    ::testing::Values(
        ProgressCase {"local_copy_ready", nullptr, [] { localStatus(VORN_SNAPSHOT_READY); }, true},
        ProgressCase {"local_copy_synced", nullptr, [] { localStatus(VORN_SNAPSHOT_SYNCED); }, true},
        ProgressCase {"local_fetch_started", nullptr, [] { localStatus(VORN_SNAPSHOT_SYNC_DOING); }, false},
        ProgressCase {"local_fetch_failed", [] { localStatus(VORN_SNAPSHOT_SYNC_DOING); },
                      [] { localStatus(VORN_SNAPSHOT_NOT_SYNCED); }, false},
        ProgressCase {"local_refused", nullptr, [] { localStatus(VORN_SNAPSHOT_REFUSED); }, false},
        ProgressCase {"local_synced_again", [] { localStatus(VORN_SNAPSHOT_SYNCED); },
                      [] { localStatus(VORN_SNAPSHOT_SYNCED); }, false},
        ProgressCase {"unknown_database", nullptr,
                      [] { setDbSyncStatusByName("other.db", VORN_SNAPSHOT_SYNCED); }, false},
        ProgressCase {"report_of_another_node", nullptr, [] { addSnapshotInfoToList("cfg.db", 2, 7, 0); }, true},
        ProgressCase {"report_turns_synced", nullptr, [] { updateSyncNodeReport("cfg.db", 1, 7, 1); }, true},
        ProgressCase {"synced_report_repeated", [] { updateSyncNodeReport("cfg.db", 1, 7, 1); },
                      [] { updateSyncNodeReport("cfg.db", 1, 8, 1); }, false},
        ProgressCase {"unsynced_report_repeated", nullptr, [] { updateSyncNodeReport("cfg.db", 1, 8, 0); }, false},
        ProgressCase {"node_decided_synced", nullptr, [] { setDbSyncStatus("cfg.db", 1, VORN_SNAPSHOT_SYNCED); },
                      true},
        ProgressCase {"node_copy_pushed", nullptr, [] { setDbSyncStatus("cfg.db", 1, VORN_SNAPSHOT_READY); }, true},
        ProgressCase {"node_reset", nullptr, [] { setDbSyncStatus("cfg.db", 1, VORN_SNAPSHOT_NOT_SYNCED); }, false},
        ProgressCase {"node_epoch", nullptr, [] { setLastDbSyncInfo("cfg.db", 1, 9); }, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A waiter is woken by progress made on another thread (a report decided on
// the report worker while the start-work thread pauses); the limit is far
// beyond what the test can take, so only the wake-up ends the wait with true.
TEST(SyncProgressWait, ProgressOnAnotherThreadEndsThePause)
{
    ListScope list;
    u64 seen = syncListProgress();
    std::thread other([] { updateSyncNodeReport("cfg.db", 1, 7, 1); });
    EXPECT_TRUE(waitSyncProgress(seen, 600000));
    other.join();
}

TEST(SyncProgressWait, NoProgressWaitsOutTheLimit)
{
    ListScope list;
    u64 seen = syncListProgress();
    EXPECT_FALSE(waitSyncProgress(seen, 20));
}

}  // namespace
