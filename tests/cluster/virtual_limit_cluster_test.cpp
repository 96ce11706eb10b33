// The per-type limit of virtual databases on a three-node cluster: 256 of
// one type, created eight at a time, are spread over its five real
// databases, and the 257th is refused with VORN_ERR_VIR_DB_MAX. (The
// refusals during an online upgrade are shown by the schema upgrade test.)
#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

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
    // The master makes the type's real databases once it serves.
    for (int i = 0; i < 120; i++) {
        r = dir_->vorncWhileBusy(0, "open realdb_vir_real_database_4");
        if (r.out.find("dbid") != std::string::npos) {
            break;
        }
        usleep(500000);
    }
    ASSERT_NE(r.out.find("dbid"), std::string::npos) << r.out;

    // Eight shells inside the master's node run 32 creates each at once; the
    // manager takes concurrent creates of one type.
    std::string loop = "(for s in 0 1 2 3 4 5 6 7; do (n=0; for i in $(seq $((s*32+1)) $((s*32+32))); do " +
                       dir_->vorncShell("--node 0 createdb v$i vir_real_database --virtual") +
                       " | grep -q '^ok' && n=$((n+1)); done; echo $n) & done; wait) | "
                       "awk '{t+=$1} END {print \"created\", t}'";
    r = vc({"exec", "0", "/bin/sh", "-c", loop});
    EXPECT_NE(r.out.find("created 256"), std::string::npos) << r.out;
    r = dir_->vorncIn(0, "--node 0 createdb v257 vir_real_database --virtual");
    EXPECT_NE(r.out.find("VORN_ERR_VIR_DB_MAX (16)"), std::string::npos) << r.out;
    // Spread evenly: every real database holds 51 or 52 of them.
    dir_->expectCopies({0, 1}, "vorn_vir_metadb",
                       "SELECT min(c) >= 51 AND max(c) <= 52 FROM (SELECT count(*) c FROM vir_db_record GROUP BY "
                       "realDbId)",
                       "1\n", 120);
    // Every one of them finished its create on both copies.
    dir_->expectCopies({0, 1}, "vorn_vir_metadb", "SELECT count(*) FROM vir_db_record WHERE status = 2", "256\n", 60);
}

#else
TEST(VirtualLimitCluster, NeedsTheServerTheMonitorAndVornc) { GTEST_SKIP() << "vorn_server, vorn_monitor or vornc missing"; }
#endif

}  // namespace
