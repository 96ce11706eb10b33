// The cluster against a peer: one run starts our 3-node cluster and a
// 3-member etcd on loopback and drives both with the same closed-loop load
// (100-byte values; 1 and 64 clients; point reads with 64 clients; writes
// spread over 8 databases against one), with raw SQLite in this process as
// the floor. It prints ratios (ours / etcd, ours / raw SQLite), never a
// verdict: a benchmark, not a test.
//
//   bench_cluster [--seconds S] [--dir DIR] [--no-etcd] [--no-vorn]
//                 [--launcher PATH] [--server PATH] [--scripts DIR]
//                 [--failover-rounds N] [--faults-only] [--catchup-only]
//                 [--soak SECONDS] [--replace-dbs N] [--spread-only ROUNDS]
//                 [--second-failover-only ROUNDS] [--one-client-only ROUNDS]
//                 [--failover-dbs N]
//
// --launcher, --server and --scripts (the nodes' stand-in scripts) run
// another build of ours (a baseline kept aside) against the same peer in the
// same conditions. After the loads, N rounds on clusters of their own kill
// the master (-9), start it again, then kill every node and start them
// again, and time the first write acknowledged after each; N rounds cut the
// master off, or pause it, for 4 s and time the first write acknowledged
// after the heal; and N rounds on
// 2-node clusters time a slave 100,000 rows behind until it equals the
// master, against copying the database file, the same slave restarted
// with nothing missed (what the restart alone costs), and the same slave
// cut off by a partition while 100,000 rows are written, then healed. --faults-only runs
// only those rounds (no loads, no peer), --catchup-only only the catch-up
// rounds. --soak runs only a soak of that many seconds: 64 clients at 80 %
// of the peak they reach on one database, every node's resident memory
// sampled each 30 s. --replace-dbs runs only rounds that kill the slave of
// a cluster serving N databases and time the standby's taking its place.
// --failover-dbs runs only rounds (--failover-rounds of them) that kill the
// master of a cluster serving N databases and time the first write the new
// master acknowledges, then a write on every database.
// --spread-only runs only ROUNDS pairs of writes, 64 clients into one
// database and then 64 into each of 8, each pair's ratio kept.
// --second-failover-only runs only ROUNDS rounds that kill the master, then
// the new master as soon as it has acknowledged a write, and time the next.
// --one-client-only runs only ROUNDS turns of one client's writes on ours
// and on etcd, with a status round trip as the client path's floor.
// Without --dir the work goes to a directory made in /tmp and removed at the
// end; --dir DIR keeps it, with every node's log. The header names the file
// system of DIR: on tmpfs a sync costs nothing, and what several databases
// gain by syncing apart does not show.
#include <errno.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/cluster/catchup.h"
#include "bench/cluster/disk_meter.h"
#include "bench/cluster/etcd_peer.h"
#include "bench/cluster/failover_dbs.h"
#include "bench/cluster/load.h"
#include "bench/cluster/load_spread.h"
#include "bench/cluster/one_client.h"
#include "bench/cluster/replace.h"
#include "bench/cluster/second_failover.h"
#include "bench/cluster/soak.h"
#include "bench/cluster/vorn_side.h"

using namespace clusterbench;

namespace {

const std::string kValue(100, 'v');
constexpr int kMany = 64;
constexpr int kDatabases = 8;
constexpr int kKeys = 10000;
constexpr int kReadKeys = 1000;  // written before the reads measure

// Whole-number keys: the configuration table's key column is a number.
std::string keyOf(int client, u64 i) { return std::to_string((u64)client * 100000 + i); }

// Raw SQLite in this process: a WAL database with full sync for writes, and
// point selects by key from one connection per client.
struct RawSqlite {
    std::string path;
    LoadResult writes(double seconds)
    {
        sqlite3 *db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                         "CREATE TABLE IF NOT EXISTS t(k TEXT PRIMARY KEY, v TEXT);",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t VALUES(?, ?)", -1, &st, nullptr);
        // The keys the reads ask for are there before the measurement.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 0; i < kReadKeys; i++) {
            std::string k = keyOf(0, i);
            sqlite3_bind_text(st, 1, k.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, kValue.c_str(), -1, SQLITE_STATIC);
            (void)sqlite3_step(st);
            sqlite3_reset(st);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        LoadResult r = runLoad(1, seconds, [&](int c, u64 i) {
            std::string k = keyOf(c + 1, i % kKeys);
            sqlite3_bind_text(st, 1, k.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, kValue.c_str(), -1, SQLITE_STATIC);
            bool ok = sqlite3_step(st) == SQLITE_DONE;
            sqlite3_reset(st);
            return ok;
        });
        sqlite3_finalize(st);
        sqlite3_close(db);
        return r;
    }
    LoadResult reads(double seconds)
    {
        std::vector<sqlite3 *> dbs(kMany, nullptr);
        std::vector<sqlite3_stmt *> sts(kMany, nullptr);
        for (int c = 0; c < kMany; c++) {
            sqlite3_open_v2(path.c_str(), &dbs[c], SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
            sqlite3_prepare_v2(dbs[c], "SELECT v FROM t WHERE k = ?", -1, &sts[c], nullptr);
        }
        LoadResult r = runLoad(kMany, seconds, [&](int c, u64 i) {
            std::string k = keyOf(0, (i * 7919 + c) % kReadKeys);
            sqlite3_bind_text(sts[c], 1, k.c_str(), -1, SQLITE_TRANSIENT);
            bool ok = sqlite3_step(sts[c]) == SQLITE_ROW;
            sqlite3_reset(sts[c]);
            return ok;
        });
        for (int c = 0; c < kMany; c++) {
            sqlite3_finalize(sts[c]);
            sqlite3_close(dbs[c]);
        }
        return r;
    }
};

struct Row {
    std::string name;
    LoadResult vorn;
    LoadResult etcd;
    LoadResult raw;
};

std::string ratio(const LoadResult &a, const LoadResult &b)
{
    if (!a.usable() || !b.usable()) {
        return "     -";
    }
    char t[32];
    snprintf(t, sizeof(t), "%6.2f", a.perSecond() / b.perSecond());
    return t;
}

void printRow(const Row &row)
{
    printf("%-30s\n", row.name.c_str());
    printf("  ours      %s\n", describe(row.vorn).c_str());
    if (row.etcd.usable() || row.etcd.failures != 0) {
        printf("  etcd      %s\n", describe(row.etcd).c_str());
    }
    if (row.raw.usable()) {
        printf("  raw SQLite%s\n", describe(row.raw).c_str());
    }
    printf("  ratio ours/etcd %s   ours/raw SQLite %s\n", ratio(row.vorn, row.etcd).c_str(),
           ratio(row.vorn, row.raw).c_str());
}

// min / median / max of the rounds that got a write through, and how many
// did not.
std::string spread(std::vector<double> ms)
{
    std::vector<double> done;
    for (double m : ms) {
        if (m >= 0) {
            done.push_back(m);
        }
    }
    std::sort(done.begin(), done.end());
    char t[128];
    if (done.empty()) {
        snprintf(t, sizeof(t), "no write acknowledged (%zu rounds)", ms.size());
    } else {
        snprintf(t, sizeof(t), "min %.0f  median %.0f  max %.0f ms  (%zu of %zu rounds)", done.front(),
                 done[done.size() / 2], done.back(), done.size(), ms.size());
    }
    return t;
}

struct OurBuild {
    std::string launcher;
    std::string server;
    std::string scripts;  // empty: the scripts the launcher installs
};

// A cluster of its own under dir, started with upArgs and spoken to as a
// client of clientNode, the build's scripts put in, 8 databases with 100 rows each, and every node normal; "" or what
// failed.
std::string startFilled(VornCluster &c, const OurBuild &build, const std::string &dir,
                        const std::vector<std::string> &upArgs, u16 clientNode, u64 *key, std::vector<s32> *dbs)
{
    std::string err;
    if (c.start(build.launcher, build.server, dir, &err, 3, upArgs, clientNode) != 0 ||
        (!build.scripts.empty() && c.installScripts(build.scripts, &err) != 0)) {
        return err;
    }
    for (int d = 0; d < kDatabases && err.empty(); d++) {
        s32 id = c.createDatabase("fodb" + std::to_string(d), "cfg_param", &err);
        for (int k = 0; id >= 0 && k < 100; k++) {
            (void)c.write(id, "cfg_param", std::to_string((*key)++), kValue);
        }
        dbs->push_back(id);
    }
    if (err.empty() && !c.waitAllNormal(60)) {
        err = "the cluster did not come to normal";
    }
    return err;
}

// Faults, each round on a cluster of its own (a new master holds no second
// failover for a while, so rounds on one cluster would measure that wait):
// 8 databases with a few rows each; the master killed (-9); then started
// again; then every node killed and started again. Each time, the first
// write acknowledged afterwards.
std::string measureFailover(const OurBuild &build, const std::string &dir, int rounds)
{
    constexpr double kLimitSec = 60;
    std::vector<double> failover, wholeCluster, rejoin;
    u64 key = 900000000;
    for (int r = 0; r < rounds; r++) {
        VornCluster c;
        std::vector<s32> dbs;
        std::string err = startFilled(c, build, dir + "/failover" + std::to_string(r), {}, 0, &key, &dbs);
        if (!err.empty()) {
            return "failover: " + err + "\n";
        }
        u16 old = c.master();
        c.kill(old);
        failover.push_back(c.msToFirstWrite(dbs[0], "cfg_param", std::to_string(key++), kLimitSec));
        c.restart(old);
        // The old master's return reconfigures the cluster: how long writes
        // wait then.
        usleep(500 * 1000);
        rejoin.push_back(c.msToFirstWrite(dbs[0], "cfg_param", std::to_string(key++), kLimitSec));
        if (!c.waitAllNormal(kLimitSec)) {
            continue;
        }
        auto start = std::chrono::steady_clock::now();
        for (u16 n = 0; n < 3; n++) {
            c.kill(n);
        }
        for (u16 n = 0; n < 3; n++) {
            c.restart(n);
        }
        double ms = c.msToFirstWrite(dbs[0], "cfg_param", std::to_string(key++), kLimitSec);
        wholeCluster.push_back(ms < 0 ? -1 : msSince(start));
    }
    return "master killed -> first acknowledged write:      " + spread(failover) +
           "\nold master back -> first acknowledged write:    " + spread(rejoin) +
           "\nevery node killed -> first acknowledged write:  " + spread(wholeCluster) + "\n";
}

// Moves the master off node: the node is killed, the next master found by
// a write it acknowledges, and the node started again until every node is
// normal and a write is acknowledged once more. "" or what failed.
std::string moveMasterOff(VornCluster &c, u16 node, s32 db, u64 *key)
{
    constexpr double kLimitSec = 60;
    const std::string name = "node " + std::to_string(node);
    if (c.master() != node) {
        return "";
    }
    if (!c.kill(node)) {
        return "the launcher did not kill " + name;
    }
    if (c.msToFirstWrite(db, "cfg_param", std::to_string((*key)++), kLimitSec) < 0) {
        return "no write acknowledged after " + name + ", the master, was killed";
    }
    if (!c.restart(node) || !c.waitAllNormal(kLimitSec)) {
        return name + " did not come back as a member";
    }
    if (c.msToFirstWrite(db, "cfg_param", std::to_string((*key)++), kLimitSec) < 0 || c.master() == node) {
        return "the master did not stay off " + name;
    }
    return "";
}

// Faults that heal, each kind in each round on a cluster of its own: the
// master cut off from every other node and from the monitor for 4 s (the
// lease is 3 s, so the others elect a new master meanwhile), and the master
// paused (SIGSTOP) for 4 s. The time from the heal to the first write
// acknowledged by whichever node is master then. The monitor runs as node
// 2's, and this program speaks as a client of node 2: a cut of the master
// leaves the client and the monitor on the side that elects the next one.
// The monitor's node is its first master, so each round first moves the
// master off it. A round that could not be set up says so and counts in no
// figure.
std::string measureHealed(const OurBuild &build, const std::string &dir, int rounds)
{
    constexpr double kLimitSec = 60;
    constexpr useconds_t kFaultUs = 4000 * 1000;
    struct HealFault {
        const char *name;
        std::vector<std::string> (*begin)(u16 master);
        std::vector<std::string> (*end)(u16 master);
        std::vector<double> ms;
    };
    HealFault faults[] = {
        {"master cut off 4 s, healed -> first ack. write: ",
         [](u16 m) {
             std::string others;
             for (u16 n = 0; n < 3; n++) {
                 if (n != m) {
                     others += others.empty() ? "" : ",";
                     others += std::to_string(n);
                 }
             }
             return std::vector<std::string>{"fault", "set", "partition " + std::to_string(m) + " " + others};
         },
         [](u16) { return std::vector<std::string>{"fault", "clear"}; }, {}},
        {"master paused 4 s, resumed -> first ack. write:",
         [](u16 m) { return std::vector<std::string>{"pause", std::to_string(m)}; },
         [](u16 m) { return std::vector<std::string>{"resume", std::to_string(m)}; }, {}},
    };
    u64 key = 700000000;
    std::string text;
    for (int r = 0; r < rounds; r++) {
        for (HealFault &f : faults) {
            VornCluster c;
            std::vector<s32> dbs;
            std::string err = startFilled(c, build, dir + "/heal" + std::to_string(r) + "_" + std::to_string(&f - faults),
                                          {"--master", "2", "--monitor-node", "2"}, 2, &key, &dbs);
            if (err.empty()) {
                err = moveMasterOff(c, 2, dbs[0], &key);
            }
            u16 master = c.master();
            if (!err.empty() || !c.launcher(f.begin(master))) {
                text += std::string(f.name) + " round " + std::to_string(r) + " not run: " +
                        (err.empty() ? "the launcher refused the fault" : err) + "\n";
                continue;
            }
            usleep(kFaultUs);
            bool healed = c.launcher(f.end(master));
            f.ms.push_back(healed ? c.msToFirstWrite(dbs[0], "cfg_param", std::to_string(key++), kLimitSec) : -1);
        }
    }
    for (const HealFault &f : faults) {
        text += std::string(f.name) + "  " + (f.ms.empty() ? std::string("not run") : spread(f.ms)) + "\n";
    }
    return text;
}

// A member 100,000 rows behind, restarted or healed from a partition, until
// it equals the master, against copying the master's database file
// (bench/cluster/catchup.h).
std::string measureCatchUp(const OurBuild &build, const std::string &dir, int rounds)
{
    CatchUpTimes t = measureCatchUpTimes(build.launcher, build.server, build.scripts, dir, rounds);
    // Where the restart's time goes: the launcher's restart, then the first
    // answer of the member that lists the database at all.
    return "slave 100,000 rows behind -> equal to master:   " + spread(t.restartedBehind) +
           "\n  of which the launcher's restart returned:      " + spread(t.restartReturned) +
           "\n  the slave first listed the database:           " + spread(t.firstListed) +
           "\nthe same slave restarted, nothing missed:        " + spread(t.restartedAlone) +
           "\nslave cut off for 100,000 rows, healed -> equal: " + spread(t.cutOffBehind) +
           "\ncopying the master's database file:             " + spread(t.copy) + "\n" + t.notes;
}

}  // namespace

int main(int argc, char **argv)
{
    double seconds = 5;
    std::string dir;
    bool etcd = true;
    bool vorn = true;
    std::string launcher = VORN_CLUSTER_BIN;
    std::string server = VORN_SERVER_BIN;
    std::string scripts;
    int failoverRounds = 3;
    bool faultsOnly = false;
    bool catchUpOnly = false;
    double soakSeconds = 0;
    int replaceDbs = 0;
    int failoverDbs = 0;
    int spreadRounds = 0;
    int secondRounds = 0;
    int oneClientRounds = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = atof(argv[++i]);
        } else if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a == "--no-etcd") {
            etcd = false;
        } else if (a == "--no-vorn") {
            vorn = false;
        } else if (a == "--launcher" && i + 1 < argc) {
            launcher = argv[++i];
        } else if (a == "--server" && i + 1 < argc) {
            server = argv[++i];
        } else if (a == "--scripts" && i + 1 < argc) {
            scripts = argv[++i];
        } else if (a == "--failover-rounds" && i + 1 < argc) {
            failoverRounds = atoi(argv[++i]);
        } else if (a == "--faults-only") {
            faultsOnly = true;
        } else if (a == "--catchup-only") {
            catchUpOnly = true;
        } else if (a == "--soak" && i + 1 < argc) {
            soakSeconds = atof(argv[++i]);
        } else if (a == "--replace-dbs" && i + 1 < argc) {
            replaceDbs = atoi(argv[++i]);
        } else if (a == "--failover-dbs" && i + 1 < argc) {
            failoverDbs = atoi(argv[++i]);
        } else if (a == "--spread-only" && i + 1 < argc) {
            spreadRounds = atoi(argv[++i]);
        } else if (a == "--second-failover-only" && i + 1 < argc) {
            secondRounds = atoi(argv[++i]);
        } else if (a == "--one-client-only" && i + 1 < argc) {
            oneClientRounds = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: bench_cluster [--seconds S] [--dir DIR] [--no-etcd] [--no-vorn] "
                            "[--launcher PATH] [--server PATH] [--scripts DIR] [--failover-rounds N] "
                            "[--faults-only] [--catchup-only] [--soak SECONDS] [--replace-dbs N] "
                            "[--spread-only ROUNDS] [--second-failover-only ROUNDS] [--one-client-only ROUNDS] "
                            "[--failover-dbs N]\n");
            return 2;
        }
    }
    // A directory made here goes when the bench ends (the clusters of a run
    // with hundreds of databases leave gigabytes); one given by --dir stays,
    // with every node's log, for a look afterwards.
    struct MadeHere {
        std::string dir;
        ~MadeHere()
        {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } madeHere;
    if (dir.empty()) {
        char tmpl[] = "/tmp/vorn_bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            perror("mkdtemp");
            return 1;
        }
        dir = tmpl;
        madeHere.dir = dir;
    } else if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        // The raw SQLite baseline writes there before anything else makes it.
        perror(dir.c_str());
        return 1;
    }
    watchDiskOf(dir);
    struct statfs fs {};
    printf("bench_cluster: %.1f s per measurement, values of %zu bytes, work in %s%s (%s)\n", seconds,
           kValue.size(), dir.c_str(), madeHere.dir.empty() ? "" : ", removed at the end",
           statfs(dir.c_str(), &fs) != 0 ? "file system unknown"
           : fs.f_type == 0x01021994 ? "tmpfs: syncs cost nothing"
                                     : "not tmpfs");
    if (catchUpOnly) {
        printf("\n%s", measureCatchUp({launcher, server, scripts}, dir + "/vorn", failoverRounds).c_str());
        return 0;
    }
    if (oneClientRounds > 0) {
        printf("\n%s", measureOneClient(launcher, server, scripts, dir + "/one",
                                         OneClientPlan{seconds, oneClientRounds, etcd}).c_str());
        return 0;
    }
    if (spreadRounds > 0) {
        printf("\n%s", measureSpread(launcher, server, scripts, dir + "/vorn",
                                     SpreadPlan{kMany, kDatabases, seconds, spreadRounds}).c_str());
        return 0;
    }
    if (secondRounds > 0) {
        std::string notes;
        std::vector<double> first, second;
        for (const SecondFailoverTimes &t :
             measureSecondFailover(launcher, server, scripts, dir + "/vorn", secondRounds, 60, &notes)) {
            first.push_back(t.first);
            second.push_back(t.second);
        }
        printf("\n%smaster killed -> first acknowledged write:           %s\n"
               "new master killed then -> next acknowledged write:  %s\n",
               notes.c_str(), spread(first).c_str(), spread(second).c_str());
        return 0;
    }
    if (replaceDbs > 0) {
        std::string notes;
        std::vector<double> copies, writes;
        for (const ReplaceTimes &t :
             measureReplace(launcher, server, scripts, dir + "/vorn", failoverRounds, replaceDbs, &notes)) {
            copies.push_back(t.allCopies);
            writes.push_back(t.allWrites);
        }
        printf("\n%sslave lost, %d databases -> new slave holds every copy: %s\n"
               "  -> then a write acknowledged on every database:     %s\n",
               notes.c_str(), replaceDbs, spread(copies).c_str(), spread(writes).c_str());
        return 0;
    }
    if (failoverDbs > 0) {
        std::string notes;
        std::vector<double> first, all;
        for (const FailoverDbsTimes &t :
             measureFailoverDbs(launcher, server, scripts, dir + "/vorn", failoverRounds, failoverDbs, &notes)) {
            first.push_back(t.firstWrite);
            all.push_back(t.allWrites);
        }
        printf("\n%smaster lost, %d databases -> first acknowledged write: %s\n"
               "  -> then a write acknowledged on every database:      %s\n",
               notes.c_str(), failoverDbs, spread(first).c_str(), spread(all).c_str());
        return 0;
    }
    if (soakSeconds > 0) {
        VornCluster c;
        std::string err;
        s32 db = -1;
        if (c.start(launcher, server, dir + "/vorn", &err) != 0 ||
            (!scripts.empty() && c.installScripts(scripts, &err) != 0) ||
            (db = c.createDatabase("soakdb", "cfg_param", &err)) < 0) {
            printf("soak: %s\n", err.c_str());
            return 1;
        }
        SoakPlan plan;
        plan.clients = kMany;
        plan.peakSeconds = seconds;
        plan.seconds = soakSeconds;
        auto putFrom = [&](int firstClient) {
            return [&, firstClient](int cl, u64 i) {
                return c.write(db, "cfg_param", keyOf(firstClient + cl, i), kValue);
            };
        };
        printf("\n%s", runSoak(plan, [&] { return c.nodePids(); }, putFrom(1), putFrom(1 + kMany)).c_str());
        return 0;
    }
    if (faultsOnly) {
        OurBuild build{launcher, server, scripts};
        printf("\n%s%s%s", measureFailover(build, dir + "/vorn", failoverRounds).c_str(),
               measureHealed(build, dir + "/vorn", failoverRounds).c_str(),
               measureCatchUp(build, dir + "/vorn", failoverRounds).c_str());
        return 0;
    }
    std::string failoverText;
    std::string idleText;
    Row w1{"committed writes, 1 client", {}, {}, {}};
    Row w64{"committed writes, 64 clients", {}, {}, {}};
    Row r64{"point reads, 64 clients", {}, {}, {}};
    Row one{"writes to 1 database, 64 cl.", {}, {}, {}};
    Row eight{"writes over 8 databases, 64 cl.", {}, {}, {}};
    Row floor1{"status round trip, 1 client", {}, {}, {}};
    Row floor64{"status round trip, 64 clients", {}, {}, {}};

    RawSqlite raw{dir + "/raw.db"};
    w1.raw = raw.writes(seconds);
    r64.raw = raw.reads(seconds);

    if (etcd) {
        EtcdCluster peer;
        std::string err;
        mkdir((dir + "/etcd").c_str(), 0700);
        if (peer.start("/usr/bin/etcd", dir + "/etcd", 24379, 60, &err) != 0) {
            printf("etcd: %s\n", err.c_str());
        } else {
            std::vector<std::unique_ptr<EtcdClient>> clients;
            for (int c = 0; c < kMany; c++) {
                clients.push_back(std::make_unique<EtcdClient>());
                clients.back()->connect(peer.clientPort(c % 3));
            }
            auto put = [&](int c, u64 i) { return clients[c]->put(keyOf(c + 1, i % kKeys), kValue); };
            w1.etcd = runLoad(1, seconds, put);
            w64.etcd = runLoad(kMany, seconds, put);
            one.etcd = w64.etcd;
            eight.etcd = runLoad(kMany, seconds, [&](int c, u64 i) {
                return clients[c]->put("db" + std::to_string(c % kDatabases) + "/" + keyOf(c, i % kKeys), kValue);
            });
            for (int k = 0; k < kReadKeys; k++) {
                (void)clients[0]->put(keyOf(0, k), kValue);
            }
            r64.etcd = runLoad(kMany, seconds, [&](int c, u64 i) {
                std::string v;
                return clients[c]->get(keyOf(0, (i * 7919 + c) % kReadKeys), &v);
            });
            clients.clear();
            peer.stop();
        }
    }

    if (vorn) {
        VornCluster ours;
        std::string err;
        if (ours.start(launcher, server, dir + "/vorn", &err) != 0 ||
            (!scripts.empty() && ours.installScripts(scripts, &err) != 0)) {
            printf("ours: %s\n", err.c_str());
        } else {
            if (ours.waitAllNormal(60)) {
                std::vector<double> idle = ours.idleCpuPercent(10);
                idleText = "idle node, share of one core over 10 s:";
                for (double share : idle) {
                    char t[32];
                    snprintf(t, sizeof(t), " %.1f %%", share);
                    idleText += t;
                }
                idleText += "\n";
            }
            floor1.vorn = runLoad(1, seconds, [&](int, u64) { return ours.status(); });
            floor64.vorn = runLoad(kMany, seconds, [&](int, u64) { return ours.status(); });
            std::vector<s32> dbs;
            for (int d = 0; d < kDatabases && err.empty(); d++) {
                s32 id = ours.createDatabase("benchdb" + std::to_string(d), "cfg_param", &err);
                if (id >= 0) {
                    dbs.push_back(id);
                }
            }
            if (dbs.size() < (size_t)kDatabases) {
                printf("ours: writes and reads not measured: %s\n", err.c_str());
            } else {
                // Each measurement inserts keys of its own: an insert of a
                // key an earlier one wrote is refused, not measured.
                auto putFrom = [&](int firstClient) {
                    return [&, firstClient](int c, u64 i) {
                        return ours.write(dbs[0], "cfg_param", keyOf(firstClient + c, i), kValue);
                    };
                };
                w1.vorn = runLoad(1, seconds, putFrom(1 + 2 * kMany));
                w64.vorn = runLoad(kMany, seconds, putFrom(1));
                one.vorn = w64.vorn;
                eight.vorn = runLoad(kMany, seconds, [&](int c, u64 i) {
                    return ours.write(dbs[c % kDatabases], "cfg_param", keyOf(c + 1 + kMany, i), kValue);
                });
                for (int k = 0; k < kReadKeys; k++) {
                    (void)ours.write(dbs[0], "cfg_param", keyOf(0, k), kValue);
                }
                r64.vorn = runLoad(kMany, seconds, [&](int c, u64 i) {
                    return ours.read(dbs[0], "cfg_param", "param_id", keyOf(0, (i * 7919 + c) % kReadKeys));
                });
            }
            ours.stop();
        }
        if (failoverRounds > 0) {
            failoverText = measureFailover({launcher, server, scripts}, dir + "/vorn", failoverRounds) +
                           measureHealed({launcher, server, scripts}, dir + "/vorn", failoverRounds) +
                           measureCatchUp({launcher, server, scripts}, dir + "/vorn", failoverRounds);
        }
    }
    printf("\n");
    for (const Row *row : {&w1, &w64, &r64, &one, &eight, &floor1, &floor64}) {
        printRow(*row);
    }
    printf("\n8 databases / 1 database: ours %s  etcd (8 key prefixes) %s\n", ratio(eight.vorn, one.vorn).c_str(),
           ratio(eight.etcd, one.etcd).c_str());
    printf("\n%s%s", idleText.c_str(), failoverText.c_str());
    return 0;
}
