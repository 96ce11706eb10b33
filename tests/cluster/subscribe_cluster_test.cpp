// vornc subscribe through the real processes: the client joins a session on
// the master it finds and registers; a registration the master refuses for
// good ends the command with the refusal named, at once, instead of asking
// again for ever.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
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
    // The last case's status answers come 1.5 s late, so its --seconds 1
    // have run out once the master is found: the registration is still
    // asked and its refusal said.
    struct Case {
        const char *database;
        const char *seconds;
        const char *fault;
        const char *reason;
    } cases[] = {
        {"nosuchdb", "60", "",  // unknown name: neither kind of database has it
         "error VORN_ERR_SUB_VIR_DB_NOT_EXIST (10): no such database: neither a database nor a virtual database "
         "is named nosuchdb"},
        {"977", "60", "", "VORN_ERR_NOT_DISK_DB (12)"},  // unknown id
        {"nosuchdb", "1", "delay 1500 opcode 62 kind reply", "no such database"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.database) + " " + c.fault);
        if (c.fault[0] != '\0') {
            ASSERT_EQ(dir.vc({"fault", "set", c.fault}).status, 0);
        }
        auto start = std::chrono::steady_clock::now();
        RunResult r = dir.vc({"exec", "1", "/bin/sh", "-c",
                              std::string(VORNC_BIN) + " subscribe " + c.database + " cfg_param --seconds " +
                                  c.seconds + " 2>&1"});
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_EQ(dir.vc({"fault", "clear"}).status, 0);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("answers as master"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("virtual database of the subscription"), std::string::npos) << r.out;
        EXPECT_LT(took, std::chrono::seconds(30)) << "asked again instead of giving up: " << r.out;
    }
}

// A subscriber on node 2 prints every change of 1,000 writes once and in
// version order, across its own kill and restart 300 versions behind (it
// resumes from the last version of its journal and is caught up with no
// further write to carry it), across the loss of the master (it finds the new
// one and re-subscribes from what it holds), and while a fifth of all frames
// are lost.
class SubscribeEvidence : public ClusterFixture<> {
public:
    SubscribeEvidence() : ClusterFixture("vse") {}
    // vornc inside a node with its own time-out or the one args give.
    RunResult vornc(int node, const std::string &args)
    {
        return vc({"exec", std::to_string(node), "/bin/sh", "-c", std::string(VORNC_BIN) + " " + args + " 2>&1"});
    }
    // One round of inserts of the given keys through vornc's batch of raw
    // requests from node 1; the keys the master answered as written (0) or
    // as present already (an earlier attempt whose answer was lost).
    std::set<int> writeRound(s32 dbId, const std::vector<int> &keys, int timeoutSec)
    {
        std::string batch = dir_->path() + "/batch.txt";
        {
            std::ofstream out(batch, std::ios::trunc);
            for (int k : keys) {
                vornc::SetOperation op{VORN_OP_INSERT, "cfg_param", std::to_string(k), "value", "v" + std::to_string(k)};
                ARCHIVE_OBJ_S *a = vornc::buildSetRequest(dbId, {op}, false);
                std::vector<u8> bytes;
                (void)vornc::Client::encode(a, &bytes);
                freeArchiveObj(a);
                out << VORN_OP_SET << ' ' << hexOf(bytes) << '\n';
            }
        }
        RunResult r = vornc(1, "--timeout " + std::to_string(timeoutSec) + " raw --batch < " + batch);
        // One answer line per request, in order; other lines are the client's.
        std::set<int> written;
        std::istringstream lines(r.out);
        size_t at = 0;
        const std::string head = std::to_string(VORN_OP_SET) + " ";
        for (std::string line; std::getline(lines, line) && at < keys.size();) {
            if (line.rfind(head, 0) != 0) {
                continue;
            }
            if (line.find(" result 0") != std::string::npos ||
                line.find(" result " + std::to_string(VORN_ERR_KEY_EXIST)) != std::string::npos) {
                written.insert(keys[at]);
            }
            at++;
        }
        return written;
    }
    // Writes keys from..to in one round; the number written.
    int write(s32 dbId, int from, int to)
    {
        std::vector<int> keys;
        for (int k = from; k <= to; k++) {
            keys.push_back(k);
        }
        return (int)writeRound(dbId, keys, 20).size();
    }
    // Writes keys from..to, asking again for those not answered, until all
    // are written or the rounds run out; the number written.
    int writeUntilAll(s32 dbId, int from, int to, int timeoutSec, int rounds)
    {
        std::set<int> left;
        for (int k = from; k <= to; k++) {
            left.insert(k);
        }
        for (int i = 0; i < rounds && !left.empty(); i++) {
            for (int k : writeRound(dbId, std::vector<int>(left.begin(), left.end()), timeoutSec)) {
                left.erase(k);
            }
        }
        return to - from + 1 - (int)left.size();
    }
    // The subscriber in node 2, its shell's pid in a file so it can be killed;
    // what it prints goes to a file, the journal is the evidence.
    std::unique_ptr<Background> subscriber()
    {
        std::string script = "echo $$ > " + dir_->path() + "/sub.pid; exec " + VORNC_BIN +
                             " subscribe db1 cfg_param --seconds 600 --journal " + journal() + " >> " +
                             dir_->path() + "/sub.out";
        return std::make_unique<Background>(dir_->argv({"exec", "2", "/bin/sh", "-c", script + " 2>&1"}));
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
    int master()
    {
        std::string status = vc({"status"}).out;
        for (int n = 0; n < 3; n++) {
            if (nodeStatusFields(status, n)["role"] == "master") {
                return n;
            }
        }
        return -1;
    }
    // Prints how long the phase since the last call took, so a slow run
    // shows where its time went.
    void phase(const char *what)
    {
        auto now = std::chrono::steady_clock::now();
        std::cout << "[ phase    ] " << what << ": "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(now - phaseStart_).count() << " ms"
                  << std::endl;
        phaseStart_ = now;
    }
    std::chrono::steady_clock::time_point phaseStart_ = std::chrono::steady_clock::now();
};

TEST_F(SubscribeEvidence, EveryChangeOnceInOrderAcrossRestartFailoverAndLoss)
{
    RunResult up = vc({"up", "3", "--timeout", "90", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(up.status, 0) << up.out;
    phase("three nodes up");
    // A master still in its start work answers as master before it serves:
    // the create is asked again until it is answered (made, or made by an
    // attempt whose answer was lost).
    RunResult created;
    for (int i = 0; i < 90; i++) {
        created = vornc(1, "createdb db1 cfg_database");
        if (created.out.find("\nok") != std::string::npos || created.out.find("VORN_ERR_DB_EXIST") != std::string::npos) {
            break;
        }
        sleep(1);
    }
    ASSERT_TRUE(created.out.find("\nok") != std::string::npos || created.out.find("VORN_ERR_DB_EXIST") != std::string::npos)
        << created.out;
    RunResult opened = vornc(1, "open db1");
    size_t at = opened.out.find("ok dbid ");
    ASSERT_NE(at, std::string::npos) << opened.out;
    const s32 dbId = atoi(opened.out.c_str() + at + 8);

    auto sub = subscriber();
    for (int i = 0; i < 150 && readFile(journal()).empty(); i++) {
        usleep(200000);
    }
    ASSERT_FALSE(readFile(journal()).empty()) << "no subscription";
    phase("database made, subscribed");
    ASSERT_EQ(write(dbId, 1, 400), 400);
    phase("400 writes");
    ASSERT_TRUE(waitShown(400, 60)) << shown().size();
    phase("400 shown");

    // The subscriber killed, 300 writes, then the subscriber again: it is
    // caught up from the log with no later write to move it on.
    pid_t pid = atoi(readFile(dir_->path() + "/sub.pid").c_str());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    sub->finish();
    ASSERT_EQ(write(dbId, 401, 700), 300);
    phase("300 writes, subscriber down");
    sub = subscriber();
    ASSERT_TRUE(waitShown(700, 90)) << shown().size() << "\n" << readFile(dir_->path() + "/sub.out");
    phase("restarted subscriber caught up 300");

    // The master killed: the subscriber follows the new one.
    int old = master();
    ASSERT_GE(old, 0);
    ASSERT_NE(old, 2) << "the subscriber's node";
    ASSERT_EQ(vc({"kill", std::to_string(old)}).status, 0);
    int acked = 0;
    for (int i = 0; i < 60 && acked == 0; i++) {
        acked = write(dbId, 701, 701);
        if (acked == 0) {
            sleep(1);
        }
    }
    ASSERT_EQ(acked, 1) << "no write acknowledged after the failover";
    phase("master killed, first write acknowledged");
    ASSERT_EQ(write(dbId, 702, 1000), 299);
    phase("299 writes");
    ASSERT_TRUE(waitShown(1000, 120)) << shown().size() << "\n" << readFile(dir_->path() + "/sub.out");
    phase("1000 shown");

    // A fifth of every node's frames lost (requests, answers, publications,
    // consensus): writes whose answer is lost are asked again until the
    // master answers them, so some land out of key order, but each once.
    ASSERT_EQ(vc({"fault", "set", "drop 0.2"}).status, 0);
    constexpr int kLossy = 20;
    EXPECT_EQ(writeUntilAll(dbId, 1001, 1000 + kLossy, 2, 20), kLossy);
    phase("writes under loss");
    bool all = waitShown(1000 + kLossy, 180);
    phase("shown under loss");
    ASSERT_EQ(vc({"fault", "clear"}).status, 0);
    ASSERT_TRUE(all) << shown().size() << "\n" << readFile(dir_->path() + "/sub.out");

    std::vector<std::pair<u64, int>> lines = shown();
    ASSERT_EQ(lines.size(), 1000u + kLossy);
    std::set<int> lossy;
    for (size_t i = 0; i < lines.size(); i++) {
        if (i > 0) {
            ASSERT_GT(lines[i].first, lines[i - 1].first) << "line " << i;
        }
        if (i < 1000) {
            ASSERT_EQ(lines[i].second, (int)i + 1) << "line " << i;
        } else {
            ASSERT_TRUE(lines[i].second > 1000 && lines[i].second <= 1000 + kLossy) << "line " << i;
            ASSERT_TRUE(lossy.insert(lines[i].second).second) << "shown twice: " << lines[i].second;
        }
    }
}

#endif

}  // namespace
