// Who a message comes from, on a real cluster (a master and a slave): another
// local process that speaks as the monitor, as a client's session or as the
// slave's server is cut off at its hello, with a log line naming the process
// it claimed to be, and the order, join or report it carried changes nothing;
// the monitor's own orders and the client's own session go on as before. A
// process on the master's node that listens on a client sid of its own and
// sends consensus messages as if it were the master's server is refused by
// the slave, which goes on obeying the master's rounds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "ballot/wire/paxos_serialize.h"
#include "outside/nodefabric/archive.h"
#include "server/proto/arch_snapshot_sync.h"
#include "server/proto/session_msg.h"
#include "server/proto/vorn_msg_code.h"
#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN) && defined(VORNC_BIN)

constexpr int kMonitorModule = 1072;
constexpr int kMonitorClientModule = 1073;
constexpr int kStopServer = 2;

class SenderIdentityCluster : public ClusterFixture<> {
public:
    SenderIdentityCluster() : ClusterFixture("vsi", VORNC_BIN, 20) {}

    void up()
    {
        epoch_ = upServing(2);
        ASSERT_FALSE(epoch_.empty());
    }
    // From inside node `from`: one request to the server of node `to` on a
    // connection whose hello claims `as` (node:sid:module).
    std::string forge(int from, int to, const std::string &as, int module, int opcode, const std::string &bodyHex)
    {
        std::vector<std::string> args = {"exec",   std::to_string(from), CLUSTER_DRIVER_BIN, "forge",   "--peer",
                                         std::to_string(to), "--as", as, "--module", std::to_string(module),
                                         "--opcode", std::to_string(opcode)};
        if (!bodyHex.empty()) {
            args.push_back("--body");
            args.push_back(bodyHex);
        }
        return vc(args).out;
    }
    // Both nodes still serve in their roles at the epoch they had.
    void expectClusterKept()
    {
        std::string out = vc({"status"}).out;
        for (int node : {0, 1}) {
            std::map<std::string, std::string> f = nodeStatusFields(out, node);
            EXPECT_EQ(f["role"], node == 0 ? "master" : "slave") << out;
            EXPECT_EQ(f["state"], "normal") << out;
            EXPECT_EQ(f["epoch"], epoch_) << "the cluster was configured again:\n" << out;
        }
    }

    std::string epoch_;
};

// A consensus message of kind for the instance of cluster (a database id):
// its 36-byte little-endian head, then the body as the consensus library
// lays it out (COLLECT: first and last version, epoch; BEGIN and COMMIT:
// last version, epoch, a batch of `batch` values without bytes).
std::string consensusHex(u32 cluster, u32 kind, u64 last, u32 epoch, u32 batch = 1)
{
    struct Shape {
        u32 kind;
        u64 op;
        u32 items;
    };
    static const Shape kShapes[] = {
        {PAXOS_MSG_COLLECT, PAXOS_OPER_RECOVERY_COLLECT, 3},
        {PAXOS_MSG_BEGIN, PAXOS_OPER_CONSULT_BEGIN, 5},
        {PAXOS_MSG_COMMIT, PAXOS_OPER_CONSULT_COMMIT, 5},
    };
    const Shape *shape = nullptr;
    for (const Shape &row : kShapes) {
        shape = row.kind == kind ? &row : shape;
    }
    EXPECT_NE(shape, nullptr) << kind;
    if (shape == nullptr) {
        return "";
    }
    ARCHIVE_OBJ_S *a = newArchiveObj(1, shape->items);
    EXPECT_EQ(OArchiveStartObjOper(a, shape->op), 0);
    if (kind == PAXOS_MSG_COLLECT) {
        a->ops->setUint64(a, 0, 0);
        a->ops->setUint64(a, 1, last);
        a->ops->setUint32(a, 2, epoch);
    } else {
        a->ops->setUint64(a, 0, last);
        a->ops->setUint32(a, 1, epoch);
        a->ops->setUint32(a, 2, batch);
        a->ops->setUint32(a, 3, 0);
    }
    std::string body = archiveHex(a);
    const u32 head[] = {PAXOS_MSG_MAGIC, PAXOS_MSG_HEADER_LEN, PAXOS_MSG_VERSION | (PAXOS_MSG_SERIALIZE_TLV << 16),
                        0, 0, kind, 0, cluster, static_cast<u32>(body.size() / 2)};
    std::vector<unsigned char> bytes;
    for (u32 word : head) {
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<unsigned char>(word >> shift));
        }
    }
    return hexOf(bytes) + body;
}

// A process on the master's node listening on a client sid sends the slave
// the consensus messages of the master's server, with an epoch above any the
// master has: a COLLECT (which would make the slave refuse every later round
// of the master), BEGINs at every version the slave may be at, and a COMMIT.
// The slave refuses each, naming the claim, and the master's own rounds go
// on: writes are acknowledged and reach both copies, and nothing is
// configured again.
TEST_F(SenderIdentityCluster, ConsensusMessagesFromAClientSidOnTheMastersNodeAreRefused)
{
    up();
    ASSERT_NE(dir_->vorncIn(0, "--node 0 createdb px.db cfg_database").out.find("ok"), std::string::npos);
    std::string db = dir_->openDbId(0, "px.db");
    RunResult first = dir_->vorncWhileBusy(0, "set " + db + " insert cfg_param 1 value v1");
    ASSERT_NE(first.out.find("ok"), std::string::npos) << first.out;
    dir_->expectCopies({0, 1}, "px.db", "SELECT count(*) FROM cfg_param", "1\n");

    const u32 cluster = static_cast<u32>(std::stoul(db));
    constexpr u32 kForgedEpoch = 0xFFFFFFF0U;
    std::vector<std::string> bodies = {consensusHex(cluster, PAXOS_MSG_COLLECT, 0, kForgedEpoch)};
    for (u64 version = 0; version <= 40; version++) {
        bodies.push_back(consensusHex(cluster, PAXOS_MSG_BEGIN, version, kForgedEpoch));
    }
    bodies.push_back(consensusHex(cluster, PAXOS_MSG_COMMIT, 0, kForgedEpoch));
    std::string joined;
    for (const std::string &b : bodies) {
        joined += (joined.empty() ? "" : ",") + b;
    }
    std::string to = "1:" + std::to_string(VORN_SERVER_SID) + ":" + std::to_string(PAXOS_MODULE_PID);
    RunResult sent = vc({"exec", "0", CLUSTER_DRIVER_BIN, "nodemsg", "--sid", "150", "--to", to, "--from-module",
                         std::to_string(PAXOS_MODULE_PID), "--body", joined, "--count", "3"});
    EXPECT_NE(sent.out.find("nodemsg sent " + std::to_string(3 * bodies.size()) + " refused 0"), std::string::npos)
        << sent.out;
    for (u32 kind : {PAXOS_MSG_COLLECT, PAXOS_MSG_BEGIN, PAXOS_MSG_COMMIT}) {
        EXPECT_TRUE(dir_->logShows(1, {"refuses message kind " + std::to_string(kind) + " claimed by node 0 sid 150 module " +
                                           std::to_string(PAXOS_MODULE_PID)},
                                   20))
            << "kind " << kind;
    }

    // The master's rounds are obeyed: each write is acknowledged at once (a
    // slave that took the forged epoch would refuse the master's BEGIN until
    // the master went down).
    for (int row = 2; row <= 6; row++) {
        std::string key = std::to_string(row);
        RunResult r = dir_->vorncIn(0, "--node 0 set " + db + " insert cfg_param " + key + " value v" + key);
        EXPECT_NE(r.out.find("ok"), std::string::npos) << "write " << row << ": " << r.out;
    }
    dir_->expectCopies({0, 1}, "px.db", "SELECT count(*) FROM cfg_param", "6\n", 30);
    expectClusterKept();
}

TEST_F(SenderIdentityCluster, OnlyTheProcessANameBelongsToSpeaksUnderIt)
{
    up();

    {
        SCOPED_TRACE("a stop order in the monitor's name");
        std::string empty = archiveHex(createArchiveObj());
        for (int node : {1, 0}) {
            std::string out = forge(1, node, "0:1:" + std::to_string(kMonitorModule), kMonitorClientModule,
                                    kStopServer, empty);
            EXPECT_NE(out.find("forge cut"), std::string::npos) << "node " << node << ": " << out;
            EXPECT_TRUE(dir_->logShows(node, {"connection claiming node 0 sid 1 refused"}, 10)) << "node " << node;
        }
        // A stop obeyed takes the node out of the cluster at once.
        sleep(3);
        expectClusterKept();
    }

    {
        SCOPED_TRACE("the monitor's own order");
        ASSERT_EQ(vc({"monitor", "writemode", "through"}).status, 0);
        EXPECT_TRUE(dir_->logShows(0, {"VORN_WRITE_CTRL: add write through info 1, cur write through info 1."}, 60));
        ASSERT_EQ(vc({"monitor", "writemode", "back"}).status, 0);
        EXPECT_TRUE(dir_->logShows(0, {"VORN_WRITE_CTRL: del write through info 1, cur write through info 0."}, 60));
    }

    {
        SCOPED_TRACE("a join in a client's session");
        Background victim(dir_->argv(
            {"exec", "0", "/bin/sh", "-c",
             dir_->vorncShell("--node 0 --sid 150 session run --seconds 6 --interval 1 --cli-epoch 7") + " 2>&1"}));
        std::string joined = victim.readLine(30000);
        ASSERT_EQ(joined.rfind("join: joined epoch ", 0), 0u) << joined;
        VornSessionMsg join{99, 0, VORN_SESSION_JOIN, 0};
        std::vector<unsigned char> body(VORN_SESSION_MSG_LEN);
        encodeVornSessionMsg(&join, body.data());
        std::string out = forge(0, 0, "0:150:" + std::to_string(VORN_CLIENT_PID), VORN_SERVER_PID,
                                VORN_OP_SESSION_JOIN, hexOf(body));
        EXPECT_NE(out.find("forge cut"), std::string::npos) << out;
        EXPECT_TRUE(dir_->logShows(0, {"connection claiming node 0 sid 150 refused"}, 10));
        RunResult rest = victim.finish();
        EXPECT_EQ(rest.out.find("reset"), std::string::npos) << "the client's session was reset:\n" << rest.out;
        EXPECT_NE(rest.out.find("keep: kept"), std::string::npos) << rest.out;
    }

    {
        SCOPED_TRACE("a snapshot report in the slave's name");
        ASSERT_NE(dir_->vorncIn(0, "--node 0 createdb si.db cfg_database").out.find("ok"), std::string::npos);
        std::string db = dir_->openDbId(0, "si.db");
        // A write, so that the master's copy is ahead of a report at version 0.
        RunResult first;
        for (int i = 0; i < 60 && first.out.find("ok") == std::string::npos; i++) {
            first = dir_->vorncIn(0, "--node 0 set " + db + " insert cfg_param 1 value v1");
            usleep(first.out.find("ok") == std::string::npos ? 500000 : 0);
        }
        ASSERT_NE(first.out.find("ok"), std::string::npos) << first.out;
        ARCHIVE_OBJ_S *report = createArchiveObj();
        SnapshotSyncDbInfo info{1, const_cast<char *>("si.db"), 0, 0, VORN_SNAPSHOT_NO_EPOCH, 0, 1};
        ASSERT_EQ(addSyncDBInfoToArch(report, &info), 0);
        std::string out = forge(0, 0, "1:" + std::to_string(VORN_SERVER_SID) + ":" + std::to_string(VORN_SERVER_PID),
                                VORN_SERVER_PID, VORN_OP_SYNC_SNAPSHOT, archiveHex(report));
        EXPECT_NE(out.find("forge cut"), std::string::npos) << out;
        EXPECT_TRUE(dir_->logShows(0, {"connection claiming node 1 sid 2 refused"}, 10));
        EXPECT_FALSE(dir_->logShows(0, {"Export master db with name(si.db), node(1)"}, 3))
            << "the master pushed a copy on a forged report";
    }

    expectClusterKept();
}

#endif

}  // namespace
