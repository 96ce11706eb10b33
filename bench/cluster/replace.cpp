/*
 * Measures, round by round on a fresh three-node cluster, how long the cluster needs after its
 * slave is killed to bring in another one. Each round fills the databases, waits for every node to
 * be normal, kills the slave and polls the launcher's status text until a different slave holds
 * every copy. Only then does it write to each database, so both times count from the same kill.
 * The helpers read everything out of that status text.
 */
#include "bench/cluster/replace.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>

#include "bench/cluster/vorn_side.h"

namespace clusterbench {
namespace {

constexpr double kLimitSec = 300;

// The launcher's status line of node, or "".
std::string nodeLine(const std::string &status, int node)
{
    // The trailing space keeps node 1 from matching the line of node 12.
    std::string head = "node " + std::to_string(node) + " ";
    for (size_t begin = 0; begin < status.size();) {
        size_t end = status.find('\n', begin);
        std::string line = status.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (line.rfind(head, 0) == 0 || end == std::string::npos) {
            return line.rfind(head, 0) == 0 ? line : "";
        }
        begin = end + 1;
    }
    return "";
}

// The node the monitor names as slave, or -1.
int monitorSlave(const std::string &status)
{
    size_t at = status.find("monitor running ");
    size_t s = at == std::string::npos ? at : status.find(" slave=", at);
    // Seven is the length of " slave=". Its leading space and equals sign keep it from matching
    // "role=slave".
    return s == std::string::npos ? -1 : atoi(status.c_str() + s + 7);
}

// True when line lists every name with no lag behind the master.
bool holdsAll(const std::string &line, const std::vector<std::string> &names)
{
    for (const std::string &n : names) {
        // A name must follow "=" or "," and end at ":v", so rpdb1 is not taken for rpdb10.
        size_t d = line.find("=" + n + ":v");
        d = d != std::string::npos ? d : line.find("," + n + ":v");
        if (d == std::string::npos) {
            return false;
        }
        size_t lag = line.find(":lag", d + 1);
        std::string rest = lag == std::string::npos ? "" : line.substr(lag);
        // The lag must be exactly 0: a comma or the end of the line has to follow the digit.
        if (rest.rfind(":lag0,", 0) != 0 && rest != ":lag0") {
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<ReplaceTimes> measureReplace(const std::string &launcher, const std::string &server,
                                         const std::string &scripts, const std::string &dir, int rounds,
                                         int databases, std::string *notes)
{
    std::vector<ReplaceTimes> times;
    // Keys keep counting up across databases and rounds, so no insert meets a key used before.
    u64 key = 500000000;
    for (int r = 0; r < rounds; r++) {
        VornCluster c;
        std::string err;
        std::vector<std::string> names;
        std::vector<s32> ids;
        if (c.start(launcher, server, dir + "/replace" + std::to_string(r), &err, 3) != 0 ||
            (!scripts.empty() && c.installScripts(scripts, &err) != 0)) {
            *notes += "replace round " + std::to_string(r) + ": " + err + "\n";
            continue;
        }
        err = serveDatabases(c, "rpdb", databases, &key, &names, &ids);
        int slave = -1;
        if (err.empty() && (!c.waitAllNormal(kLimitSec) || (slave = monitorSlave(c.statusText())) < 0)) {
            err = "the cluster did not come to normal with a slave";
        }
        if (!err.empty()) {
            *notes += "replace round " + std::to_string(r) + ": " + err + "\n";
            continue;
        }
        // The clock starts once the launcher's kill command has returned.
        c.kill((u16)slave);
        auto start = std::chrono::steady_clock::now();
        ReplaceTimes t;
        while (msSince(start) < kLimitSec * 1000) {
            std::string status = c.statusText();
            int next = monitorSlave(status);
            // The monitor may go on naming the killed node for a while, so its line is ignored
            // until another node is named.
            std::string line = next >= 0 && next != slave ? nodeLine(status, next) : "";
            if (line.find(" role=slave state=normal ") != std::string::npos && holdsAll(line, names)) {
                t.allCopies = msSince(start);
                break;
            }
            usleep(100 * 1000);
        }
        // A round that ran out of time stays in the result with -1 in both fields.
        t.allWrites = t.allCopies >= 0 ? msToWriteOnEach(c, ids, start, kLimitSec, &key) : -1;
        times.push_back(t);
    }
    return times;
}

}  // namespace clusterbench
