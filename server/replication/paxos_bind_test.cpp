// The consensus binding against a controlled library: which answers it
// waits for and how long, what a start that needs a full copy puts on the
// force-sync list, and the membership it builds.
#include "server/replication/paxos_bind.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "server/storage/instance/force_sync_list.h"
#include "server/replication/paxos_sync_wait.h"
#include "server/replication/repl_env.h"
#include "server/replication/repl_test_support.h"

namespace {

// How the controlled library answers a start or stop.
enum class Answer { Inline, FromThread, Never };

struct FakeLib {
    repltest::FactsScope scope;
    Answer answer = Answer::Inline;
    u32 startResult = 0;
    u32 reconfResult = 0;
    u32 lateMs = 200;  // how late an Answer::Never comes
    s32 destroyResult = 0;
    std::vector<std::string> calls;
    PAXOS_INIT_PARAM_S lastParam {};
    std::vector<PAXOS_NODE_INFO_S> lastNodes;
    const PAXOS_NODE_INFO_S *lastSelf = nullptr;
    const PAXOS_NODE_INFO_S *lastLeader = nullptr;
    std::vector<std::thread> late;
    std::mutex mu;

    static FakeLib *&current()
    {
        static FakeLib *s = nullptr;
        return s;
    }

    static s32 answerLater(s32 id, INFORM_CALLBACK cb, void *context, u32 result)
    {
        FakeLib *f = current();
        switch (f->answer) {
        case Answer::Inline:
            cb(id, result, context);
            break;
        case Answer::FromThread:
            f->late.emplace_back([=] { cb(id, result, context); });
            break;
        case Answer::Never:
            // Answers long after the caller gave up.
            f->late.emplace_back([=, ms = f->lateMs] {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                cb(id, result, context);
            });
            break;
        }
        return 0;
    }

    static void record(const char *what)
    {
        std::lock_guard<std::mutex> g(current()->mu);
        current()->calls.emplace_back(what);
    }

    static void keep(const PAXOS_INIT_PARAM_S &p)
    {
        FakeLib *f = current();
        f->lastParam = p;
        f->lastNodes.assign(p.nodeInfo, p.nodeInfo + p.totalNodeNum);
        f->lastSelf = p.selfInfo;
        f->lastLeader = p.leaderInfo;
        // Entries by node id, since the array dies with the call.
        f->lastSelf = p.selfInfo != nullptr ? &f->lastNodes[static_cast<size_t>(p.selfInfo - p.nodeInfo)] : nullptr;
        f->lastLeader =
            p.leaderInfo != nullptr ? &f->lastNodes[static_cast<size_t>(p.leaderInfo - p.nodeInfo)] : nullptr;
    }

    explicit FakeLib()
    {
        current() = this;
        VornPaxosLib lib;
        lib.paxosStart = [](s32 id, INFORM_CALLBACK cb, void *c) {
            record("start");
            return answerLater(id, cb, c, current()->startResult);
        };
        lib.paxosStop = [](s32 id, INFORM_CALLBACK cb, void *c) {
            record("stop");
            Answer keepAnswer = current()->answer;
            if (keepAnswer == Answer::Never) {
                current()->answer = Answer::Inline;
            }
            s32 r = answerLater(id, cb, c, 0);
            current()->answer = keepAnswer;
            return r;
        };
        lib.paxosDestroy = [](s32) {
            record("destroy");
            return current()->destroyResult;
        };
        lib.paxosConf = [](s32, PAXOS_INIT_PARAM_S p) {
            keep(p);
            return 0;
        };
        lib.paxosReconf = [](s32 id, PAXOS_INIT_PARAM_S p, INFORM_CALLBACK cb, void *c) {
            keep(p);
            return answerLater(id, cb, c, current()->reconfResult);
        };
        installVornPaxosLib(lib);

        scope.lookup.dbIdOfPaxosInst = [](s32 id) { return id + 100; };
        scope.lookup.dbNameById = [](s32 dbId, char *name, u32 size) {
            snprintf(name, size, "db_%d.db", dbId);
            return 0;
        };
        scope.facts.clsNodes = [](VornClsNodes *info) {
            *info = current()->cls;
            return 0;
        };
        scope.facts.localNodeId = [] { return current()->self; };
        scope.facts.featureSepDeploy = [] { return current()->sepDeploy; };
        scope.install();
        clearForceSyncList();
        setPaxosSyncWaitLimitMs(50);
    }

    ~FakeLib()
    {
        for (std::thread &t : late) {
            t.join();
        }
        setPaxosSyncWaitLimitMs(0);
        clearForceSyncList();
        installVornReplEnv(VornReplEnv {});
        installVornPaxosLib(VornPaxosLib {});
        current() = nullptr;
    }

    VornClsNodes cls {0x7, 0, 1};
    u16 self = 0;
    bool sepDeploy = false;
};

class SyncStart : public ::testing::TestWithParam<Answer> {};

// The start of instance 7 (database 107) reports that it needs a full copy:
// that database goes on the force-sync list, not the metadata database, and
// the failed start leaves no instance.
TEST_P(SyncStart, NeedForceSnapshotListsTheFailingDatabase)
{
    FakeLib f;
    f.answer = GetParam();
    f.startResult = PAXOS_ERROR_RECOVERY_NEED_FORCE_SNAPSHOT;
    setPaxosSyncWaitLimitMs(60000);
    EXPECT_EQ(-1, startPaxosInstance(7));
    EXPECT_EQ(std::vector<std::string>({"db_107.db"}), getNeedForceSyncList());
    EXPECT_FALSE(isInForceSyncList("vorn_metadata.db"));
    std::lock_guard<std::mutex> g(f.mu);
    EXPECT_EQ((std::vector<std::string> {"start", "stop", "destroy"}), f.calls);
}

// The database starts of a start of work go through the asynchronous start:
// a recovery that ends with 508 there lists the instance's own database, so
// the next synchronisation copies it to every node, and the count ends in a
// failure.
TEST(AsyncStart, NeedForceSnapshotListsTheDatabaseAndFails)
{
    FakeLib f;
    f.answer = Answer::FromThread;
    f.startResult = PAXOS_ERROR_RECOVERY_NEED_FORCE_SNAPSHOT;
    WaitContext *wait = allocWaitContext();
    ASSERT_NE(nullptr, wait);
    wait->pendingCount = 1;
    ASSERT_EQ(0, startPaxosInstAsync(9, wait));
    downWaitContext(wait);
    EXPECT_EQ(-1, wait->result);
    freeWaitContext(wait);
    EXPECT_EQ(std::vector<std::string>({"db_109.db"}), getNeedForceSyncList());
}

TEST_P(SyncStart, SuccessIsZero)
{
    FakeLib f;
    f.answer = GetParam();
    setPaxosSyncWaitLimitMs(60000);
    EXPECT_EQ(0, startPaxosInstance(3));
    EXPECT_TRUE(getNeedForceSyncList().empty());
}

INSTANTIATE_TEST_SUITE_P(Answers, SyncStart, ::testing::Values(Answer::Inline, Answer::FromThread));

// A library that does not answer within the limit: the step fails, and its
// answer, when it comes at last, finds the wait record still there.
TEST(SyncWait, UnansweredStartFailsAndTheLateAnswerIsHarmless)
{
    FakeLib f;
    f.answer = Answer::Never;
    EXPECT_EQ(-1, startPaxosInstance(4));
    for (std::thread &t : f.late) {
        t.join();
    }
    f.late.clear();
    std::lock_guard<std::mutex> g(f.mu);
    EXPECT_EQ((std::vector<std::string> {"start", "stop", "destroy"}), f.calls);
}

TEST(SyncWait, UnansweredReconfigurationFails)
{
    FakeLib f;
    f.answer = Answer::Never;
    EXPECT_EQ(-1, reConfPaxosInstance(DB_MEDIA_STORE, 4, 104, 0));
}

TEST(SyncWait, ReconfigurationGivesTheLibraryCode)
{
    FakeLib f;
    f.reconfResult = PAXOS_ERROR_RECONF_THREAD_DOWN;
    EXPECT_EQ(402, reConfPaxosInstance(DB_MEDIA_STORE, 4, 104, 0));
}

TEST(AsyncReconf, NotInSafeRegionListsTheDatabaseAndPassesTheCode)
{
    FakeLib f;
    f.reconfResult = PAXOS_ERROR_RECONF_NOT_IN_SAFE_REGION;
    WaitContext *wait = allocWaitContext();
    ASSERT_NE(nullptr, wait);
    wait->pendingCount = 1;
    ASSERT_EQ(0, reConfPaxosInstanceAsyn(DB_MEDIA_STORE, 5, 105, 0, paxosNtfReconfRetCb, wait));
    downWaitContext(wait);
    EXPECT_EQ(605, wait->result);
    freeWaitContext(wait);
    EXPECT_TRUE(isInForceSyncList("db_105.db"));
}

// The library answers long after the bound (the test's 50 ms): the caller's
// count ends with a failure at the bound, and the late answer finds the
// context already released and touches nothing (the sanitizers would see it).
TEST(AsyncReconf, UnansweredReconfigurationFailsAtItsBound)
{
    FakeLib f;
    f.answer = Answer::Never;
    f.lateMs = 2000;
    f.reconfResult = PAXOS_ERROR_RECONF_NOT_IN_SAFE_REGION;
    WaitContext *wait = allocWaitContext();
    ASSERT_NE(nullptr, wait);
    wait->pendingCount = 1;
    ASSERT_EQ(0, reConfPaxosInstanceAsyn(DB_MEDIA_STORE, 6, 106, 0, paxosNtfReconfRetCb, wait));
    downWaitContext(wait);
    EXPECT_EQ(-1, wait->result);
    freeWaitContext(wait);
    for (std::thread &t : f.late) {
        t.join();
    }
    f.late.clear();
    // The late 605 was dropped with the rest of the answer.
    EXPECT_FALSE(isInForceSyncList("db_106.db"));
}

// An answer in time is passed on once; its watch ends without a second.
TEST(AsyncReconf, AnswerInTimeIsPassedOnOnce)
{
    FakeLib f;
    setPaxosSyncWaitLimitMs(60000);
    f.answer = Answer::FromThread;
    WaitContext *wait = allocWaitContext();
    ASSERT_NE(nullptr, wait);
    wait->pendingCount = 2;
    ASSERT_EQ(0, reConfPaxosInstanceAsyn(DB_MEDIA_STORE, 7, 107, 0, paxosNtfReconfRetCb, wait));
    ASSERT_EQ(0, reConfPaxosInstanceAsyn(DB_MEDIA_STORE, 8, 108, 0, paxosNtfReconfRetCb, wait));
    downWaitContext(wait);
    EXPECT_EQ(0, wait->result);
    freeWaitContext(wait);
}

TEST(Destroy, GoneInstanceIsSuccessNegativeIdFails)
{
    FakeLib f;
    f.destroyResult = PAXOS_ERROR_INSTANCE_NOT_EXIST;
    EXPECT_EQ(0, finiPaxosInstance(2));
    f.destroyResult = PAXOS_ERROR;
    EXPECT_EQ(-1, finiPaxosInstance(2));
    EXPECT_EQ(-1, finiPaxosInstance(-1));
    EXPECT_EQ(-1, stopPaxosInstance(-1));
}

struct MemberCase {
    const char *name;
    DbMediaType media;
    bool sepDeploy;
    u32 self;
    std::vector<u16> members;
    int selfNode;  // -1: not a member
    PAXOS_NODE_ROLE_S role;
};

class Membership : public ::testing::TestWithParam<MemberCase> {};

// Nodes 0, 1 and 2 online, master 0, slave 1.
TEST_P(Membership, MembersLeaderSelfAndRole)
{
    const MemberCase &c = GetParam();
    FakeLib f;
    f.sepDeploy = c.sepDeploy;
    f.self = c.self;
    ASSERT_EQ(0, confPaxosInstance(c.media, 1, 42));
    std::vector<u16> ids;
    for (const PAXOS_NODE_INFO_S &n : f.lastNodes) {
        ids.push_back(n.nodeMsgInfo.Nid);
        EXPECT_EQ(2, n.nodeMsgInfo.Sid);
        EXPECT_EQ(1037, n.nodeMsgInfo.Pid);
        EXPECT_EQ(n.nodeMsgInfo.Nid, n.uiNodeId);
    }
    EXPECT_EQ(c.members, ids);
    EXPECT_EQ(c.members.size(), f.lastParam.totalNodeNum);
    EXPECT_EQ(42u, f.lastParam.clusterId);
    ASSERT_NE(nullptr, f.lastLeader);
    EXPECT_EQ(0, f.lastLeader->nodeMsgInfo.Nid);
    if (c.selfNode < 0) {
        EXPECT_EQ(nullptr, f.lastSelf);
    } else {
        ASSERT_NE(nullptr, f.lastSelf);
        EXPECT_EQ(c.selfNode, f.lastSelf->nodeMsgInfo.Nid);
    }
    EXPECT_EQ(c.role, f.lastParam.role);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Membership,
    ::testing::Values(MemberCase {"disk_master", DB_MEDIA_STORE, false, 0, {0, 1}, 0, LEADER},
                      MemberCase {"disk_slave", DB_MEDIA_STORE, false, 1, {0, 1}, 1, ACCEPTOR},
                      MemberCase {"disk_standby", DB_MEDIA_STORE, false, 2, {0, 1}, -1, ACCEPTOR},
                      MemberCase {"nvram", DB_MEDIA_NVRAM, false, 2, {0, 1, 2}, 2, ACCEPTOR},
                      MemberCase {"separated", DB_MEDIA_STORE, true, 2, {0, 1, 2}, 2, ACCEPTOR}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ConsultFailure, OutOfServiceDoesNothing)
{
    FakeLib f;
    EXPECT_EQ(0, processPaxosConsultFailure(3, 1));  // the absent server state is 2
    std::lock_guard<std::mutex> g(f.mu);
    EXPECT_TRUE(f.calls.empty());
}

}  // namespace
