/*
 * Times two failovers in a row on one cluster per round, each as the wait from a kill to the next
 * acknowledged write. The second kill follows as soon as the first write is in, with no wait for
 * the cluster to become normal.
 */
#include "bench/cluster/second_failover.h"

#include "bench/cluster/vorn_side.h"

namespace clusterbench {

std::vector<SecondFailoverTimes> measureSecondFailover(const std::string &launcher, const std::string &server,
                                                       const std::string &scripts, const std::string &dir,
                                                       int rounds, double limitSec, std::string *notes)
{
    std::vector<SecondFailoverTimes> out;
    for (int r = 0; r < rounds; r++) {
        VornCluster c;
        std::string err;
        s32 db = -1;
        if (c.start(launcher, server, dir + "/second" + std::to_string(r), &err) != 0 ||
            (!scripts.empty() && c.installScripts(scripts, &err) != 0) ||
            (db = c.createDatabase("secondfo", "cfg_param", &err)) < 0) {
            *notes += "round " + std::to_string(r) + ": " + err + "\n";
            continue;
        }
        // The three writes use different keys because msToFirstWrite() also takes "key exists" as
        // acknowledged; a reused key could pass without a new write.
        if (c.msToFirstWrite(db, "cfg_param", "1", limitSec) < 0 || !c.waitAllNormal(limitSec)) {
            *notes += "round " + std::to_string(r) + ": the cluster did not come to normal\n";
            continue;
        }
        SecondFailoverTimes t;
        c.kill(c.master());
        t.first = c.msToFirstWrite(db, "cfg_param", "2", limitSec);
        if (t.first >= 0) {
            c.kill(c.master());
            t.second = c.msToFirstWrite(db, "cfg_param", "3", limitSec);
        }
        out.push_back(t);
    }
    return out;
}

}  // namespace clusterbench
