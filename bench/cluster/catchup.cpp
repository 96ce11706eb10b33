#include "bench/cluster/catchup.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "bench/cluster/vorn_side.h"

namespace clusterbench {

namespace {

constexpr int kRows = 100000;
constexpr int kPerRequest = 100;
constexpr int kWriters = 8;
constexpr const char *kDb = "lagdb";
constexpr const char *kTable = "cfg_param";

using Clock = std::chrono::steady_clock;

// 100,000 rows from key on, 100 to a request, by 8 writers; false when a
// request was refused 20 times.
bool writeRows(VornCluster &c, s32 db, u64 key)
{
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++) {
        writers.emplace_back([&] {
            for (int i; (i = next.fetch_add(1)) < kRows / kPerRequest;) {
                bool ok = false;
                for (int attempt = 0; attempt < 20 && !ok; attempt++) {
                    ok = c.writeRows(db, kTable, key + (u64)i * kPerRequest, kPerRequest);
                }
                failed += ok ? 0 : 1;
            }
        });
    }
    for (std::thread &t : writers) {
        t.join();
    }
    return failed.load() == 0;
}

// The master's version of the database after the rows, and the time to copy
// its file (the measure the catch-up is held against) into *copy.
bool masterVersion(VornCluster &c, u64 *version, std::vector<double> *copy)
{
    u64 lag = 0;
    if (!c.dbVersion(c.master(), kDb, version, &lag)) {
        return false;
    }
    std::string file = c.dir() + "/node" + std::to_string(c.master()) + "/ORX/vorn/store/lagdb_0/lagdb";
    std::string to = c.dir() + "/copy.db";
    Clock::time_point start = Clock::now();
    std::error_code ec;
    std::filesystem::copy_file(file, to, std::filesystem::copy_options::overwrite_existing, ec);
    copy->push_back(ec ? -1 : msSince(start));
    std::filesystem::remove(to, ec);
    return true;
}

// Milliseconds from start until node reports version (-1 after 120 s), and
// in *first until it lists the database at all. The node is asked itself,
// every 5 ms: the launcher's status runs a client in every node and would
// add its own time.
double untilEqual(VornCluster &c, u16 node, u64 version, Clock::time_point start, double *first)
{
    while (Clock::now() - start < std::chrono::seconds(120)) {
        u64 v = 0;
        bool shown = c.reportedVersion(node, kDb, &v);
        if (shown && *first < 0) {
            *first = msSince(start);
        }
        if (shown && v >= version) {
            return msSince(start);
        }
        usleep(5 * 1000);
    }
    return -1;
}

// One round; "" or what stopped it.
std::string round(VornCluster &c, u64 *key, CatchUpTimes *t)
{
    std::string err;
    s32 db = c.createDatabase(kDb, kTable, &err);
    if (db < 0 || !c.waitAllNormal(60)) {
        return err.empty() ? "the cluster did not come to normal" : err;
    }
    u16 master = c.master();
    u16 member = master == 0 ? 1 : 0;
    u64 version = 0;

    // Killed while the rows are written, then started again.
    c.kill(member);
    if (!writeRows(c, db, *key) || !masterVersion(c, &version, &t->copy)) {
        return "the rows were not all written";
    }
    *key += kRows;
    Clock::time_point start = Clock::now();
    c.restart(member);
    t->restartReturned.push_back(msSince(start));
    double first = -1;
    double ms = untilEqual(c, member, version, start, &first);
    t->firstListed.push_back(first);
    t->restartedBehind.push_back(ms);

    // The same restart with nothing missed: what is left of the time above
    // is the catch-up's own. The monitor's expansion ends first (a node lost
    // during it holds the next one back until it times out).
    if (ms < 0 || !c.waitAllNormal(60)) {
        return "the restarted member did not come back";
    }
    c.kill(member);
    usleep(2000 * 1000);
    start = Clock::now();
    c.restart(member);
    first = -1;
    t->restartedAlone.push_back(untilEqual(c, member, version, start, &first));

    // Cut off from the master (and the monitor beside it) while the rows are
    // written, then healed: the process keeps running all along.
    if (!c.waitAllNormal(60)) {
        return "the member did not come back after the second restart";
    }
    if (!c.launcher({"fault", "set", "partition " + std::to_string(member) + " " + std::to_string(master)})) {
        return "the launcher refused the partition";
    }
    bool written = writeRows(c, db, *key) && masterVersion(c, &version, &t->copy);
    *key += kRows;
    start = Clock::now();
    if (!c.launcher({"fault", "clear"}) || !written) {
        return written ? "the launcher did not heal the partition" : "the rows were not all written while cut off";
    }
    first = -1;
    t->cutOffBehind.push_back(untilEqual(c, member, version, start, &first));
    return "";
}

}  // namespace

CatchUpTimes measureCatchUpTimes(const std::string &launcher, const std::string &server, const std::string &scripts,
                                 const std::string &dir, int rounds)
{
    CatchUpTimes t;
    u64 key = 1;
    for (int r = 0; r < rounds; r++) {
        VornCluster c;
        std::string err;
        if (c.start(launcher, server, dir + "/catchup" + std::to_string(r), &err, 2) != 0 ||
            (!scripts.empty() && c.installScripts(scripts, &err) != 0)) {
            t.notes += "round " + std::to_string(r) + ": " + err + "\n";
            continue;
        }
        err = round(c, &key, &t);
        if (!err.empty()) {
            t.notes += "round " + std::to_string(r) + ": " + err + "\n";
        }
    }
    return t;
}

}  // namespace clusterbench
