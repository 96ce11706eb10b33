// A starting node's side: what its report holds, and how the master's
// decisions change its sync list.
#include "server/replication/snapshot_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "server/core/vorn_context.h"
#include "server/storage/instance/force_sync_list.h"
#include "server/replication/repl_env.h"
#include "server/replication/repl_test_support.h"
#include "server/replication/snapshot_report_wait.h"
#include "server/replication/snapshot_sync_list.h"

namespace {

struct Node {
    repltest::FactsScope scope;
    std::vector<SnapshotSyncDbInfo> sent;
    std::vector<std::string> sentNames;
    std::vector<std::pair<std::string, u16>> fetches;
    bool fetchFails = false;
    // Fetches run side by side: the fake counts them under a lock, and a
    // fetch may wait (up to a limit) for another to be in flight with it.
    std::mutex fetchLock;
    std::condition_variable fetchMoved;
    u32 inFlight = 0;
    u32 mostInFlight = 0;
    bool fetchWaitsForCompany = false;
    std::string failingFetch;
    u16 master = 0;
    std::string root;

    static Node *&current()
    {
        static Node *s = nullptr;
        return s;
    }

    Node()
    {
        current() = this;
        scope.facts.localNodeId = [] { return (u16)2; };
        scope.facts.clsMasterId = [](u16 *nid) {
            *nid = current()->master;
            return 0;
        };
        scope.facts.clsEpoch = [] { return 9u; };
        scope.facts.dbSnapShotEpoch = [] { return 77u; };
        scope.install();
        VornReplEnv env;
        char tmpl[] = "/tmp/repl_report_XXXXXX";
        root = mkdtemp(tmpl);
        env.getDbFilePath = [](u32, const char *name, char *path, u32 size) {
            snprintf(path, size, "%s/%s", current()->root.c_str(), name);
            return 0;
        };
        env.querySnapShotVersionByName = [](u32, const char *name) { return (u64)strlen(name) * 100; };
        env.fetchDbFromNode = [](u32, const char *name, u16 node) {
            Node *n = current();
            std::unique_lock<std::mutex> guard(n->fetchLock);
            n->fetches.push_back({name, node});
            n->inFlight++;
            n->mostInFlight = std::max(n->mostInFlight, n->inFlight);
            n->fetchMoved.notify_all();
            if (n->fetchWaitsForCompany) {
                (void)n->fetchMoved.wait_for(guard, std::chrono::seconds(2), [n] { return n->mostInFlight > 1; });
            }
            n->inFlight--;
            return n->fetchFails || n->failingFetch == name ? -1 : 0;
        };
        env.sendReportToMaster = [](u16, ARCHIVE_OBJ_S *a) {
            u32 n = 0;
            getArchiveObjOperNum(a, &n);
            mvArchiveObjFristOperPos(a);
            for (u32 i = 0; i < n; i++) {
                u64 op = 0;
                IArchiveStartObjOper(a, &op);
                SnapshotSyncDbInfo info {};
                EXPECT_EQ(0, getSyncDBInfoFromArch(a, &info));
                current()->sentNames.emplace_back(info.dbName);
                info.dbName = nullptr;
                current()->sent.push_back(info);
            }
            freeArchiveObj(a);
            return 0;
        };
        installVornReplEnv(env);
        initVornSnapshotManager();
        clearForceSyncList();
        for (const char *n : {"a.db", "bb.db", "ccc.db"}) {
            addDBInfoToSyncList(0, n);
        }
    }
    ~Node()
    {
        destoryVornSnapshotManager();
        installVornReplEnv(VornReplEnv {});
        std::filesystem::remove_all(root);
        current() = nullptr;
    }
};

TEST(Report, ListsEveryDatabaseNotBeingFetched)
{
    Node n;
    setDbSyncStatusByName("a.db", VORN_SNAPSHOT_SYNC_DOING);
    setDbSyncStatusByName("bb.db", VORN_SNAPSHOT_READY);
    addForceSyncList("ccc.db");
    ASSERT_EQ(0, reportDbSnapshot());
    EXPECT_EQ((std::vector<std::string> {"bb.db", "ccc.db"}), n.sentNames);
    ASSERT_EQ(2u, n.sent.size());
    EXPECT_EQ(2, n.sent[0].nodeId);
    EXPECT_EQ(500u, n.sent[0].snapshotVersion);
    EXPECT_EQ(1, n.sent[0].synced);
    EXPECT_EQ(0, n.sent[0].force);
    EXPECT_EQ(0, n.sent[1].synced);
    EXPECT_EQ(1, n.sent[1].force);
    EXPECT_EQ(9u, n.sent[1].servEpoch);
    EXPECT_EQ(77u, n.sent[1].snapshotEpoch);
}

// The versions of a report are read side by side (each read opens and
// closes its database's file); each still lands in its own database's
// record. A read here waits (up to a limit) for another to be in flight
// with it, so reads made one after the other are seen as such.
TEST(Report, VersionsAreReadSideBySide)
{
    Node n;
    static std::atomic<u32> inFlight {0}, mostInFlight {0};
    inFlight = 0;
    mostInFlight = 0;
    VornReplEnv env = vornReplEnv();
    env.querySnapShotVersionByName = [](u32, const char *name) {
        u32 now = ++inFlight;
        for (u32 most = mostInFlight.load(); most < now && !mostInFlight.compare_exchange_weak(most, now);) {
        }
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (mostInFlight.load() < 2 && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        --inFlight;
        return (u64)strlen(name) * 100;
    };
    installVornReplEnv(env);
    setDbSyncStatusByName("a.db", VORN_SNAPSHOT_SYNC_DOING);
    ASSERT_EQ(0, reportDbSnapshot());
    EXPECT_GE(mostInFlight.load(), 2u);
    EXPECT_EQ((std::vector<std::string> {"bb.db", "ccc.db"}), n.sentNames);
    ASSERT_EQ(2u, n.sent.size());
    EXPECT_EQ(500u, n.sent[0].snapshotVersion);
    EXPECT_EQ(600u, n.sent[1].snapshotVersion);
}

struct AckCase {
    const char *name;
    u16 before;
    u16 decision;
    u16 source;
    bool fetchFails;
    s32 result;
    u16 after;
    size_t fetches;
};

class Ack : public ::testing::TestWithParam<AckCase> {};

TEST_P(Ack, ChangesTheLocalStatus)
{
    const AckCase &c = GetParam();
    Node n;
    n.fetchFails = c.fetchFails;
    setDbSyncStatusByName("a.db", c.before);
    char name[] = "a.db";
    SnapshotSyncNodeInfo d {c.decision, c.source, name};
    EXPECT_EQ(c.result, processSingleDbSyncAck(&d));
    EXPECT_EQ(c.after, getDbSyncStatus("a.db").value());
    EXPECT_EQ(c.fetches, n.fetches.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, Ack,
                         ::testing::Values(AckCase {"in_sync", 5, 2, 0, false, 0, 2, 0},
                                           AckCase {"fetch", 5, 1, 0, false, 0, 6, 1},
                                           AckCase {"fetch_fails", 5, 1, 0, true, -1, 5, 1},
                                           AckCase {"source_is_self", 5, 1, 2, false, 0, 6, 0},
                                           AckCase {"ready_no_refetch", 6, 1, 0, false, 0, 6, 0},
                                           AckCase {"pushed", 5, 6, 0, false, 0, 6, 0},
                                           AckCase {"refused", 5, 4, 0xFFFF, false, 0, 4, 0},
                                           AckCase {"not_decided", 5, 0, 0xFFFF, false, 0, 5, 0},
                                           AckCase {"already_synced", 2, 4, 0xFFFF, false, 0, 2, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Ack, PushedCopyLeavesTheNeedList)
{
    Node n;
    addForceSyncList("a.db");
    char name[] = "a.db";
    SnapshotSyncNodeInfo d {SNAPSHOT_SYNC_DONE, 0, name};
    EXPECT_EQ(0, processSingleDbSyncAck(&d));
    EXPECT_FALSE(isInForceSyncList("a.db"));
}

// A decision for a database no longer listed ends the walk: the later
// decisions of the same answer are not applied; the waiter is woken.
TEST(Ack, UnlistedDatabaseStopsTheWalk)
{
    Node n;
    ARCHIVE_OBJ_S *a = createArchiveObj();
    char gone[] = "gone.db";
    char bb[] = "bb.db";
    SnapshotSyncNodeInfo first {SNAPSHOT_SYNC_IN_SYNC, 0, gone};
    SnapshotSyncNodeInfo second {SNAPSHOT_SYNC_IN_SYNC, 0, bb};
    ASSERT_EQ(0, addSyncNodeInfoToArch(a, &first));
    ASSERT_EQ(0, addSyncNodeInfoToArch(a, &second));
    ASSERT_EQ(0, reportDbSnapshot());
    SyncContext *sync = allocSyncContext();
    ASSERT_NE(nullptr, sync);
    EXPECT_EQ(-1, procSyncSnapshotAck(0, a, sync));
    EXPECT_EQ(0, waitSyncContext(sync));
    EXPECT_EQ(-1, sync->result);
    freeSyncContext(sync);
    EXPECT_EQ(VORN_SNAPSHOT_NOT_SYNCED, getDbSyncStatus("bb.db").value());
}

// The copies of one answer are fetched side by side: each fetch here waits
// for another to be in flight with it, which only a walk that fetches them
// together gives; each database ends ready, and one failed fetch fails the
// answer while the others still land.
TEST(Ack, CopiesOfOneAnswerAreFetchedSideBySide)
{
    for (bool oneFails : {false, true}) {
        Node n;
        n.fetchWaitsForCompany = true;
        n.failingFetch = oneFails ? "bb.db" : "";
        ARCHIVE_OBJ_S *a = createArchiveObj();
        char names[3][8] = {"a.db", "bb.db", "ccc.db"};
        for (char *name : names) {
            SnapshotSyncNodeInfo d {SNAPSHOT_SYNC_COPY, 0, name};
            ASSERT_EQ(0, addSyncNodeInfoToArch(a, &d));
        }
        ASSERT_EQ(0, reportDbSnapshot());
        SyncContext *sync = allocSyncContext();
        ASSERT_NE(nullptr, sync);
        EXPECT_EQ(oneFails ? -1 : 0, procSyncSnapshotAck(0, a, sync));
        EXPECT_EQ(0, waitSyncContext(sync));
        freeSyncContext(sync);
        EXPECT_EQ(3u, n.fetches.size());
        EXPECT_GT(n.mostInFlight, 1u);
        EXPECT_EQ(VORN_SNAPSHOT_READY, getDbSyncStatus("a.db").value());
        EXPECT_EQ(oneFails ? VORN_SNAPSHOT_NOT_SYNCED : VORN_SNAPSHOT_READY, getDbSyncStatus("bb.db").value());
        EXPECT_EQ(VORN_SNAPSHOT_READY, getDbSyncStatus("ccc.db").value());
    }
}

// Decisions count only while the node the report went to is still the
// master: after a change of master they are not applied.
TEST(Ack, DecisionsOfANodeNoLongerMasterAreIgnored)
{
    for (u16 masterAtAnswer : {0, 1}) {
        Node n;
        ASSERT_EQ(0, reportDbSnapshot());
        n.master = masterAtAnswer;
        ARCHIVE_OBJ_S *a = createArchiveObj();
        char bb[] = "bb.db";
        SnapshotSyncNodeInfo d {SNAPSHOT_SYNC_IN_SYNC, 0, bb};
        ASSERT_EQ(0, addSyncNodeInfoToArch(a, &d));
        SyncContext *sync = allocSyncContext();
        ASSERT_NE(nullptr, sync);
        EXPECT_EQ(masterAtAnswer == 0 ? 0 : -1, procSyncSnapshotAck(0, a, sync));
        EXPECT_EQ(0, waitSyncContext(sync));
        freeSyncContext(sync);
        EXPECT_EQ(masterAtAnswer == 0 ? VORN_SNAPSHOT_SYNCED : VORN_SNAPSHOT_NOT_SYNCED,
                  getDbSyncStatus("bb.db").value())
            << "master at answer " << masterAtAnswer;
    }
}

// A pushed copy waits beside the database under its hidden name until the
// node hears of the push; then it replaces the copy and its old logs, moved
// as it is (the same file, not a copy of it). A repeated answer finds
// nothing waiting and leaves the installed copy alone.
TEST(Ack, PushedCopyIsMovedIntoPlace)
{
    Node n;
    std::string pushed = n.root + "/.vorn_push.a.db";
    std::ofstream(pushed) << "pushed";
    std::ofstream(n.root + "/a.db") << "old";
    std::ofstream(n.root + "/a.db-wal") << "old log";
    std::ofstream(n.root + "/a.db-shm") << "old index";
    struct stat sent {};
    ASSERT_EQ(0, stat(pushed.c_str(), &sent));
    char name[] = "a.db";
    SnapshotSyncNodeInfo d {SNAPSHOT_SYNC_DONE, 0, name};
    EXPECT_EQ(0, processSingleDbSyncAck(&d));
    EXPECT_EQ(VORN_SNAPSHOT_READY, getDbSyncStatus("a.db").value());
    std::ifstream in(n.root + "/a.db");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ("pushed", text);
    struct stat installed {};
    ASSERT_EQ(0, stat((n.root + "/a.db").c_str(), &installed));
    EXPECT_EQ(sent.st_ino, installed.st_ino);
    EXPECT_FALSE(std::filesystem::exists(n.root + "/a.db-wal"));
    EXPECT_FALSE(std::filesystem::exists(n.root + "/a.db-shm"));
    EXPECT_FALSE(std::filesystem::exists(pushed));
    (void)setDbSyncStatusByName("a.db", VORN_SNAPSHOT_NOT_SYNCED);
    EXPECT_EQ(0, processSingleDbSyncAck(&d));
    EXPECT_EQ(VORN_SNAPSHOT_READY, getDbSyncStatus("a.db").value());
}

// A master whose own start still writes its databases finds a node ready
// with the copy it pushed, yet behind again, and pushes a newer one: the
// node puts that one in place too, or it would report the old version until
// its start of work ran out of time.
TEST(Ack, NewerPushToANodeReadyWithAnOlderOneIsMovedIntoPlace)
{
    Node n;
    char name[] = "a.db";
    SnapshotSyncNodeInfo d {SNAPSHOT_SYNC_DONE, 0, name};
    for (const char *copy : {"first push", "second push"}) {
        std::ofstream(n.root + "/.vorn_push.a.db") << copy;
        EXPECT_EQ(0, processSingleDbSyncAck(&d));
        EXPECT_EQ(VORN_SNAPSHOT_READY, getDbSyncStatus("a.db").value());
        std::ifstream in(n.root + "/a.db");
        EXPECT_EQ(copy, std::string((std::istreambuf_iterator<char>(in)), {}));
        EXPECT_FALSE(std::filesystem::exists(n.root + "/.vorn_push.a.db"));
    }
}

// An answer that comes after its report gave way (the monitor moved on) is
// not applied: the synchronisation it belonged to is over. Its context is
// released once it came; an answer still waited for is applied.
TEST(Ack, AnswerAfterTheReportGaveWayIsNotApplied)
{
    for (bool gaveWay : {true, false}) {
        Node n;
        ASSERT_EQ(0, reportDbSnapshot());
        SyncContext *sync = beginReportWait();
        ASSERT_NE(nullptr, sync);
        const u32 leftBefore = reportWaitsLeftBehind();
        if (gaveWay) {
            EXPECT_EQ(-1, awaitReportAnswer(sync, [] { return true; }, 1));
            EXPECT_EQ(leftBefore + 1, reportWaitsLeftBehind());
        }
        ARCHIVE_OBJ_S *a = createArchiveObj();
        char bb[] = "bb.db";
        SnapshotSyncNodeInfo d {SNAPSHOT_SYNC_IN_SYNC, 0, bb};
        ASSERT_EQ(0, addSyncNodeInfoToArch(a, &d));
        EXPECT_EQ(gaveWay ? -1 : 0, procSyncSnapshotAck(0, a, sync));
        if (!gaveWay) {
            EXPECT_EQ(0, awaitReportAnswer(sync, [] { return true; }, 1));
        }
        EXPECT_EQ(leftBefore, reportWaitsLeftBehind());
        EXPECT_EQ(gaveWay ? VORN_SNAPSHOT_NOT_SYNCED : VORN_SNAPSHOT_SYNCED, getDbSyncStatus("bb.db").value())
            << "gave way " << gaveWay;
    }
}

TEST(Ack, FailedMessageWakesTheWaiterWithFailure)
{
    Node n;
    SyncContext *sync = allocSyncContext();
    ASSERT_NE(nullptr, sync);
    EXPECT_EQ(-1, procSyncSnapshotAck(1, nullptr, sync));
    EXPECT_EQ(0, waitSyncContext(sync));
    EXPECT_EQ(-1, sync->result);
    freeSyncContext(sync);
}

}  // namespace
