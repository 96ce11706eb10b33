// The per-type limit of virtual databases on a three-node cluster: 256 of
// one type are created and spread over its five real databases, and the
// 257th is refused with VORN_ERR_VIR_DB_MAX; then, with the cluster's online
// upgrade unfinished, a create is refused 88 and a delete -1 while an open
// is served. Long (768 replicated writes): labelled slow.
#include <gtest/gtest.h>

#include <string>

#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN) && defined(VORNC_BIN)

class VirtualLimitCluster : public ClusterFixture<> {
public:
    VirtualLimitCluster() : ClusterFixture("vvl", VORNC_BIN, 30) {}
};

TEST_F(VirtualLimitCluster, The257thVirtualDatabaseOfATypeIsRefused)
{
    RunResult r = vc({"up", "3", "--timeout", "120", "--wait-master", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_FALSE(dir_->servingEpoch({"master", "slave", "standby"}, 120).empty());
    r = dir_->vorncWhileBusy(0, "open realdb_vir_real_database_4");
    ASSERT_NE(r.out.find("dbid"), std::string::npos) << r.out;

    // One shell inside the master's node runs the creates one after another.
    std::string loop = "n=0; for i in $(seq 1 256); do " + dir_->vorncShell("--node 0 createdb v$i vir_real_database "
                                                                             "--virtual") +
                       " | grep -q '^ok' && n=$((n+1)); done; echo created $n";
    r = vc({"exec", "0", "/bin/sh", "-c", loop});
    EXPECT_NE(r.out.find("created 256"), std::string::npos) << r.out;
    r = dir_->vorncIn(0, "--node 0 createdb v257 vir_real_database --virtual");
    EXPECT_NE(r.out.find("VORN_ERR_VIR_DB_MAX (16)"), std::string::npos) << r.out;
    // Spread evenly: every real database holds 51 or 52 of them.
    dir_->expectCopies({0, 1}, "vorn_vir_metadb",
                       "SELECT min(c) >= 51 AND max(c) <= 52 FROM (SELECT count(*) c FROM vir_db_record GROUP BY "
                       "realDbId)",
                       "1\n", 120);

    // Every node restarted with the cluster's online upgrade unfinished.
    for (const char *n : {"0", "1", "2"}) {
        ASSERT_EQ(vc({"kill", n}).status, 0);
    }
    for (int n = 0; n < 3; n++) {
        std::string conf = dir_->path() + "/node" + std::to_string(n) + "/vorn-node.conf";
        RunResult sed = run({"/bin/sed", "-i", "s/^upgrade_state=.*/upgrade_state=1/; "
                                               "s/^sys_upgrade_finish=.*/sys_upgrade_finish=0/",
                             conf});
        ASSERT_EQ(sed.status, 0) << sed.out;
    }
    for (const char *n : {"0", "1", "2"}) {
        ASSERT_EQ(vc({"restart", n}).status, 0);
    }
    int master = -1;
    for (int i = 0; i < 240 && master < 0; i++) {
        for (int n : {0, 1, 2}) {
            if (dir_->vorncIn(n, "--node " + std::to_string(n) + " open v1").out.find("ok dbid") !=
                std::string::npos) {
                master = n;
                break;
            }
        }
    }
    ASSERT_GE(master, 0) << vc({"status"}).out;
    r = dir_->vorncIn(master, "--node " + std::to_string(master) + " createdb v300 vir_real_database --virtual");
    EXPECT_NE(r.out.find("VORN_ERR_ON_UPGRADE (88)"), std::string::npos) << r.out;
    r = dir_->vorncIn(master, "--node " + std::to_string(master) + " deletedb v1");
    EXPECT_NE(r.out.find("VORN_ERR (-1)"), std::string::npos) << r.out;
}

#else
TEST(VirtualLimitCluster, NeedsTheServerTheMonitorAndVornc) { GTEST_SKIP() << "vorn_server, vorn_monitor or vornc missing"; }
#endif

}  // namespace
