/*
 * Measures how long writes stay away after the master is killed while many databases are served. A
 * round builds a fresh cluster, creates the databases, waits for normal, kills the master, then
 * times the first write on the last database and writes on all of them. A round that fails before
 * the kill adds a line to the notes and no entry to the result, so the result can be shorter than
 * the number of rounds.
 */
#include "bench/cluster/failover_dbs.h"

#include <stdio.h>

#include <chrono>

#include "bench/cluster/vorn_side.h"

namespace clusterbench {
namespace {

constexpr double kLimitSec = 120;

}  // namespace

std::vector<FailoverDbsTimes> measureFailoverDbs(const std::string &launcher, const std::string &server,
                                                 const std::string &scripts, const std::string &dir, int rounds,
                                                 int databases, std::string *notes)
{
    std::vector<FailoverDbsTimes> times;
    // One counter runs through all rounds and is handed on by address, so keys carry on rather
    // than restart.
    u64 key = 600000000;
    for (int r = 0; r < rounds; r++) {
        VornCluster c;
        std::string err;
        std::vector<std::string> names;
        std::vector<s32> ids;
        if (c.start(launcher, server, dir + "/failoverdbs" + std::to_string(r), &err, 3) != 0 ||
            (!scripts.empty() && c.installScripts(scripts, &err) != 0)) {
            *notes += "failover round " + std::to_string(r) + ": " + err + "\n";
            continue;
        }
        err = serveDatabases(c, "fodb", databases, &key, &names, &ids);
        // The system's own databases take instances too: asked for more than
        // the instances left, the round serves as many as there is room for.
        if (err.find("VORN_ERR_DB_MAX") != std::string::npos && ids.size() > 1) {
            // With a single id left the error stands, and the round is noted and skipped.
            ids.pop_back();
            err.clear();
        }
        if (err.empty() && !c.waitAllNormal(kLimitSec)) {
            err = "the cluster did not come to normal";
        }
        if (!err.empty() || ids.empty()) {
            *notes += "failover round " + std::to_string(r) + ": " + err + "\n";
            continue;
        }
        c.kill(c.master());
        auto start = std::chrono::steady_clock::now();
        FailoverDbsTimes t;
        // The last database created is the last the new master starts.
        t.firstWrite = c.msToFirstWrite(ids.back(), "cfg_param", std::to_string(key++), kLimitSec);
        // When the first write never got through, the other databases are not tried and both times
        // stay negative.
        t.allWrites = t.firstWrite >= 0 ? msToWriteOnEach(c, ids, start, kLimitSec, &key) : -1;
        printf("failover round %d, %zu databases: first write %.0f ms, every database %.0f ms\n", r, ids.size(),
               t.firstWrite, t.allWrites);
        fflush(stdout);
        times.push_back(t);
    }
    return times;
}

}  // namespace clusterbench
