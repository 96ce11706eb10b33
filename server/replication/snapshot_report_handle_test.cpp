// The master's answer to one report message of a joining node: the pushes
// its decisions make run side by side, at most a few at a time, while the
// answer keeps one decision per record in the order of the request.
#include "server/replication/snapshot_report_handle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/core/serv_msg_test_support.h"
#include "server/core/serv_state.h"
#include "server/proto/arch_snapshot_sync.h"
#include "server/replication/repl_env.h"
#include "server/replication/repl_test_support.h"
#include "server/replication/snapshot_sync_list.h"
#include "server/storage/instance/db_inst.h"
#include "server/storage/instance/force_sync_list.h"

namespace {

// A serving master (node 0) with version 5000 of every database, and node 2
// joining with nothing. A push lasts until as many as it waits for are
// running beside it, or a second.
struct Master {
    repltest::FactsScope scope;
    std::mutex lock;
    std::vector<std::string> pushed;
    std::atomic<int> running {0};
    std::atomic<int> most {0};
    int waitFor = 2;

    static Master *&current()
    {
        static Master *s = nullptr;
        return s;
    }

    Master()
    {
        current() = this;
        scope.facts.servState = [] { return (u16)VORN_NORMAL_STATE; };
        scope.facts.role = [] { return (u16)VORN_MASTER_ROLE; };
        scope.facts.clsEpoch = [] { return 9u; };
        scope.facts.clsNodes = [](VornClsNodes *info) {
            *info = VornClsNodes {0x7, 0, 1};
            return 0;
        };
        scope.lookup.mediaByName = [](const char *, u32 *m) {
            *m = DB_MEDIA_STORE;
            return 0;
        };
        scope.install();
        VornReplEnv env;
        env.getDbSnapshotVersionByDbName = [](const char *, u64 *v) {
            *v = 5000;
            return 0;
        };
        env.pushDbToNode = [](u32, const char *name, u16) {
            Master *m = current();
            int now = ++m->running;
            for (int seen = m->most.load(); now > seen && !m->most.compare_exchange_weak(seen, now);) {
            }
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
            while (m->running.load() < m->waitFor && std::chrono::steady_clock::now() < until) {
                usleep(1000);
            }
            {
                std::lock_guard<std::mutex> guard(m->lock);
                m->pushed.emplace_back(name);
            }
            usleep(5000);
            --m->running;
            return 0;
        };
        installVornReplEnv(env);
        initVornSnapshotManager();
        clearForceSyncList();
    }
    ~Master()
    {
        destoryVornSnapshotManager();
        installVornReplEnv(VornReplEnv {});
        current() = nullptr;
    }
};

// The request of node 2 for names, each at version 0, and the master's
// answer: (decision, name) per record.
std::vector<std::pair<u16, std::string>> decide(const std::vector<std::string> &names)
{
    ARCHIVE_OBJ_S *request = createArchiveObj();
    for (const std::string &n : names) {
        SnapshotSyncDbInfo r {2, const_cast<char *>(n.c_str()), 0, 0, 9, 77, 0};
        EXPECT_EQ(0, addSyncDBInfoToArch(request, &r));
    }
    ARCHIVE_OBJ_S *reply = createArchiveObj();
    EXPECT_EQ(0, decideSnapshotReports(request, 2, reply));
    std::vector<std::pair<u16, std::string>> answer;
    u32 count = 0;
    EXPECT_EQ(0, getArchiveObjOperNum(reply, &count));
    mvArchiveObjFristOperPos(reply);
    for (u32 i = 0; i < count; i++) {
        u64 op = 0;
        SnapshotSyncNodeInfo d {};
        EXPECT_EQ(0, IArchiveStartObjOper(reply, &op));
        EXPECT_EQ(0, getSyncNodeInfoFromArch(reply, &d));
        answer.emplace_back(d.decision, d.dbName != nullptr ? d.dbName : "");
    }
    freeArchiveObj(request);
    freeArchiveObj(reply);
    return answer;
}

TEST(ReportAnswer, PushesOfOneMessageRunSideBySideWithinTheBound)
{
    Master m;
    m.waitFor = 8;
    std::vector<std::string> names;
    std::vector<std::pair<u16, std::string>> expected;
    for (int i = 0; i < 20; i++) {
        names.push_back("db" + std::to_string(i));
        expected.emplace_back(SNAPSHOT_SYNC_DONE, names.back());
    }
    EXPECT_EQ(expected, decide(names));
    EXPECT_EQ(20u, m.pushed.size());
    EXPECT_GT(m.most.load(), 1) << "the pushes ran one at a time";
    EXPECT_LE(m.most.load(), 8);
}

// Two records of one database are decided in their order, never beside each
// other: the second finds the first's push done and pushes nothing again.
TEST(ReportAnswer, RecordsOfOneDatabaseAreDecidedInTurn)
{
    Master m;
    std::vector<std::pair<u16, std::string>> expected = {
        {SNAPSHOT_SYNC_DONE, "a"}, {SNAPSHOT_SYNC_DONE, "b"}, {SNAPSHOT_SYNC_DONE, "a"}};
    EXPECT_EQ(expected, decide({"a", "b", "a"}));
    EXPECT_EQ(2u, m.pushed.size());
    EXPECT_EQ(1, std::count(m.pushed.begin(), m.pushed.end(), "a"));
}

// Reports come from a node's server: the same report of node 1's copy is
// decided when node 1's server sends it, and refused, with no push, when
// another process of node 1 does.
class ReportSender : public msg_test::ServerClientFixture {};

void handleReport(void *msg)
{
    RPM_INFO_S info {};
    ASSERT_EQ(0, getRpmInfo(msg, &info));
    (void)procVornSyncSnapshotReq(msg, info.rpmLen);
}

TEST_F(ReportSender, OnlyTheNodesServerReports)
{
    struct Case {
        const char *what;
        u16 sid;
        u16 module;
        size_t pushes;
    } cases[] = {
        {"a client of the node", 150, VORN_CLIENT_PID, 0},
        {"the server's sid, another module", VORN_SERVER_SID, VORN_CLIENT_PID, 0},
        {"the node's server", VORN_SERVER_SID, VORN_SERVER_PID, 1},
    };
    // A serving server answers refusals too.
    u16 was = getVornServState();
    setVornServState(VORN_NORMAL_STATE);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Master m;
        msg_test::AnswerLog::instance().clear();
        start(&handleReport, c.sid);
        ARCHIVE_OBJ_S *report = createArchiveObj();
        SnapshotSyncDbInfo r {1, const_cast<char *>("a"), 0, 0, 9, 77, 0};
        ASSERT_EQ(0, addSyncDBInfoToArch(report, &r));
        u32 len = 0;
        ASSERT_EQ(0, getArchiveObjLen(report, &len));
        std::vector<u8> body(len);
        ASSERT_EQ(0, serArchiveObj(report, body.data(), len));
        freeArchiveObj(report);
        request(VORN_OP_SYNC_SNAPSHOT, body.data(), len, msg_test::kAnswerUnits, c.module);
        EXPECT_EQ(0, one().result) << "the report was not answered";
        EXPECT_EQ(c.pushes, m.pushed.size());
        client_.reset();
        server_.reset();
    }
    setVornServState(was);
}

}  // namespace
