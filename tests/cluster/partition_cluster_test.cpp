// Two masters at once: the master is cut off from the monitor and the other
// nodes. A checker in every node asks its own node, over and over, whether it
// answers as master; at no moment do two nodes answer as master. The old
// master gives up its role when its lease lapses, the monitor names a new
// one only after that, and once the partition heals the old master comes
// back as a standby. A client next to the old master writes to it all along:
// no write sent to it during the partition is acknowledged (its consensus
// group has no quorum there) and none appears in any copy afterwards.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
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

constexpr const char *kDb = "pt.db";
constexpr long kFirstKey = 500000;  // the writer's keys: kFirstKey, kFirstKey + 1, ...

struct Write {
    long key;
    long long sentNs;
    std::string answer;  // the last line vornc printed
};

struct Answer {
    int node;
    long long sentNs;      // before the question
    long long answeredNs;  // after the answer
    bool master;
};

long long nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

std::string statusField(const std::string &out, int node, const std::string &key)
{
    return nodeStatusFields(out, node)[key];
}

class PartitionCluster : public ClusterFixture<> {
public:
    PartitionCluster() : ClusterFixture("vpt", VORNC_BIN, 20) {}
    // The node the monitor names master while its heartbeat says it serves.
    static int servingIn(const std::string &out, int except)
    {
        for (int n = 0; n < 3; n++) {
            if (n != except && statusField(out, n, "role") == "master" && statusField(out, n, "state") == "normal" &&
                statusField(out, n, "monitor") == "alive") {
                return n;
            }
        }
        return -1;
    }
    int serving(int except) { return servingIn(vc({"status"}).out, except); }
    int waitServing(int except, int seconds)
    {
        int n = -1;
        waitStatus(
            [&](const std::string &out) {
                n = servingIn(out, except);
                return n >= 0;
            },
            seconds);
        return n;
    }
    // A checker inside node n asks only its own node, for the given seconds,
    // and writes "sent answered output" lines to a file.
    std::unique_ptr<Background> checker(int n, int seconds)
    {
        std::string file = dir_->path() + "/check." + std::to_string(n);
        std::string script = "end=$(( $(date +%s) + " + std::to_string(seconds) +
                             " )); while [ ! -e " + dir_->path() + "/check.stop ] && [ $(date +%s) -lt $end ]; do " +
                             "a=$(date +%s%N); o=$(" +
                             dir_->vorncShell("--node " + std::to_string(n) + " status", 1) +
                             " 2>&1 | head -n 1); b=$(date +%s%N); echo \"$a $b $o\" >> " + file +
                             "; sleep 0.02; done";
        return std::make_unique<Background>(dir_->argv({"exec", std::to_string(n), "/bin/sh", "-c", script}));
    }
    std::vector<Answer> answers(int n)
    {
        std::vector<Answer> out;
        std::istringstream lines(readFile(dir_->path() + "/check." + std::to_string(n)));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            Answer a{n, 0, 0, false};
            std::string word, state;
            if (words >> a.sentNs >> a.answeredNs >> word >> state) {
                a.master = word == "state" && state == "3";
            }
            out.push_back(a);
        }
        return out;
    }
    // vornc inside a node, asked until its answer holds expected (a new
    // database may answer busy at first) or, for a create or an insert whose
    // first answer was lost, says it exists; standard error joined.
    RunResult vorncUntil(int node, const std::string &args, const std::string &expected)
    {
        RunResult r;
        for (int i = 0; i < 120; i++) {
            r = vornc(node, args);
            if (r.out.find(expected) != std::string::npos || r.out.find("_EXIST") != std::string::npos) {
                break;
            }
            usleep(500000);
        }
        return r;
    }
    // A client inside node n writes to node n only, one new key per vornc,
    // until the stop file appears: "KEY SENT_NS ANSWER" lines.
    std::unique_ptr<Background> writer(int n, const std::string &dbId)
    {
        std::string file = dir_->path() + "/writes";
        std::string script = "k=" + std::to_string(kFirstKey) + "; while [ ! -e " + dir_->path() +
                             "/check.stop ]; do a=$(date +%s%N); o=$(" +
                             dir_->vorncShell("--node " + std::to_string(n) + " set " + dbId +
                                                  " insert cfg_param $k value v$k",
                                              3) +
                             " 2>&1 | tail -n 1); echo \"$k $a $o\" >> " + file + "; k=$((k+1)); done";
        return std::make_unique<Background>(dir_->argv({"exec", std::to_string(n), "/bin/sh", "-c", script}));
    }
    std::vector<Write> writes()
    {
        std::vector<Write> out;
        std::istringstream lines(readFile(dir_->path() + "/writes"));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            Write w{0, 0, ""};
            if (words >> w.key >> w.sentNs) {
                std::getline(words >> std::ws, w.answer);
                out.push_back(w);
            }
        }
        return out;
    }
    // The rows of a node's copy, key to value, as the host sees the file
    // (empty when the node holds no copy).
    std::map<long, std::string> rows(int node)
    {
        std::map<long, std::string> out;
        std::istringstream lines(dir_->query(node, kDb, "SELECT param_id, value FROM cfg_param"));
        for (std::string line; std::getline(lines, line);) {
            size_t bar = line.find('|');
            if (bar != std::string::npos) {
                out[atol(line.c_str())] = line.substr(bar + 1);
            }
        }
        return out;
    }
};

TEST_F(PartitionCluster, NeverTwoMastersAndTheCutOffMasterStepsDown)
{
    // The monitor runs as node 2's, so a partition of another master cuts it
    // off from the monitor too. The monitor's first election makes its own
    // node master: node 2's server is killed and started again, so that the
    // master is another node and node 2 is back beside it.
    RunResult up = vc({"up", "3", "--master", "2", "--monitor-node", "2", "--timeout", "90", "--program",
                       VORN_SERVER_BIN});
    ASSERT_EQ(up.status, 0) << up.out;
    ASSERT_EQ(waitServing(-1, 90), 2) << vc({"status"}).out;
    ASSERT_EQ(vc({"kill", "2"}).status, 0);
    const int old = waitServing(2, 90);
    ASSERT_GE(old, 0) << vc({"status"}).out;
    // The status reads normal from the configure on: node 2 comes back once
    // the monitor is done configuring the new master and its slave.
    ASSERT_TRUE(dir_->monitorIdle("0x3", 90)) << vc({"monitor", "status"}).out;
    // The cut below leaves its slave to lead: the monitor elects it only once
    // it knows it holds every decided write (after this master's start has
    // ended, unless it held them already).
    ASSERT_TRUE(dir_->monitorHoldsEveryWrite(3 - old - 2, 60)) << vc({"monitor", "status"}).out
                                                                << dir_->monitorLog();
    ASSERT_EQ(vc({"restart", "2"}).status, 0);
    StatusWait node2Back = waitStatus(
        [&](const std::string &out) { return nodeStatusFields(out, 2)["state"] == "normal"; }, 90);
    ASSERT_TRUE(node2Back.held) << node2Back.out;
    // The monitor's record of node 2 reads as before its loss until it
    // heartbeats again: its own word that node 2 has joined shows it back.
    ASSERT_TRUE(dir_->monitorIdle("0x7", 90)) << vc({"monitor", "status"}).out;

    // A database with a table, written through consensus before the cut.
    RunResult created = vorncUntil(old, std::string("createdb ") + kDb + " cfg_database", "ok");
    ASSERT_TRUE(created.out.find("ok") != std::string::npos || created.out.find("_EXIST") != std::string::npos)
        << created.out;
    RunResult opened = vorncUntil(old, std::string("open ") + kDb, "ok dbid ");
    size_t at = opened.out.find("ok dbid ");
    ASSERT_NE(at, std::string::npos) << opened.out;
    const std::string dbId = std::to_string(atoi(opened.out.c_str() + at + 8));
    (void)vorncUntil(old, "createtable " + dbId + " cfg_param", "ok");
    RunResult first = vorncUntil(old, "set " + dbId + " insert cfg_param 1 value v1", "ok");
    ASSERT_TRUE(first.out.find("ok") != std::string::npos || first.out.find("_EXIST") != std::string::npos)
        << first.out;

    const int kCheckSeconds = 120;
    std::vector<std::unique_ptr<Background>> checkers;
    for (int n = 0; n < 3; n++) {
        checkers.push_back(checker(n, kCheckSeconds));
    }
    // Each checker's answers come as fast as vornc starts (seconds apiece
    // under the sanitizers): wait for conditions, not for a time.
    auto answeredAsMaster = [&](int n, long long afterNs) {
        for (const Answer &a : answers(n)) {
            if (a.master && a.sentNs > afterNs) {
                return true;
            }
        }
        return false;
    };
    std::unique_ptr<Background> writing = writer(old, dbId);
    auto ackedBefore = [&](long long ns) {
        for (const Write &w : writes()) {
            if (w.answer == "ok" && w.sentNs < ns) {
                return true;
            }
        }
        return false;
    };
    for (int i = 0; i < 300 && !(answeredAsMaster(old, 0) && ackedBefore(nowNs())); i++) {
        usleep(200000);
    }
    EXPECT_TRUE(ackedBefore(nowNs())) << "the writer was never answered before the cut";
    std::string others;
    for (int n = 0; n < 3; n++) {
        others += n == old ? "" : (others.empty() ? "" : ",") + std::to_string(n);
    }
    const long long cutNs = nowNs();
    RunResult cut = vc({"fault", "set", "partition " + std::to_string(old) + " " + others});
    ASSERT_EQ(cut.status, 0) << cut.out;
    // Every process has the rules by then; a reload in flight is given 2 s.
    const long long cutInNs = nowNs() + 2000000000LL;
    auto writtenSince = [&](long long ns) {
        int n = 0;
        for (const Write &w : writes()) {
            n += w.sentNs > ns ? 1 : 0;
        }
        return n;
    };
    const int now = waitServing(old, 60);
    ASSERT_GE(now, 0) << vc({"status"}).out << vc({"monitor", "status"}).out;
    // Held until the new master's checker has seen it serve and the old
    // master's has been answered since the cut.
    auto oldAskedSince = [&](long long ns) {
        std::vector<Answer> a = answers(old);
        return !a.empty() && a.back().sentNs > ns;
    };
    for (int i = 0; i < 300 && !(answeredAsMaster(now, cutNs) && oldAskedSince(cutNs + 4000000000LL) &&
                                 writtenSince(cutInNs) >= 3);
         i++) {
        usleep(200000);
    }
    const long long healNs = nowNs();
    ASSERT_EQ(vc({"fault", "clear"}).status, 0);
    {
        std::ofstream stop(dir_->path() + "/check.stop");
    }
    for (auto &c : checkers) {
        c->finish();
    }
    writing->finish();

    std::vector<Answer> all;
    for (int n = 0; n < 3; n++) {
        std::vector<Answer> a = answers(n);
        EXPECT_GT(a.size(), 2u) << "node " << n << " was hardly asked";
        all.insert(all.end(), a.begin(), a.end());
    }
    // Never two masters: the intervals in which two different nodes answered
    // as master never overlap.
    std::vector<Answer> masters;
    for (const Answer &a : all) {
        if (a.master) {
            masters.push_back(a);
        }
    }
    int overlaps = 0;
    for (size_t i = 0; i < masters.size(); i++) {
        for (size_t j = i + 1; j < masters.size(); j++) {
            const Answer &x = masters[i];
            const Answer &y = masters[j];
            if (x.node != y.node && x.sentNs <= y.answeredNs && y.sentNs <= x.answeredNs && overlaps++ < 5) {
                ADD_FAILURE() << "nodes " << x.node << " and " << y.node << " answered as master at once ("
                              << (x.sentNs - cutNs) / 1000000 << " ms and " << (y.sentNs - cutNs) / 1000000
                              << " ms after the cut)";
            }
        }
    }
    EXPECT_EQ(overlaps, 0);
    // The old master answered as master before the cut and stopped during it;
    // the new one answered as master while the partition held.
    bool oldBefore = false, oldStepped = false, newDuring = false;
    long long oldLastMasterNs = 0;
    for (const Answer &a : all) {
        oldBefore = oldBefore || (a.node == old && a.master && a.answeredNs < cutNs);
        oldStepped = oldStepped || (a.node == old && !a.master && a.sentNs > cutNs && a.answeredNs < healNs);
        newDuring = newDuring || (a.node == now && a.master && a.sentNs > cutNs && a.answeredNs < healNs);
        if (a.node == old && a.master && a.sentNs > cutNs) {
            oldLastMasterNs = std::max(oldLastMasterNs, a.answeredNs);
        }
    }
    EXPECT_TRUE(oldBefore);
    EXPECT_TRUE(oldStepped) << "the cut-off master went on answering as master";
    EXPECT_TRUE(newDuring);
    std::cout << "old master " << old << " last answered as master "
              << (oldLastMasterNs == 0 ? 0 : (oldLastMasterNs - cutNs) / 1000000) << " ms after the cut; node "
              << now << " serves" << std::endl;

    // Healed: the old master is back, as a standby, and one node serves.
    StatusWait back = waitStatus(
        [&](const std::string &out) {
            return statusField(out, old, "monitor") == "alive" && statusField(out, old, "role") == "standby";
        },
        60);
    EXPECT_TRUE(back.held) << back.out;
    EXPECT_EQ(serving(-1), now) << vc({"status"}).out;

    // No write sent to the cut-off master during the partition was
    // acknowledged.
    std::vector<Write> sent = writes();
    std::map<long, std::string> cutOff;  // key -> answer
    std::vector<long> acked{1};
    for (const Write &w : sent) {
        if (w.sentNs > cutInNs && w.sentNs < healNs) {
            cutOff[w.key] = w.answer;
            EXPECT_NE(w.answer, "ok") << "key " << w.key << " acknowledged by the cut-off master "
                                      << (w.sentNs - cutNs) / 1000000 << " ms after the cut";
        }
        if (w.answer == "ok") {
            acked.push_back(w.key);
        }
    }
    EXPECT_GE(cutOff.size(), 3u) << "the cut-off master was hardly written to";
    // Healed: the serving copies agree, hold every acknowledged write, and
    // no copy holds a write sent during the partition unless acknowledged.
    int slave = -1;
    std::map<long, std::string> masterRows, slaveRows;
    StatusWait agreed = waitStatus(
        [&](const std::string &out) {
            slave = -1;
            for (int n = 0; n < 3; n++) {
                slave = statusField(out, n, "role") == "slave" && statusField(out, n, "state") == "normal" ? n : slave;
            }
            masterRows = rows(now);
            slaveRows = slave >= 0 ? rows(slave) : std::map<long, std::string>{};
            return slave >= 0 && !masterRows.empty() && masterRows == slaveRows;
        },
        120);
    ASSERT_GE(slave, 0) << agreed.out;
    EXPECT_EQ(masterRows, slaveRows) << "the copies of master " << now << " and slave " << slave << " differ";
    for (long key : acked) {
        EXPECT_EQ(masterRows.count(key), 1u) << "acknowledged key " << key << " is not on the master";
    }
    for (int n = 0; n < 3; n++) {
        std::map<long, std::string> held = rows(n);
        for (const auto &[key, answer] : cutOff) {
            EXPECT_TRUE(held.count(key) == 0 || answer == "ok")
                << "key " << key << " (answered \"" << answer << "\") is on node " << n;
        }
    }
    std::cout << cutOff.size() << " writes sent to the cut-off master, none acknowledged; " << acked.size()
              << " acknowledged in all" << std::endl;
}

#endif

}  // namespace
