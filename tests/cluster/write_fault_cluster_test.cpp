// Writes from 16 clients while the slave is killed and restarted and the
// master is killed once (the monitor elects a new one): afterwards every
// acknowledged write is on every serving copy, none is applied twice, and the
// master's and the slave's copies are equal by content and snapshot version.
// A vornc per write: about two minutes under the sanitizers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN) && defined(VORNC_BIN)

constexpr int kClients = 16;
constexpr int kKeysPerClient = 100000; // key range of one client: c * this + i
constexpr int kMaxWritesPerClient = 2000;
constexpr const char *kDb = "wf.db";

// What the clients have been answered so far, by key.
struct Answers {
    std::map<long, std::string> byKey; // key -> last line vornc printed
    size_t acked() const
    {
        size_t n = 0;
        for (const auto &kv : byKey) {
            n += kv.second == "ok" ? 1 : 0;
        }
        return n;
    }
};

class WriteFaultCluster : public ClusterFixture<> {
public:
    // vornc inside a node finds the master itself.
    WriteFaultCluster() : ClusterFixture("vwf", VORNC_BIN, 20) {}
    // Asks again until the answer holds expected (a database may answer busy
    // while it starts); generous limit for a loaded machine.
    RunResult vorncUntil(int node, const std::string &args, const std::string &expected, int seconds = 120)
    {
        RunResult r;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            r = vornc(node, args);
            if (r.out.find(expected) != std::string::npos) {
                return r;
            }
            usleep(500000);
        }
        return r;
    }
    // The node the launcher's status shows with role, alive and in normal
    // state (other than except), or -1.
    int withRole(const std::string &status, const std::string &role, int except = -1)
    {
        for (int n = 0; n < 3; n++) {
            auto f = nodeStatusFields(status, n);
            if (n != except && f["role"] == role && f["monitor"] == "alive" && f["state"] == "normal") {
                return n;
            }
        }
        return -1;
    }
    int waitRole(const std::string &role, int except, int seconds)
    {
        StatusWait w = waitStatus([&](const std::string &o) { return withRole(o, role, except) >= 0; }, seconds);
        return w.held ? withRole(w.out, role, except) : -1;
    }
    // Waits until the monitor counts node lost (or alive).
    bool waitMonitor(int node, const std::string &word, int seconds)
    {
        return waitStatus([&](const std::string &o) { return nodeStatusFields(o, node)["monitor"] == word; }, seconds)
            .held;
    }
    // The monitor's own view ("cluster epoch=E master=M slave=S nodemap=0x..
    // step=..."): waits until it names a slave other than master, has every
    // node joined and no operation in flight; the slave, or -1.
    int waitMonitorTakenIn(int master, int seconds)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            std::string out = vc({"monitor", "status"}).out;
            size_t at = out.find(" slave=");
            int slave = at == std::string::npos ? -1 : atoi(out.c_str() + at + 7);
            if (slave >= 0 && slave != master && out.find(" nodemap=0x7 ") != std::string::npos &&
                out.find(" step=idle ") != std::string::npos) {
                return slave;
            }
            usleep(200000);
        }
        return -1;
    }
    std::string clientFile(int c) { return dir_->path() + "/client" + std::to_string(c) + ".out"; }
    std::string stopFile() { return dir_->path() + "/stop"; }
    // One client in node: a vornc per write, each finding the master itself,
    // until the stop file appears; "KEY ANSWER" a line in its file.
    std::unique_ptr<Background> client(int node, int c, const std::string &dbId)
    {
        long first = (long)(c + 1) * kKeysPerClient;
        std::string script = "k=" + std::to_string(first) + "; last=" + std::to_string(first + kMaxWritesPerClient) +
                             "; while [ ! -e " + stopFile() + " ] && [ $k -lt $last ]; do o=$(" +
                             dir_->vorncShell("set " + dbId + " insert cfg_param $k value v$k", 10) +
                             " 2>&1 | tail -n 1); echo \"$k $o\" >> " +
                             clientFile(c) + "; k=$((k+1)); done";
        return std::make_unique<Background>(std::vector<std::string>{
            VORN_CLUSTER_BIN, "--dir", dir_->path(), "exec", std::to_string(node), "/bin/sh", "-c", script});
    }
    Answers answers()
    {
        Answers a;
        for (int c = 0; c < kClients; c++) {
            std::istringstream lines(readFile(clientFile(c)));
            for (std::string line; std::getline(lines, line);) {
                size_t sp = line.find(' ');
                if (sp == std::string::npos) {
                    continue;
                }
                a.byKey[atol(line.c_str())] = line.substr(sp + 1);
            }
        }
        return a;
    }
    // Waits until at least n writes are acknowledged.
    bool waitAcked(size_t n, int seconds)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (answers().acked() >= n) {
                return true;
            }
            usleep(200000);
        }
        return false;
    }
    // What sql prints on a node's copy ("" when the file is missing).
    std::string query(int node, const std::string &sql) { return dir_->query(node, kDb, sql); }
    std::string rows(int node) { return query(node, "SELECT param_id, value FROM cfg_param ORDER BY param_id"); }
    std::string version(int node) { return query(node, "SELECT version FROM db_snapshot_version_tbl"); }
};

TEST_F(WriteFaultCluster, AcknowledgedWritesSurviveSlaveRestartAndMasterLoss)
{
    RunResult up = vc({"up", "3", "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(up.status, 0) << up.out;
    const int master = waitRole("master", -1, 120);
    const int slave = waitRole("slave", -1, 120);
    ASSERT_GE(master, 0) << vc({"status"}).out;
    ASSERT_GE(slave, 0) << vc({"status"}).out;
    // The clients run in the third node, which is never killed.
    const int clientNode = 3 - master - slave;

    RunResult created = vorncUntil(clientNode, std::string("createdb ") + kDb + " cfg_database", "ok");
    ASSERT_NE(created.out.find("ok"), std::string::npos) << created.out;
    RunResult opened = vorncUntil(clientNode, std::string("open ") + kDb, "ok dbid ");
    size_t at = opened.out.find("ok dbid ");
    ASSERT_NE(at, std::string::npos) << opened.out;
    const std::string dbId = std::to_string(atoi(opened.out.c_str() + at + 8));
    vornc(clientNode, "createtable " + dbId + " cfg_param");
    // A first write answered before the load starts.
    RunResult first = vorncUntil(clientNode, "set " + dbId + " insert cfg_param 1 value v1", "ok");
    ASSERT_NE(first.out.find("ok"), std::string::npos) << first.out;

    std::vector<std::unique_ptr<Background>> clients;
    for (int c = 0; c < kClients; c++) {
        clients.push_back(client(clientNode, c, dbId));
    }
    // The faults come as the writes go on: each step waits for more
    // acknowledged writes since the last one.
    ASSERT_TRUE(waitAcked(50, 300)) << answers().acked() << " acknowledged";
    ASSERT_EQ(vc({"kill", std::to_string(slave)}).status, 0);
    EXPECT_TRUE(waitMonitor(slave, "lost", 120)) << vc({"status"}).out;
    size_t mark = answers().acked();
    EXPECT_TRUE(waitAcked(mark + 30, 300)) << "writes stopped after the slave's loss: " << answers().acked()
                                            << " acknowledged\n" << vc({"status"}).out;
    ASSERT_EQ(vc({"restart", std::to_string(slave)}).status, 0);
    EXPECT_TRUE(waitMonitor(slave, "alive", 180)) << vc({"status"}).out;
    mark = answers().acked();
    EXPECT_TRUE(waitAcked(mark + 30, 300)) << "writes stopped after the slave's return: " << answers().acked()
                                            << " acknowledged\n" << vc({"status"}).out;
    // Before the master goes, the monitor has a slave the master took in
    // (the promoted standby or the returned node) and every node joined.
    const int takenIn = waitMonitorTakenIn(master, 180);
    EXPECT_GE(takenIn, 0) << vc({"monitor", "status"}).out;
    ASSERT_EQ(vc({"kill", std::to_string(master)}).status, 0);
    // The killed master comes back too. Without a slave taken in, no other
    // node holds every decided write: the monitor waits for it and it leads
    // again.
    int newMaster = waitRole("master", master, takenIn >= 0 ? 180 : 60);
    ASSERT_EQ(vc({"restart", std::to_string(master)}).status, 0);
    if (newMaster < 0) {
        newMaster = waitRole("master", -1, 180);
    }
    ASSERT_GE(newMaster, 0) << vc({"status"}).out << vc({"monitor", "status"}).out;
    if (takenIn >= 0) {
        EXPECT_EQ(newMaster, takenIn) << "only the slave holds every decided write";
    }
    mark = answers().acked();
    EXPECT_TRUE(waitAcked(mark + 30, 300)) << "writes stopped after the failover: " << answers().acked()
                                            << " acknowledged\n" << vc({"status"}).out;

    FILE *stop = fopen(stopFile().c_str(), "w");
    ASSERT_NE(nullptr, stop);
    fclose(stop);
    for (auto &c : clients) {
        c->finish();
    }
    Answers a = answers();
    a.byKey[1] = "ok";

    // The serving copies: the new master's and its slave's.
    const int newSlave = waitRole("slave", newMaster, 180);
    ASSERT_GE(newSlave, 0) << vc({"status"}).out;
    std::string masterRows, slaveRows, masterVersion, slaveVersion;
    bool same = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (!same && std::chrono::steady_clock::now() < end) {
        masterRows = rows(newMaster);
        slaveRows = rows(newSlave);
        masterVersion = version(newMaster);
        slaveVersion = version(newSlave);
        same = !masterRows.empty() && masterRows == slaveRows && masterVersion == slaveVersion;
        if (!same) {
            usleep(500000);
        }
    }
    EXPECT_TRUE(same) << "master " << newMaster << " holds " << std::count(masterRows.begin(), masterRows.end(), '\n')
                      << " rows at version " << masterVersion << "slave " << newSlave << " holds "
                      << std::count(slaveRows.begin(), slaveRows.end(), '\n') << " rows at version " << slaveVersion;

    // Every acknowledged write on both copies with its value; no row that no
    // client wrote; no write answered "exists" (its only request applied
    // twice).
    size_t acked = 0, unanswered = 0, refused = 0;
    std::map<std::string, int> otherAnswers;
    for (int node : {newMaster, newSlave}) {
        std::map<long, std::string> held;
        std::istringstream lines(node == newMaster ? masterRows : slaveRows);
        for (std::string line; std::getline(lines, line);) {
            size_t bar = line.find('|');
            ASSERT_NE(bar, std::string::npos) << line;
            long key = atol(line.c_str());
            EXPECT_EQ(held.count(key), 0u) << "key " << key << " twice on node " << node;
            held[key] = line.substr(bar + 1);
        }
        int missing = 0;
        for (const auto &[key, answer] : a.byKey) {
            if (answer == "ok" && (held.count(key) == 0 || held[key] != "v" + std::to_string(key))) {
                if (missing++ < 10) {
                    ADD_FAILURE() << "acknowledged key " << key << " is not on node " << node;
                }
            }
        }
        EXPECT_EQ(0, missing) << "acknowledged writes missing on node " << node;
        for (const auto &[key, value] : held) {
            EXPECT_EQ(a.byKey.count(key), 1u) << "key " << key << " on node " << node << " was never written";
            EXPECT_EQ("v" + std::to_string(key), value) << "key " << key << " on node " << node;
        }
    }
    for (const auto &[key, answer] : a.byKey) {
        if (answer == "ok") {
            acked++;
        } else if (answer == "no answer") {
            unanswered++;
        } else {
            refused++;
            otherAnswers[answer]++;
        }
        EXPECT_EQ(answer.find("KEY_EXIST"), std::string::npos) << "the one write of key " << key << ": " << answer;
    }
    std::cout << acked << " of " << a.byKey.size() << " writes acknowledged, " << unanswered << " unanswered, "
              << refused << " refused; master " << newMaster << " and slave " << newSlave << " hold "
              << std::count(masterRows.begin(), masterRows.end(), '\n') << " rows" << std::endl;
    for (const auto &[answer, n] : otherAnswers) {
        std::cout << "  " << n << " answered: " << answer << std::endl;
    }
}

#endif

}  // namespace
