// Import and export of one large database on a 3-node cluster started by
// the launcher, run by hand as root (never by ctest):
//  - the import of a package of MiB (made from the cluster's own export of
//    the database, filled on the host) through vornc, against the raw copy,
//    unpack and copy of the same package on the same machine;
//  - one client's write loop on another database, alone and while the large
//    database is exported: the ratio of their 99th percentiles;
//  - the slave restarted alone and while the large database is exported:
//    the time until every node is normal again, and the longest wait of a
//    reporting node for the master's snapshot decision, from the nodes'
//    logs.
//
//   bench_manage_cluster [MiB] [seconds]      (defaults 1024 and 10)
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/cluster/load.h"
#include "bench/cluster/vorn_side.h"

namespace fs = std::filesystem;
using clusterbench::LoadResult;
using clusterbench::VornCluster;

namespace {

double secondsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The benchmark's own fixed command lines only: nothing from outside.
int sh(const std::string &cmd) { return system(cmd.c_str()) == 0 ? 0 : -1; }

std::string vorncIn0(const std::string &dir, const std::string &args)
{
    return clusterbench::vorncOkLine(VORN_CLUSTER_BIN, VORNC_BIN, dir, args);
}

void die(const std::string &what) { clusterbench::dieStopping(what); }

// A write to a database that may still be starting: asked again for up to
// a minute.
bool writeSoon(VornCluster &c, s32 db, const std::string &key)
{
    for (int i = 0; i < 120; i++) {
        if (c.write(db, "cfg_param", key, "v")) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
}

// Fills the database file's table with random values until it holds about
// mib (each row's value is also in the table's index).
void fill(const std::string &file, u32 mib)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
        die("cannot open " + file);
    }
    const u64 rows = (u64)mib * 1024 * 1024 / 460;
    std::string sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                      std::to_string(rows) +
                      ") INSERT INTO cfg_param(param_id, value) SELECT 1000000 + i, hex(randomblob(100)) FROM n;";
    char *err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        die(std::string("fill failed: ") + (err != nullptr ? err : ""));
    }
    sqlite3_close(db);
}

double monotonicNow()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// The longest wait of a node for the master's snapshot decision since the
// monotonic time since, from its log: a report is sent once the node's sync
// list is built (its last "snapshot add" line of a round), and the decision
// has come when the node handles the answer (a copy pushed into place, or a
// database found synced). -1 when the node reported nothing since then.
double longestDecisionWait(const std::string &log, double since)
{
    FILE *f = fopen(log.c_str(), "re");
    if (f == nullptr) {
        return -1;
    }
    double longest = -1;
    double reported = -1;
    char line[4096];
    while (fgets(line, sizeof(line), f) != nullptr) {
        const char *open = strstr(line, "][");
        const char *stamp = strchr(line, '[');
        double t = 0;
        if (stamp == nullptr || open == nullptr || sscanf(stamp + 1, "%lf", &t) != 1 || t < since) {
            continue;
        }
        if (strstr(line, "VORN_SNAPSHOT_SYNC:Vorn snapshot add(") != nullptr) {
            reported = t;
        } else if (reported >= 0 &&
                   (strstr(line, "[processSingleDbSyncAck,") != nullptr || strstr(line, "[installPushedDbFile,") != nullptr)) {
            longest = std::max(longest, t - reported);
            reported = -1;
        }
    }
    fclose(f);
    return longest;
}

double exportBig(const std::string &dir)
{
    fs::remove(dir + "/node0/ORX/pkgs/big.tgz");
    auto t0 = std::chrono::steady_clock::now();
    if (sh(vorncIn0(dir, "export /ORX/pkgs big")) != 0) {
        die("export failed, see " + dir + "/vornc.out");
    }
    return secondsSince(t0);
}

}  // namespace

int main(int argc, char **argv)
{
    u32 mib = argc > 1 ? (u32)atoi(argv[1]) : 1024;
    double seconds = argc > 2 ? atof(argv[2]) : 10;
    VornCluster c;
    const std::string cl = clusterbench::startInTempDir(c, "vorn-manage-bench", VORN_CLUSTER_BIN, VORN_SERVER_BIN);
    const std::string dir = cl.substr(0, cl.rfind('/'));
    std::string err;
    s32 w = c.createDatabase("w", "cfg_param", &err);
    s32 big = c.createDatabase("big", "cfg_param", &err);
    if (w < 0 || big < 0 || !writeSoon(c, big, "1") || !writeSoon(c, w, "1")) {
        die("cannot create the databases: " + err);
    }
    // The package: the cluster's own export of big, filled on the host.
    if (sh(std::string(VORN_CLUSTER_BIN) + " --dir " + cl + " exec 0 /bin/mkdir -p /ORX/pkgs") != 0) {
        die("no package directory");
    }
    (void)exportBig(cl);
    const std::string work = dir + "/pkg";
    fs::create_directories(work);
    if (sh("tar -xzf " + cl + "/node0/ORX/pkgs/big.tgz -C " + work) != 0) {
        die("cannot unpack the export");
    }
    printf("filling a package of %u MiB ...\n", mib);
    fflush(stdout);
    fill(work + "/big", mib);
    const double dbMib = fs::file_size(work + "/big") / 1048576.0;
    const std::string pkg = cl + "/node0/ORX/pkgs/bigfill.tgz";
    if (sh("tar -czf " + pkg + " -C " + work + " .") != 0) {
        die("cannot pack");
    }
    fs::remove_all(work);
    struct stat st {};
    stat(pkg.c_str(), &st);

    // The raw way to one server's copy.
    const std::string raw = dir + "/raw";
    fs::create_directories(raw + "/store");
    auto t0 = std::chrono::steady_clock::now();
    if (sh("cp " + pkg + " " + raw + "/ && tar -xzf " + raw + "/bigfill.tgz -C " + raw + " && cp " + raw + "/big " +
           raw + "/store/big") != 0) {
        die("raw copy failed");
    }
    double rawSec = secondsSince(t0);
    fs::remove_all(raw);
    t0 = std::chrono::steady_clock::now();
    bool imported = sh(vorncIn0(cl, "import /ORX/pkgs/bigfill.tgz big")) == 0;
    double importSec = secondsSince(t0);
    printf("import of a database of %.0f MiB (package %.0f MiB) on master and slave: %s in %.1f s; raw copy + unpack "
           "+ copy %.1f s; ratio %.2f (aim <= 1.5)\n",
           dbMib, st.st_size / 1048576.0, imported ? "ok" : "FAILED (see vornc.out)", importSec, rawSec,
           importSec / rawSec);
    fflush(stdout);
    if (!imported) {
        sh("cat " + cl + "/vornc.out");
        return 1;
    }

    double exportAlone = exportBig(cl);
    printf("export of the imported database alone: %.1f s\n", exportAlone);
    std::atomic<u64> key {1000};
    auto writeOne = [&](int, u64) {
        return c.write(w, "cfg_param", std::to_string(key.fetch_add(1)), std::string(100, 'v'));
    };
    LoadResult alone = clusterbench::runLoad(1, seconds, writeOne);
    printf("one writer alone:          %s\n", clusterbench::describe(alone).c_str());
    std::atomic<bool> exporting {true};
    double exportLoaded = 0;
    std::thread ex([&] {
        exportLoaded = exportBig(cl);
        exporting = false;
    });
    LoadResult during = clusterbench::runLoad(1, std::min(seconds, exportAlone), writeOne);
    bool overlapped = exporting.load();
    ex.join();
    printf("one writer during export:  %s%s\n", clusterbench::describe(during).c_str(),
           overlapped ? "" : "  (the export ended before the writer)");
    printf("writer p99 during export / alone: %.2f (aim <= 2); export under the writer %.1f s\n",
           during.p99Us / alone.p99Us, exportLoaded);
    fflush(stdout);

    // The slave starting work (its copies get their snapshot decision from
    // the master), alone and during an export.
    const u16 slave = c.master() == 0 ? 1 : 0;
    // Every node but the master may report (the restarted one, and the
    // standby taken in as slave): the longest wait of any for a decision.
    double decisionWait = -1;
    auto restartTime = [&](bool withExport) {
        std::thread e;
        std::atomic<bool> exported {false};
        if (withExport) {
            e = std::thread([&] {
                (void)exportBig(cl);
                exported = true;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        const double since = monotonicNow();
        auto r0 = std::chrono::steady_clock::now();
        bool ok = c.restart(slave) && c.waitAllNormal(120);
        double t = secondsSince(r0);
        decisionWait = -1;
        for (u16 n = 0; n < 3; n++) {
            if (n != c.master()) {
                decisionWait = std::max(
                    decisionWait, longestDecisionWait(cl + "/node" + std::to_string(n) + "/node.log", since));
            }
        }
        if (withExport && exported.load()) {
            printf("  (the export ended before every node was normal again)\n");
        }
        if (e.joinable()) {
            e.join();
        }
        return ok ? t : -1.0;
    };
    double restartAlone = restartTime(false);
    double decisionAlone = decisionWait;
    double restartDuring = restartTime(true);
    double decisionDuring = decisionWait;
    printf("slave (node %u) restarted until every node is normal: alone %.1f s, during an export %.1f s\n", slave,
           restartAlone, restartDuring);
    printf("longest wait of a reporting node for its snapshot decision (from its logs): alone %.3f s, during an export "
           "%.3f s (aim <= 1 s)\n",
           decisionAlone, decisionDuring);
    c.stop();
    fs::remove_all(dir);
    return 0;
}
