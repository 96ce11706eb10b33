// vornc subscribe through the real processes: the client joins a session on
// the master it finds and registers; a registration the master refuses for
// good ends the command with the refusal named, at once, instead of asking
// again for ever.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "server/proto/vorn_msg_code.h"
#include "tests/cluster/cluster_harness.h"
#include "tools/vornc/vornc_client.h"
#include "tools/vornc/vornc_db.h"

using namespace clustertest;

namespace {

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN)

TEST(SubscribeCluster, ARefusedRegistrationEndsWithItsReason)
{
    std::string why = clusterUnavailable();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    LauncherDir dir(VORN_CLUSTER_BIN, "vsb");
    RunResult up = dir.vc({"up", "3", "--timeout", "90", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(up.status, 0) << up.out;
    struct Case {
        const char *database;
        const char *reason;
    } cases[] = {
        {"nosuchdb", "subscription refused by node"},  // unknown name
        {"977", "VORN_ERR_NOT_DISK_DB (12)"},           // unknown id
    };
    for (const Case &c : cases) {
        auto start = std::chrono::steady_clock::now();
        RunResult r = dir.vc({"exec", "1", "/bin/sh", "-c",
                              std::string(VORNC_BIN) + " subscribe " + c.database + " cfg_param --seconds 60 2>&1"});
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("answers as master"), std::string::npos) << r.out;
        EXPECT_LT(took, std::chrono::seconds(30)) << "asked again instead of giving up: " << r.out;
    }
}

// A subscriber on node 2 prints every change of 1,000 writes once and in
// version order, across its own kill and restart (it resumes from the last
// version of its journal) and across the loss of the master (it finds the new
// one and re-subscribes from what it holds).
class SubscribeEvidence : public ::testing::Test {
public:
    void SetUp() override
    {
        std::string why = clusterUnavailable();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        dir_ = std::make_unique<LauncherDir>(VORN_CLUSTER_BIN, "vse");
    }
    RunResult vc(std::vector<std::string> args) { return dir_->vc(std::move(args)); }
    RunResult vornc(int node, const std::string &args)
    {
        return vc({"exec", std::to_string(node), "/bin/sh", "-c", std::string(VORNC_BIN) + " " + args + " 2>&1"});
    }
    // Writes keys from..to (one insert each) through vornc's batch of raw
    // requests from node 1; the number acknowledged.
    int write(s32 dbId, int from, int to)
    {
        std::string batch = dir_->path() + "/batch.txt";
        {
            std::ofstream out(batch, std::ios::trunc);
            for (int k = from; k <= to; k++) {
                vornc::SetOperation op{VORN_OP_INSERT, "cfg_param", std::to_string(k), "value", "v" + std::to_string(k)};
                ARCHIVE_OBJ_S *a = vornc::buildSetRequest(dbId, {op});
                std::vector<u8> bytes;
                (void)vornc::Client::encode(a, &bytes);
                freeArchiveObj(a);
                out << VORN_OP_SET << ' ';
                for (u8 b : bytes) {
                    static const char *hex = "0123456789abcdef";
                    out << hex[b >> 4] << hex[b & 15];
                }
                out << '\n';
            }
        }
        RunResult r = vornc(1, "--timeout 20 raw --batch < " + batch);
        int acked = 0;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            acked += line.find(" result 0") != std::string::npos ? 1 : 0;
        }
        return acked;
    }
    // The subscriber in node 2, its shell's pid in a file so it can be killed.
    std::unique_ptr<Background> subscriber()
    {
        std::string script = "echo $$ > " + dir_->path() + "/sub.pid; exec " + VORNC_BIN +
                             " subscribe db1 cfg_param --seconds 240 --journal " + journal();
        return std::make_unique<Background>(std::vector<std::string>{
            VORN_CLUSTER_BIN, "--dir", dir_->path(), "exec", "2", "/bin/sh", "-c", script + " 2>&1"});
    }
    std::string journal() { return dir_->path() + "/journal"; }
    // The change lines of the journal: version and key.
    std::vector<std::pair<u64, int>> shown()
    {
        std::vector<std::pair<u64, int>> out;
        std::istringstream lines(readFile(journal()));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream w(line);
            unsigned long long v = 0;
            std::string table, op;
            int key = 0;
            if (line[0] != '#' && (w >> v >> table >> op >> key)) {
                out.emplace_back(v, key);
            }
        }
        return out;
    }
    bool waitShown(size_t count, int seconds)
    {
        for (int i = 0; i < seconds * 5; i++) {
            if (shown().size() >= count) {
                return true;
            }
            usleep(200000);
        }
        return false;
    }
    std::unique_ptr<LauncherDir> dir_;
};

TEST_F(SubscribeEvidence, EveryChangeOnceInOrderAcrossSubscriberRestartAndMasterFailover)
{
    RunResult up = vc({"up", "3", "--timeout", "90", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(up.status, 0) << up.out;
    RunResult created = vornc(1, "createdb db1 cfg_database");
    ASSERT_NE(created.out.find("\nok"), std::string::npos) << created.out;
    RunResult opened = vornc(1, "open db1");
    size_t at = opened.out.find("ok dbid ");
    ASSERT_NE(at, std::string::npos) << opened.out;
    const s32 dbId = atoi(opened.out.c_str() + at + 8);

    auto sub = subscriber();
    ASSERT_TRUE(waitShown(0, 1));
    for (int i = 0; i < 150 && readFile(journal()).empty(); i++) {
        usleep(200000);
    }
    ASSERT_FALSE(readFile(journal()).empty()) << "no subscription";
    ASSERT_EQ(write(dbId, 1, 400), 400);
    ASSERT_TRUE(waitShown(400, 60)) << shown().size();

    // The subscriber killed, then more writes, then the subscriber again.
    pid_t pid = atoi(readFile(dir_->path() + "/sub.pid").c_str());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    sub->finish();
    ASSERT_EQ(write(dbId, 401, 450), 50);
    sub = subscriber();
    ASSERT_TRUE(waitShown(450, 90)) << shown().size();
    ASSERT_EQ(write(dbId, 451, 700), 250);
    ASSERT_TRUE(waitShown(700, 90)) << shown().size();

    // The master killed: the subscriber follows the new one.
    std::string status = vc({"status"}).out;
    int master = -1;
    for (int n = 0; n < 3; n++) {
        master = nodeStatusFields(status, n)["role"] == "master" ? n : master;
    }
    ASSERT_GE(master, 0) << status;
    ASSERT_NE(master, 2) << "the subscriber's node";
    ASSERT_EQ(vc({"kill", std::to_string(master)}).status, 0);
    int acked = 0;
    for (int i = 0; i < 60 && acked == 0; i++) {
        acked = write(dbId, 701, 701);
        if (acked == 0) {
            sleep(1);
        }
    }
    ASSERT_EQ(acked, 1) << "no write acknowledged after the failover";
    ASSERT_EQ(write(dbId, 702, 1000), 299);
    ASSERT_TRUE(waitShown(1000, 120)) << shown().size();

    std::vector<std::pair<u64, int>> lines = shown();
    EXPECT_EQ(lines.size(), 1000u);
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_EQ(lines[i].second, (int)i + 1) << "line " << i;
        if (i > 0) {
            EXPECT_GT(lines[i].first, lines[i - 1].first) << "line " << i;
        }
        if (HasFailure()) {
            break;
        }
    }
}

#endif

}  // namespace
