// Instance commands on the master of a three-node disk cluster: starting a
// database that runs leaves it serving; reads and writes of a stopped
// database are refused at once as not serving (never left to the client's
// time-out); a restart of a running database stops it fully and brings it
// back serving; and after all of that it still stops and starts, its copies
// equal on master and slave, with no change of master. Stops, starts and
// restarts that meet a writer leave the master serving; a view restarted
// serves and flushes; the server's own databases refuse a client's
// commands.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN) && defined(VORNC_BIN)

class InstanceCommandCluster : public ClusterFixture<> {
public:
    InstanceCommandCluster() : ClusterFixture("vic", VORNC_BIN, 30) {}

    // On the master, asked again while it answers busy.
    RunResult ask(const std::string &args) { return dir_->vorncWhileBusy(0, args); }
    // On the master, once.
    RunResult once(const std::string &args) { return dir_->vorncIn(0, "--node 0 " + args); }
    // On the master, once, waiting at most 5 s: less than the server's own
    // checks of a database that is starting take before they answer busy.
    RunResult quick(const std::string &args)
    {
        return vc({"exec", "0", "/bin/sh", "-c", dir_->vorncShell("--node 0 " + args, 5) + " 2>&1"});
    }
    static bool ok(const RunResult &r) { return r.out.find("ok") != std::string::npos; }
    // Inserts into d1 from the master's node to itself, one about every
    // 20 ms, every answer line stamped with the time in milliseconds when it
    // is read; it ends once the stop file exists. Unpaced, the answers came
    // faster than the stamping loop reads them: their stamps lagged behind
    // and the lines still queued at the stop were never read.
    std::string writerShell() const
    {
        return "i=0; while [ $i -lt 200000 ]; do echo \"insert disk_item w$i amount $i\"; i=$((i+1)); sleep 0.02; "
               "done | " +
               dir_->vorncShell("--node 0 set d1 --stdin", 5) +
               " 2>&1 | while IFS= read -r l; do echo \"$(date +%s%3N) $l\"; [ -e " + stopFile() +
               " ] && break; done";
    }
    std::string stopFile() const { return dir_->path() + "/writer.stop"; }
    // What is left of node 0's log past offset.
    std::string logSince(size_t offset) const
    {
        std::string log = dir_->nodeLog(0);
        return offset < log.size() ? log.substr(offset) : "";
    }
};

long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The acknowledged writes of a writer's output stamped from `from` to `to`
// (milliseconds since 1970), and the longest time without one in that
// window, its edges included.
long longestGapMs(const std::string &out, size_t *acked, long long from = 0, long long to = 0)
{
    std::istringstream in(out);
    long long last = from;
    long gap = 0;
    *acked = 0;
    for (std::string line; std::getline(in, line);) {
        long long at = atoll(line.c_str());
        if (at < from || (to != 0 && at > to)) {
            continue;
        }
        if (line.size() > 3 && line.compare(line.size() - 3, 3, " ok") == 0) {
            if (*acked > 0 || from != 0) {
                gap = std::max(gap, static_cast<long>(at - last));
            }
            last = at;
            ++*acked;
        }
    }
    if (to != 0) {
        gap = std::max(gap, static_cast<long>(to - last));
    }
    return gap;
}

// The lines of out that hold text; with a window, only those stamped in it
// (milliseconds since 1970 at the line's start).
std::string linesWith(const std::string &out, const std::string &text, long long from = 0, long long to = 0)
{
    std::istringstream in(out);
    std::string found;
    for (std::string line; std::getline(in, line);) {
        const long long at = atoll(line.c_str());
        const bool inWindow = (from == 0 || at >= from) && (to == 0 || at <= to);
        if (inWindow && line.find(text) != std::string::npos) {
            found += line + "\n";
        }
    }
    return found;
}

TEST_F(InstanceCommandCluster, RunningDatabaseSurvivesStartAndRestartAndAStoppedOneIsRefusedAtOnce)
{
    RunResult r = vc({"up", "3", "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string epoch = dir_->servingEpoch({"master", "slave", "standby"}, 120);
    ASSERT_FALSE(epoch.empty());
    ASSERT_TRUE(ok(ask("createdb d1 disk_database"))) << vc({"logs", "0"}).out;
    ASSERT_TRUE(ok(ask("set d1 insert disk_item k1 amount 1")));

    // Started while it runs: nothing to do, and it serves on.
    r = once("startdb d1");
    EXPECT_NE(r.out.find("ok (node 0)"), std::string::npos) << r.out;
    r = once("set d1 insert disk_item k2 amount 2");
    EXPECT_TRUE(ok(r)) << r.out << vc({"logs", "0"}).out;
    r = once("scan d1 disk_item");
    EXPECT_NE(r.out.find("k2"), std::string::npos) << r.out;

    // Stopped: a read and a write are answered at once as not serving, well
    // inside a client time-out shorter than the server's own retries.
    r = once("stopdb d1");
    ASSERT_NE(r.out.find("ok (node 0)"), std::string::npos) << r.out;
    for (const char *request : {"scan d1 disk_item", "set d1 insert disk_item k9 amount 9"}) {
        RunResult refused = quick(request);
        EXPECT_NE(refused.out.find("VORN_ERR_DB_BUSY"), std::string::npos) << request << ": " << refused.out;
    }
    r = once("startdb d1");
    ASSERT_NE(r.out.find("ok (node 0)"), std::string::npos) << r.out << vc({"logs", "0"}).out;
    r = ask("set d1 insert disk_item k3 amount 3");
    EXPECT_TRUE(ok(r)) << r.out << vc({"logs", "0"}).out;

    // Restarted while it runs: stopped first, then started anew, serving.
    r = once("restartdb d1");
    EXPECT_NE(r.out.find("ok (node 0)"), std::string::npos) << r.out << vc({"logs", "0"}).out;
    r = ask("set d1 insert disk_item k4 amount 4");
    EXPECT_TRUE(ok(r)) << r.out << vc({"logs", "0"}).out;
    r = ask("scan d1 disk_item");
    for (const char *key : {"k1", "k2", "k3", "k4"}) {
        EXPECT_NE(r.out.find(key), std::string::npos) << r.out;
    }

    // Stop and start still work on what is left, and every copy agrees.
    r = once("stopdb d1");
    EXPECT_NE(r.out.find("ok (node 0)"), std::string::npos) << r.out;
    r = once("startdb d1");
    EXPECT_NE(r.out.find("ok (node 0)"), std::string::npos) << r.out << vc({"logs", "0"}).out;
    r = ask("set d1 insert disk_item k5 amount 5");
    EXPECT_TRUE(ok(r)) << r.out << vc({"logs", "0"}).out;
    dir_->expectCopies({0, 1}, "d1", "SELECT item_key FROM disk_item ORDER BY item_key", "k1\nk2\nk3\nk4\nk5\n");
    dir_->expectMasterKept(epoch);
    const std::string log = vc({"logs", "0"}).out;
    EXPECT_EQ(log.find("is in msg map"), std::string::npos) << log;
}

// One client writes back to back while another stops and starts the
// database every half second, then restarts it every half second. A stop
// that meets writes in flight lets them be answered before the instance
// goes (or answers busy), so no proposal is left undecided under the
// master: it keeps serving at its epoch, never leaves its normal state, and
// its copies agree with the slave's, holding every acknowledged write.
TEST_F(InstanceCommandCluster, StopStartAndRestartUnderAWriterKeepTheMasterServing)
{
    RunResult r = vc({"up", "3", "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string epoch = dir_->servingEpoch({"master", "slave", "standby"}, 120);
    ASSERT_FALSE(epoch.empty());
    r = ask("createdb d1 disk_database");
    ASSERT_TRUE(ok(r)) << r.out << vc({"logs", "0"}).out;
    r = ask("set d1 insert disk_item k0 amount 0");
    ASSERT_TRUE(ok(r)) << r.out;

    Background writer(dir_->argv({"exec", "0", "/bin/sh", "-c", writerShell()}));
    std::string out = writer.readLine(60000) + "\n";
    ASSERT_NE(out.find(" ok"), std::string::npos) << out;
    const size_t logFrom = dir_->nodeLog(0).size();

    // Each command is done or refused as busy (writes still in flight);
    // nothing else.
    const char *rounds[] = {"stopdb", "startdb", "stopdb", "startdb", "stopdb", "startdb", "stopdb", "startdb",
                            "stopdb", "startdb", "stopdb", "startdb", "restartdb", "restartdb", "restartdb",
                            "restartdb", "restartdb", "restartdb", "restartdb", "restartdb"};
    int done = 0;
    for (const char *command : rounds) {
        RunResult c = once(std::string(command) + " d1");
        const bool did = c.out.find("ok (node 0)") != std::string::npos;
        EXPECT_TRUE(did || c.out.find("VORN_ERR_DB_BUSY") != std::string::npos) << command << ": " << c.out;
        done += did ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_GT(done, 0) << "no command was carried out";
    RunResult last = once("startdb d1");
    EXPECT_NE(last.out.find("ok (node 0)"), std::string::npos) << last.out;
    r = ask("set d1 insert disk_item k1 amount 1");
    EXPECT_TRUE(ok(r)) << r.out << vc({"logs", "0"}).out;

    run({"/usr/bin/touch", stopFile()});
    out += writer.finish().out;
    size_t acked = 0;
    const long gap = longestGapMs(out, &acked);
    std::cout << "acknowledged writes " << acked << ", longest gap between two " << gap << " ms over "
              << sizeof(rounds) / sizeof(rounds[0]) << " instance commands, " << done << " of them carried out\n";
    EXPECT_GT(acked, 1u) << out;

    const std::string log = logSince(logFrom);
    EXPECT_EQ(log.find("Set VORN server state("), std::string::npos) << log;
    EXPECT_EQ(log.find("uncommited proposal"), std::string::npos) << log;
    dir_->expectMasterKept(epoch);
    const std::string rows = dir_->query(0, "d1", "SELECT count(*) FROM disk_item");
    EXPECT_GE(atol(rows.c_str()), static_cast<long>(acked)) << rows;
    dir_->expectCopies({0, 1}, "d1", "SELECT count(*) FROM disk_item", rows);
}

// A restarted view is built anew from its parent and serves: a scan shows
// its rows, and a flush after a write to the parent shows the new one. The
// server's own databases refuse a client's stop, start and restart with
// their code, and databases are still created afterwards.
TEST_F(InstanceCommandCluster, ARestartedViewServesAndTheServersOwnDatabasesRefuseCommands)
{
    RunResult r = vc({"up", "3", "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string epoch = dir_->servingEpoch({"master", "slave", "standby"}, 120);
    ASSERT_FALSE(epoch.empty());
    ASSERT_TRUE(ok(ask("createdb p1 vp_database"))) << vc({"logs", "0"}).out;
    ASSERT_TRUE(ok(ask("set p1 insert vp_item k1 vp_count 1")));
    ASSERT_TRUE(ok(ask("createdb v1 vp_database --view p1 --tables vp_item")));
    r = ask("scan v1 vp_item");
    ASSERT_NE(r.out.find("k1"), std::string::npos) << r.out;

    r = once("restartdb v1");
    EXPECT_NE(r.out.find("ok (node 0)"), std::string::npos) << r.out << vc({"logs", "0"}).out;
    r = quick("scan v1 vp_item");
    EXPECT_NE(r.out.find("k1"), std::string::npos) << r.out;
    ASSERT_TRUE(ok(ask("set p1 insert vp_item k2 vp_count 2")));
    r = quick("flush v1");
    EXPECT_TRUE(ok(r)) << r.out << vc({"logs", "0"}).out;
    r = quick("scan v1 vp_item");
    EXPECT_NE(r.out.find("k2"), std::string::npos) << r.out;

    for (const char *command : {"stopdb vorn_metadata.db", "restartdb vorn_metadata.db", "startdb vorn_vir_metadb",
                                "stopdb realdb_vir_real_database_0"}) {
        RunResult refused = once(command);
        EXPECT_NE(refused.out.find("VORN_ERR_REQ_REFUSED"), std::string::npos) << command << ": " << refused.out;
    }
    r = ask("createdb d2 disk_database");
    EXPECT_TRUE(ok(r)) << r.out << vc({"logs", "0"}).out;
    r = ask("set d2 insert disk_item k1 amount 1");
    EXPECT_TRUE(ok(r)) << r.out;
    dir_->expectMasterKept(epoch);
    const std::string log = vc({"logs", "0"}).out;
    EXPECT_EQ(log.find("flush view db fail"), std::string::npos) << log;
}

// One cluster, a writer on d1 throughout:
// - a stop or restart sent to the slave's node is refused as not the master
//   (its copy is a member of d1's consensus), a start there is taken, and
//   the master serves d1's writes on;
// - restarts of d1 on the master: its writes meanwhile are answered busy or
//   served, never as a database that does not exist;
// - imports of d1 back to back while two clients stop, start and restart it
//   in a random order: each command and each import is done or answered
//   busy, every write is answered, the master never leaves service, and d1
//   serves afterwards with equal copies.
TEST_F(InstanceCommandCluster, CommandsOnTheSlavesNodeRestartsAndImportsBesideCommandsKeepTheMaster)
{
    const std::string epoch = upServing(3);
    ASSERT_FALSE(epoch.empty());
    ASSERT_TRUE(ok(ask("createdb d1 disk_database"))) << vc({"logs", "0"}).out;
    ASSERT_TRUE(ok(ask("set d1 insert disk_item k0 amount 0")));
    ASSERT_EQ(vc({"exec", "0", "/bin/mkdir", "-p", "/ORX/pkgs"}).status, 0);
    RunResult r = once("export /ORX/pkgs d1");
    ASSERT_NE(r.out.find("package /ORX/pkgs/d1.tgz"), std::string::npos) << r.out;
    const size_t logFrom = dir_->nodeLog(0).size();

    Background writer(dir_->argv({"exec", "0", "/bin/sh", "-c", writerShell()}));
    std::string out = writer.readLine(60000) + "\n";
    ASSERT_NE(out.find(" ok"), std::string::npos) << out;

    // The slave's node.
    const long long slaveFrom = nowMs();
    for (const char *command : {"stopdb d1", "restartdb d1"}) {
        r = vornc(1, std::string("--node 1 ") + command);
        EXPECT_NE(r.out.find("VORN_ERR_NOT_MASTER"), std::string::npos) << command << ": " << r.out;
        EXPECT_NE(r.out.find("scripts/cluster kill N"), std::string::npos) << command << ": " << r.out;
    }
    r = vornc(1, "--node 1 startdb d1");
    EXPECT_NE(r.out.find("ok (node 1)"), std::string::npos) << r.out << vc({"logs", "1"}).out;
    // The master serves d1's writes on, at once.
    for (int i = 0; i < 3; i++) {
        r = quick("set d1 insert disk_item s" + std::to_string(i) + " amount 1");
        EXPECT_TRUE(ok(r)) << r.out;
    }
    const long long slaveTo = nowMs();

    // Restarts on the master.
    const long long restartFrom = nowMs();
    int restarted = 0;
    for (int i = 0; i < 8; i++) {
        RunResult c = once("restartdb d1");
        const bool did = c.out.find("ok (node 0)") != std::string::npos;
        EXPECT_TRUE(did || c.out.find("VORN_ERR_DB_BUSY") != std::string::npos) << c.out;
        restarted += did ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_GT(restarted, 0);
    const long long restartTo = nowMs();

    // Imports beside two clients' commands, for about 20 s.
    const std::string stopImports = dir_->path() + "/imports.stop";
    const std::string stamp = "echo \"$(date +%s%3N) ";
    Background importer(dir_->argv(
        {"exec", "0", "/bin/sh", "-c",
         "while [ ! -e " + stopImports + " ]; do " + stamp + "$(" +
             dir_->vorncShell("--node 0 import /ORX/pkgs/d1.tgz d1", 60) + " 2>&1 | tr '\\n' ' ')\"; done"}));
    std::mt19937 random(62);
    const char *verbs[] = {"stopdb", "startdb", "restartdb"};
    std::vector<std::unique_ptr<Background>> clients;
    for (int c = 0; c < 2; c++) {
        std::string list;
        for (int i = 0; i < 40; i++) {
            list += std::string(" ") + verbs[random() % 3];
        }
        clients.push_back(std::make_unique<Background>(dir_->argv(
            {"exec", "0", "/bin/sh", "-c",
             "for c in" + list + "; do " + stamp + "$c $(" + dir_->vorncShell("--node 0 $c d1", 30) +
                 " 2>&1 | tr '\\n' ' ')\"; sleep 0.4; done"})));
    }
    const long long importFrom = nowMs();
    std::string commands;
    for (auto &client : clients) {
        commands += client->finish().out;
    }
    run({"/usr/bin/touch", stopImports});
    const std::string imports = importer.finish().out;
    const long long importTo = nowMs();

    // d1 serves again once started.
    r = ask("startdb d1");
    EXPECT_NE(r.out.find("ok (node 0)"), std::string::npos) << r.out << vc({"logs", "0"}).out;
    r = ask("set d1 insert disk_item last amount 1");
    EXPECT_TRUE(ok(r)) << r.out << vc({"logs", "0"}).out;
    run({"/usr/bin/touch", stopFile()});
    out += writer.finish().out;

    size_t acked = 0;
    const long slaveGap = longestGapMs(out, &acked, slaveFrom, slaveTo);
    const long restartGap = longestGapMs(out, &acked, restartFrom, restartTo);
    const long importGap = longestGapMs(out, &acked, importFrom, importTo);
    auto lines = [](const std::string &text) { return std::count(text.begin(), text.end(), '\n'); };
    std::cout << "longest time without an acknowledged write: commands on the slave's node " << slaveGap
              << " ms, restarts " << restartGap << " ms, imports beside commands " << importGap << " ms (" << acked
              << " acknowledged then); imports " << lines(imports) << ", busy " << lines(linesWith(imports, "(4)"))
              << " (naming the busy database " << lines(linesWith(imports, "was busy on a server"))
              << ", a step not answered " << lines(linesWith(imports, "did not answer a step")) << ")"
              << ", commands " << lines(commands) << ", busy " << lines(linesWith(commands, "(4)"))
              << "; writes answered busy " << lines(linesWith(out, "(4)")) << ", unanswered "
              << lines(linesWith(out, "no answer")) << "\n";
    EXPECT_EQ(linesWith(out, "VORN_ERR_DB_NOT_EXIST"), "") << "writes answered as if d1 did not exist";
    // An import stops the master's copy first, whose stop lets the writes in
    // flight be answered (or answers busy) before a member's copy stops: no
    // write is left without an answer.
    EXPECT_EQ(linesWith(out, "no answer", importFrom, importTo), "") << "writes unanswered beside the imports";
    EXPECT_EQ(linesWith(imports, "more precise reason"), "") << imports;
    EXPECT_EQ(linesWith(commands, "more precise reason"), "") << commands;
    EXPECT_NE(commands.find("ok (node 0)"), std::string::npos) << commands;

    const std::string log = logSince(logFrom);
    EXPECT_EQ(log.find("Set VORN server state("), std::string::npos) << linesWith(log, "state(");
    EXPECT_EQ(log.find("set epoch 0"), std::string::npos) << linesWith(log, "epoch 0");
    EXPECT_EQ(log.find("is in msg map"), std::string::npos) << linesWith(log, "msg map");
    dir_->expectMasterKept(epoch);
    const std::string rows = dir_->query(0, "d1", "SELECT count(*) FROM disk_item");
    dir_->expectCopies({0, 1}, "d1", "SELECT count(*) FROM disk_item", rows);
}

#endif

}  // namespace
