// Requests and their answers on a real cluster (a master and a slave): a
// write sent under another client's serial id is refused, and that client's
// own write is written; with every request frame duplicated each
// vornc write is answered ok once applied, never VORN_ERR_KEY_EXIST; a scan
// without its exec record and a set without its table names are answered
// with an error; and 1,024 connections that said hello and stay silent do
// not lock a new client out of the master.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "outside/nodefabric/archive.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/arch_scan_req.h"
#include "server/proto/arch_set_op.h"
#include "server/proto/vorn_msg_code.h"
#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN) && defined(VORNC_BIN)

constexpr const char *kParams = "SELECT param_id, value FROM cfg_param ORDER BY param_id";

// A set request of inserts into cfg_param, as hex: with the serial id given
// (none when null), closed by its table names unless unnamed.
std::string insertHex(int dbId, const std::vector<std::pair<std::string, std::string>> &rows, const VornSeriId *seri,
                      bool unnamed = false)
{
    SetOpDes *des = createSetOpDes();
    EXPECT_NE(des, nullptr);
    EXPECT_EQ(addSetDBIdToArch(des->archive, dbId), 0);
    if (seri != nullptr) {
        EXPECT_EQ(addSetSeriIdToArch(des->archive, seri), 0);
    }
    for (const auto &row : rows) {
        VornValue v{};
        v.type = 8;
        v.value.str = row.second.c_str();
        v.length = static_cast<u32>(row.second.size());
        EXPECT_EQ(createVornSetOp(des, "cfg_param", row.first.c_str(), "value", &v, VORN_OP_INSERT), 0);
    }
    if (!unnamed) {
        EXPECT_EQ(addSetTableNameToArch(des->archive, des), 0);
    }
    ARCHIVE_OBJ_S *a = des->archive;
    des->archive = createArchiveObj();
    destorySetOpDes(des);
    return archiveHex(a);
}

class RequestIdentityCluster : public ClusterFixture<> {
public:
    RequestIdentityCluster() : ClusterFixture("vri", VORNC_BIN, 20) {}

    void up()
    {
        RunResult r = vc({"up", "2", "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
        ASSERT_EQ(r.status, 0) << r.out;
        epoch_ = dir_->servingEpoch({"master", "slave"}, 120);
        ASSERT_FALSE(epoch_.empty());
    }
    RunResult vornc(const std::string &args) { return dir_->vorncIn(0, "--node 0 " + args); }
    void expectMasterKept()
    {
        std::string out = vc({"status"}).out;
        std::map<std::string, std::string> f = nodeStatusFields(out, 0);
        EXPECT_EQ(f["role"], "master") << out;
        EXPECT_EQ(f["state"], "normal") << out;
        EXPECT_EQ(f["epoch"], epoch_) << "the cluster was configured again:\n" << out;
    }
    // Master and slave alike, as want.
    void expectCopies(const std::string &sql, const std::string &want) { dir_->expectCopies({0, 1}, "ri.db", sql, want); }
    int openId()
    {
        for (int i = 0; i < 120; i++) {
            RunResult r = vornc("open ri.db");
            size_t at = r.out.find("dbid ");
            if (at != std::string::npos) {
                return atoi(r.out.c_str() + at + 5);
            }
            usleep(500000);
        }
        ADD_FAILURE() << "open ri.db never answered an id";
        return 0;
    }

    std::string epoch_;
};

TEST_F(RequestIdentityCluster, AnswersBelongToTheirRequestsAndEveryRequestIsAnswered)
{
    up();
    ASSERT_NE(vornc("createdb ri.db cfg_database").out.find("ok"), std::string::npos);
    int db = openId();
    std::string dbText = std::to_string(db);
    RunResult first;
    for (int i = 0; i < 60; i++) {  // the new database starts
        first = vornc("set " + dbText + " insert cfg_param 1 value v1");
        if (first.out.find("ok") != std::string::npos) {
            break;
        }
        usleep(500000);
    }
    ASSERT_NE(first.out.find("ok"), std::string::npos) << first.out;

    {
        SCOPED_TRACE("forged serial id");
        // Another process on the node (sid 151) sends its write first under
        // the serial id that the process on sid 150 gives its own write.
        // A serial id is taken only from the sender it names: the forger is
        // refused.
        VornSeriId victims{0, 150, 0, 0, 4242, 7};
        RunResult forged = vornc("--sid 151 raw 45 --body " + insertHex(db, {{"11", "forged"}}, &victims));
        EXPECT_NE(forged.out.find("result 20"), std::string::npos) << forged.out;
        RunResult own = vornc("--sid 150 raw 45 --body " + insertHex(db, {{"12", "own"}}, &victims));
        EXPECT_NE(own.out.find("result 0"), std::string::npos) << own.out;
        expectCopies(kParams, "1|v1\n12|own\n");
    }

    {
        SCOPED_TRACE("duplicated request frames");
        ASSERT_EQ(vc({"fault", "set", "duplicate 1 module 1035"}).status, 0);
        std::ostringstream lines;
        for (int k = 100; k < 120; k++) {
            lines << "insert cfg_param " << k << " value d" << k << "\n";
        }
        std::string input = dir_->path() + "/writes.txt";
        FILE *f = fopen(input.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(lines.str().c_str(), f);
        fclose(f);
        RunResult writes = vc({"exec", "0", "/bin/sh", "-c",
                               dir_->vorncShell("--node 0 set " + dbText + " --stdin") + " < " + input + " 2>&1"});
        ASSERT_EQ(vc({"fault", "clear"}).status, 0);
        std::istringstream in(writes.out);
        int ok = 0;
        for (std::string line; std::getline(in, line);) {
            EXPECT_EQ(line.find("VORN_ERR_KEY_EXIST"), std::string::npos) << "a write that succeeded: " << line;
            ok += line.size() >= 4 && line.compare(line.size() - 4, 4, ": ok") == 0 ? 1 : 0;
        }
        EXPECT_EQ(ok, 20) << writes.out;
        // The copies reached the master and were known there as done.
        EXPECT_TRUE(dir_->logShows(0, {"just return OK to client"}, 10));
        std::string want = "1|v1\n12|own\n";
        for (int k = 100; k < 120; k++) {
            want += std::to_string(k) + "|d" + std::to_string(k) + "\n";
        }
        expectCopies(kParams, want);
    }

    {
        SCOPED_TRACE("requests missing the record that runs them");
        ARCHIVE_OBJ_S *scan = createArchiveObj();
        ASSERT_EQ(addScanDbIdToArchive(scan, db), 0);
        ASSERT_EQ(addScanAllColumnToArch(scan, "cfg_param"), 0);
        RunResult noExec = vornc("raw 25 --body " + archiveHex(scan));
        EXPECT_NE(noExec.out.find("answer opcode 47"), std::string::npos) << "scan without exec: " << noExec.out;
        RunResult noNames = vornc("raw 45 --body " + insertHex(db, {{"13", "unnamed"}}, nullptr, true));
        EXPECT_NE(noNames.out.find("answer opcode 47"), std::string::npos) << "set without table names: " << noNames.out;
        RunResult full = vornc("scan " + dbText + " cfg_param");
        EXPECT_EQ(full.out.find("unnamed"), std::string::npos) << full.out;
    }

    {
        SCOPED_TRACE("silent connections hold the master's endpoint");
        // The endpoint serves 1,024 connections; one process may hold 256.
        Background hold(dir_->argv({"exec", "0", CLUSTER_DRIVER_BIN, "hold", "--peer", "0", "--count", "1024", "--procs",
                                 "5", "--seconds", "20"}));
        std::string ready = hold.readLine(60000);
        ASSERT_EQ(ready, "hold-ready opened 1024");
        RunResult status = vornc("status");
        EXPECT_NE(status.out.find("state 3"), std::string::npos) << "a new client was locked out: " << status.out;
        RunResult write = vornc("set " + dbText + " insert cfg_param 14 value held");
        EXPECT_NE(write.out.find("ok"), std::string::npos) << write.out;
        RunResult done = hold.finish();
        std::map<std::string, std::string> f = fields(done.out, "hold-done");
        EXPECT_GE(atoi(f["cut"].c_str()), 1) << done.out;
    }

    expectMasterKept();
    RunResult status = vornc("status");
    EXPECT_NE(status.out.find("state 3"), std::string::npos) << status.out;
    expectCopies("SELECT value FROM cfg_param WHERE param_id = 14", "held\n");
}

#endif

}  // namespace
