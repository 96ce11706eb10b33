// A write repeated across a failover of a 3-node cluster: the copy of a
// write the old master applied, sent again by the same sender under the same
// serial id to the new master, is answered done (ok) rather than
// VORN_ERR_KEY_EXIST, because every copy learns the serial ids of the writes
// it applies; the row is there once, and new writes are acknowledged. Of
// the writes of a client running across the kill, none answered refused or
// busy is applied, and every one answered ok is.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "outside/nodefabric/archive.h"
#include "server/proto/arch_set_op.h"
#include "server/proto/vorn_msg_code.h"
#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN) && defined(VORNC_BIN)

// The rows the test writes one by one; the loop across the kill writes keys
// from 100 on.
constexpr const char *kParams =
    "SELECT param_id, value FROM cfg_param WHERE CAST(param_id AS INTEGER) < 100 ORDER BY param_id";
constexpr int kLoopFirst = 100;
constexpr int kLoopWrites = 40;

// A set request of one insert into cfg_param under serial id seri, as hex.
std::string insertHex(int dbId, const std::string &key, const std::string &value, const VornSeriId &seri)
{
    SetOpDes *des = createSetOpDes();
    EXPECT_NE(des, nullptr);
    EXPECT_EQ(addSetDBIdToArch(des->archive, dbId), 0);
    EXPECT_EQ(addSetSeriIdToArch(des->archive, &seri), 0);
    VornValue v{};
    v.type = 8;
    v.value.str = value.c_str();
    v.length = static_cast<u32>(value.size());
    EXPECT_EQ(createVornSetOp(des, "cfg_param", key.c_str(), "value", &v, VORN_OP_INSERT), 0);
    EXPECT_EQ(addSetTableNameToArch(des->archive, des), 0);
    ARCHIVE_OBJ_S *a = des->archive;
    des->archive = createArchiveObj();
    destorySetOpDes(des);
    return archiveHex(a);
}

class RequestFailoverCluster : public ClusterFixture<> {
public:
    RequestFailoverCluster() : ClusterFixture("vrf", VORNC_BIN, 20) {}

    // The raw write sent from node `from` (client sid 150) to node `to`,
    // sent again while the database there is still starting (busy, not yet
    // master): the last answer line.
    std::string sendRaw(int from, int to, const std::string &hex)
    {
        RunResult r;
        for (int i = 0; i < 120; i++) {
            r = vornc(from, "--node " + std::to_string(to) + " --sid 150 raw 45 --body " + hex);
            if (r.out.find("result 87\n") == std::string::npos && r.out.find("result 4\n") == std::string::npos &&
                r.out.find("result 86\n") == std::string::npos) {
                break;
            }
            usleep(500000);
        }
        return r.out;
    }
};

TEST_F(RequestFailoverCluster, AWriteRepeatedToTheNewMasterIsAnsweredDone)
{
    RunResult up = vc({"up", "3", "--timeout", "90", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(up.status, 0) << up.out;
    int master = -1;
    int slave = -1;
    int standby = -1;
    StatusWait settled = waitStatus(
        [&](const std::string &out) {
            master = slave = standby = -1;
            for (int n = 0; n < 3; n++) {
                auto f = nodeStatusFields(out, n);
                if (f["state"] != "normal") {
                    return false;
                }
                master = f["role"] == "master" ? n : master;
                slave = f["role"] == "slave" ? n : slave;
                standby = f["role"] == "standby" ? n : standby;
            }
            return master >= 0 && slave >= 0 && standby >= 0;
        },
        90);
    ASSERT_TRUE(settled.held) << settled.out << vc({"monitor", "status"}).out;

    // The sender is the standby's node: it outlives the master, and its
    // serial id names it (a serial id is taken only from the sender it names).
    const int sender = standby;
    ASSERT_TRUE(dir_->monitorIdle("0x7", 90)) << vc({"monitor", "status"}).out;
    RunResult created = vornc(sender, "--node " + std::to_string(master) + " createdb rf.db cfg_database");
    ASSERT_NE(created.out.find("ok"), std::string::npos) << created.out << vc({"logs", std::to_string(master)}).out;
    const std::string id = dir_->openDbId(master, "rf.db");
    RunResult first = dir_->vorncWhileBusy(master, "set " + id + " insert cfg_param 1 value v1");
    ASSERT_NE(first.out.find("ok"), std::string::npos) << first.out;

    const VornSeriId seri{static_cast<u16>(sender), 150, 0, 0, 4343, 9};
    const std::string write = insertHex(atoi(id.c_str()), "2", "once", seri);
    std::string answer = sendRaw(sender, master, write);
    ASSERT_NE(answer.find("result 0\n"), std::string::npos) << answer;
    dir_->expectCopies({master, slave}, "rf.db", kParams, "1|v1\n2|once\n");

    // A client on the sender's node writes on, a vornc per write, each
    // finding the master itself, while the master is killed: a line per
    // write, its key and the answer's last line (none when vornc was cut
    // off, an outcome unknown).
    const std::string loop = "for k in $(seq " + std::to_string(kLoopFirst) + " " +
                             std::to_string(kLoopFirst + kLoopWrites - 1) + "); do r=$(" +
                             dir_->vorncShell("set " + id + " insert cfg_param $k value w$k", 5) +
                             " 2>/dev/null | tail -n 1); echo \"$k $r\"; done";
    Background writer(dir_->argv({"exec", std::to_string(sender), "/bin/sh", "-c", loop}));
    std::string loopOut;
    for (int i = 0; i < 3; i++) {  // the loop is under way before the kill
        std::string line = writer.readLine(60000);
        ASSERT_FALSE(line.empty()) << loopOut;
        loopOut += line + "\n";
    }
    ASSERT_EQ(vc({"kill", std::to_string(master)}).status, 0);
    int newMaster = -1;
    StatusWait failedOver = waitStatus(
        [&](const std::string &out) {
            if (nodeStatusFields(out, master)["monitor"] != "lost") {
                return false;
            }
            for (int n = 0; n < 3; n++) {
                auto f = nodeStatusFields(out, n);
                if (n != master && f["role"] == "master" && f["state"] == "normal") {
                    newMaster = n;
                    return true;
                }
            }
            return false;
        },
        120);
    ASSERT_TRUE(failedOver.held) << failedOver.out << vc({"monitor", "status"}).out;
    ASSERT_EQ(dir_->openDbId(newMaster, "rf.db"), id);

    // The same archive, same sender and serial id: the new master knows it
    // as done from its own copy's apply, and answers ok, not KEY_EXIST.
    answer = sendRaw(sender, newMaster, write);
    EXPECT_NE(answer.find("result 0\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("result 5\n"), std::string::npos) << answer;
    EXPECT_TRUE(dir_->logShows(newMaster, {"just return OK to client"}, 10));
    EXPECT_EQ(dir_->query(newMaster, "rf.db", kParams), "1|v1\n2|once\n");

    loopOut += writer.finish().out;

    RunResult next = dir_->vorncWhileBusy(newMaster, "set " + id + " insert cfg_param 3 value v3");
    EXPECT_NE(next.out.find("ok"), std::string::npos) << next.out;
    const int survivor = newMaster == slave ? standby : slave;
    dir_->expectCopies({newMaster, survivor}, "rf.db", kParams, "1|v1\n2|once\n3|v3\n");

    // Read once the new master has decided a later write: a write
    // answered refused that was still being decided would be on it by now.
    std::string acked;
    std::vector<std::string> refused;
    std::istringstream lines(loopOut);
    for (std::string line; std::getline(lines, line);) {
        std::string key = line.substr(0, line.find(' '));
        if (line.size() >= 3 && line.compare(line.size() - 3, 3, " ok") == 0) {
            acked += key + "\n";
        } else if (line.find("VORN_ERR_REQ_REFUSED") != std::string::npos ||
                   line.find("VORN_ERR_IN_PROCESS") != std::string::npos) {
            refused.push_back(key);
        }
    }
    EXPECT_FALSE(acked.empty()) << loopOut;
    const std::string loopRows =
        dir_->query(newMaster, "rf.db",
                    "SELECT param_id FROM cfg_param WHERE CAST(param_id AS INTEGER) >= " + std::to_string(kLoopFirst) +
                        " ORDER BY CAST(param_id AS INTEGER)");
    for (const std::string &key : refused) {
        EXPECT_EQ(("\n" + loopRows).find("\n" + key + "\n"), std::string::npos)
            << "write " << key << " was answered refused and is applied:\n" << loopOut;
    }
    std::istringstream ackedRows(acked);
    for (std::string key; std::getline(ackedRows, key);) {
        EXPECT_NE(("\n" + loopRows).find("\n" + key + "\n"), std::string::npos)
            << "write " << key << " was acknowledged and is absent:\n" << loopOut;
    }
}


// The roles of a 3-node cluster once each serves: master, slave, standby.
struct Roles {
    int master = -1;
    int slave = -1;
    int standby = -1;
};

bool rolesOf(const std::string &status, Roles *r)
{
    *r = Roles{};
    for (int n = 0; n < 3; n++) {
        auto f = nodeStatusFields(status, n);
        if (f["state"] != "normal") {
            return false;
        }
        (f["role"] == "master" ? r->master : f["role"] == "slave" ? r->slave : r->standby) = n;
    }
    return r->master >= 0 && r->slave >= 0 && r->standby >= 0;
}

// A client that outlives its master. A bulk load through set --stdin from a
// surviving node follows the failover: the writes in flight at the kill may
// answer "no answer", every later one goes to the new master and is
// answered there, and every write answered ok is on it. A long operation
// (an export) waits the --timeout given rather than its own ten minutes,
// and one whose master is killed answers soon after, saying the export did
// not complete.
TEST_F(RequestFailoverCluster, AClientFollowsOrGivesUpALostMaster)
{
    RunResult up = vc({"up", "3", "--timeout", "90", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(up.status, 0) << up.out;
    Roles roles;
    StatusWait settled = waitStatus([&](const std::string &out) { return rolesOf(out, &roles); }, 90);
    ASSERT_TRUE(settled.held) << settled.out << vc({"monitor", "status"}).out;
    ASSERT_TRUE(dir_->monitorIdle("0x7", 90)) << vc({"monitor", "status"}).out;
    ASSERT_TRUE(dir_->monitorHoldsEveryWrite(roles.slave, 60)) << vc({"monitor", "status"}).out;
    const int client = roles.standby;  // outlives both masters killed below
    RunResult created = vornc(client, "createdb bulk cfg_database");
    ASSERT_NE(created.out.find("ok"), std::string::npos) << created.out;
    (void)dir_->openDbId(roles.master, "bulk");

    // The bulk load, the master killed once a tenth of it is answered.
    constexpr int kLines = 2000;
    const std::string input = dir_->path() + "/bulk.txt";
    const std::string errors = dir_->path() + "/bulk.err";
    {
        std::ofstream in(input);
        for (int k = 1; k <= kLines; k++) {
            in << "insert cfg_param " << k << " value v" << k << "\n";
        }
    }
    Background load(dir_->argv({"exec", std::to_string(client), "/bin/sh", "-c",
                                dir_->vorncShell("set bulk --stdin", 5) + " < " + input + " 2> " + errors +
                                    "; echo exit=$?"}));
    std::map<int, std::string> answers;
    std::string out;
    std::string exitLine;
    auto readAnswer = [&](int waitMs) {
        std::string line = load.readLine(waitMs);
        if (line.rfind("exit=", 0) == 0) {
            exitLine = line;
        } else if (!line.empty()) {
            answers[atoi(line.c_str())] = line.substr(line.find(": ") + 2);
            out += line + "\n";
        }
        return !line.empty();
    };
    while (answers.size() < kLines / 10 && readAnswer(120000)) {
    }
    ASSERT_EQ(answers.size(), static_cast<size_t>(kLines / 10)) << out << readFile(errors);
    ASSERT_EQ(vc({"kill", std::to_string(roles.master)}).status, 0);
    const auto killed = std::chrono::steady_clock::now();
    auto lastLine = killed;
    double longestWait = 0;
    while (exitLine.empty() && readAnswer(240000)) {
        auto now = std::chrono::steady_clock::now();
        longestWait = std::max(longestWait, std::chrono::duration<double>(now - lastLine).count());
        lastLine = now;
    }
    printf("bulk load across the master's kill: longest wait for an answer %.1f s\n", longestWait);
    const std::string said = readFile(errors);
    ASSERT_FALSE(exitLine.empty()) << "the load never ended:\n" << out << said;
    EXPECT_EQ(answers.size(), static_cast<size_t>(kLines)) << said;
    size_t unanswered = 0;
    int lastUnanswered = 0;
    int lastOk = 0;
    for (const auto &[line, answer] : answers) {
        EXPECT_TRUE(answer == "ok" || answer == "no answer") << "line " << line << ": " << answer;
        if (answer == "no answer") {
            unanswered++;
            lastUnanswered = line;
        } else {
            lastOk = line;
        }
    }
    // Only what was in flight at the loss (the window holds 32 writes).
    EXPECT_LE(unanswered, 32u) << out << said;
    EXPECT_GT(lastOk, lastUnanswered) << "the load did not go on on the new master:\n" << out << said;
    EXPECT_NE(said.find("looking for the serving master"), std::string::npos) << said;
    int newMaster = -1;
    StatusWait failedOver = waitStatus(
        [&](const std::string &status) {
            newMaster = servingMasterBesides(status, roles.master);
            return newMaster >= 0;
        },
        120);
    ASSERT_TRUE(failedOver.held) << failedOver.out;
    EXPECT_NE(said.find("node " + std::to_string(newMaster) + " answers as master"), std::string::npos) << said;
    const std::string rows = "\n" + dir_->query(newMaster, "bulk", "SELECT param_id FROM cfg_param");
    for (const auto &[line, answer] : answers) {
        if (answer == "ok") {
            EXPECT_NE(rows.find("\n" + std::to_string(line) + "\n"), std::string::npos)
                << "line " << line << " was acknowledged and is absent";
        }
    }

    // An export whose answer does not come: it ends at the --timeout given.
    // Each export runs in the client's node; its output is read until it
    // ends, for at most two minutes (it waited ten before).
    const std::string packages = dir_->path() + "/pkgs";
    std::filesystem::create_directories(packages);
    ASSERT_EQ(vc({"fault", "set", "drop 1 opcode 55 kind reply"}).status, 0);
    auto exportIn = [&](int timeout) {
        return std::make_unique<Background>(
            dir_->argv({"exec", std::to_string(client), "/bin/sh", "-c",
                        dir_->vorncShell("export " + packages + " bulk", timeout) + " 2>&1; echo exit=$?"}));
    };
    // Reads until the export has ended: whether it did within the limit.
    auto untilEnd = [](Background &b, std::string *out) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (out->find("exit=") == std::string::npos && std::chrono::steady_clock::now() < limit) {
            std::string line = b.readLine(1000);
            *out += line.empty() ? "" : line + "\n";
        }
        return out->find("exit=") != std::string::npos;
    };
    auto started = std::chrono::steady_clock::now();
    std::unique_ptr<Background> exporting = exportIn(4);
    std::string exportOut;
    ASSERT_TRUE(untilEnd(*exporting, &exportOut)) << "no answer 2 minutes after --timeout 4:\n" << exportOut;
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    printf("export whose answer is lost, --timeout 4: answered after %.1f s\n", took);
    EXPECT_NE(exportOut.find("no answer\n  the export did not complete in that time"), std::string::npos)
        << exportOut;
    EXPECT_NE(exportOut.find("exit=2"), std::string::npos) << exportOut;

    // An export whose master is killed while it waits: answered soon after
    // the kill, long before its --timeout.
    exporting = exportIn(150);
    exportOut.clear();
    while (exportOut.find("answers as master") == std::string::npos) {
        std::string line = exporting->readLine(60000);
        ASSERT_FALSE(line.empty()) << exportOut;
        exportOut += line + "\n";
    }
    usleep(200000);
    ASSERT_EQ(vc({"kill", std::to_string(newMaster)}).status, 0);
    started = std::chrono::steady_clock::now();
    ASSERT_TRUE(untilEnd(*exporting, &exportOut)) << "no answer 2 minutes after the kill:\n" << exportOut;
    took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    printf("export with --timeout 150 whose master is killed: answered %.1f s after the kill\n", took);
    EXPECT_LT(took, 90) << "waited for the --timeout, not the master:\n" << exportOut;
    EXPECT_NE(exportOut.find("stopped serving before it answered"), std::string::npos) << exportOut;
    EXPECT_NE(exportOut.find("no answer\n  the export did not complete: its master stopped serving"),
              std::string::npos)
        << exportOut;
    EXPECT_NE(exportOut.find("exit=2"), std::string::npos) << exportOut;
    ASSERT_EQ(vc({"fault", "clear"}).status, 0);
}

#endif

}  // namespace
