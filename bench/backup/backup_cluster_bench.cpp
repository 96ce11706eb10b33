// One client's write loop on a 3-node cluster started by the launcher, run
// by hand as root (never by ctest): the writer's 99th percentile alone, while
// the configuration databases (a large one among them) are backed up again
// and again, and while they are restored again and again from that backup.
// The writer writes a disk database, which neither touches; the ratios to
// the writer alone are printed (aim: at most 2).
//
//   bench_backup_cluster [MiB] [seconds]      (defaults 64 and 10)
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "bench/cluster/load.h"
#include "bench/cluster/vorn_side.h"
#include "server/proto/vorn_msg_code.h"
#include "tools/vornc/vornc_client.h"
#include "tools/vornc/vornc_db.h"
#include "tools/vornc/vornc_result.h"

namespace fs = std::filesystem;
using clusterbench::LoadResult;
using clusterbench::VornCluster;

namespace {

constexpr u32 kTimeoutSec = 60;
void die(const std::string &what) { clusterbench::dieStopping(what); }

bool vorncOk(const std::string &dir, const std::string &args)
{
    return system(clusterbench::vorncOkLine(VORN_CLUSTER_BIN, VORNC_BIN, dir, args).c_str()) == 0;
}

// A disk database for the writer, made and opened through vornc: its id, or
// -1.
s32 createDiskDb(const std::string &dir, const std::string &name)
{
    if (!vorncOk(dir, "createdb " + name + " disk_database")) {
        return -1;
    }
    std::string out = dir + "/vornc.out";
    std::string cmd = std::string(VORN_CLUSTER_BIN) + " --dir " + dir + " exec 0 " + VORNC_BIN +
                      " --timeout 60 --node 0 open " + name + " > " + out + " 2>&1";
    if (system(cmd.c_str()) != 0) {
        return -1;
    }
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = text.find("dbid ");
    return at != std::string::npos ? atoi(text.c_str() + at + 5) : -1;
}

bool writeItem(u16 master, s32 dbId, u64 key)
{
    ARCHIVE_OBJ_S *a =
        vornc::buildSetRequest(dbId, {{VORN_OP_INSERT, "disk_item", "k" + std::to_string(key), "amount", "7"}});
    vornc::Reply reply;
    s32 ret = vornc::Client::callArchive(master, VORN_OP_SET, a, kTimeoutSec, &reply);
    freeArchiveObj(a);
    return ret == 0 && vornc::describeAnswer(reply) == "ok";
}

// The writer for seconds while work runs again and again on another thread
// (none when work is empty); the number of runs done and failed.
LoadResult writerDuring(double seconds, const std::function<bool()> &work, int *runs, int *failed,
                        const std::function<bool(int, u64)> &writeOne)
{
    std::atomic<bool> stop {false};
    std::thread t;
    if (work) {
        t = std::thread([&] {
            while (!stop.load()) {
                (work() ? *runs : *failed) += 1;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    LoadResult r = clusterbench::runLoad(1, seconds, writeOne);
    stop = true;
    if (t.joinable()) {
        t.join();
    }
    return r;
}

}  // namespace

int main(int argc, char **argv)
{
    u32 mib = argc > 1 ? (u32)atoi(argv[1]) : 64;
    double seconds = argc > 2 ? atof(argv[2]) : 10;
    VornCluster c;
    const std::string cl = clusterbench::startInTempDir(c, "vorn-backup-bench", VORN_CLUSTER_BIN, VORN_SERVER_BIN);
    const std::string dir = cl.substr(0, cl.rfind('/'));
    const u16 master = c.master();
    std::string err;
    s32 w = createDiskDb(cl, "w");
    s32 big = c.createDatabase("big", "cfg_param", &err);
    if (w < 0 || big < 0) {
        die("cannot create the databases: " + err);
    }
    // The configuration database, filled through the cluster: rows of 100
    // bytes, 500 a request.
    printf("filling a configuration database of %u MiB ...\n", mib);
    fflush(stdout);
    const u64 rows = (u64)mib * 1024 * 1024 / 160;
    for (u64 k = 0; k < rows; k += 500) {
        bool done = false;
        for (int i = 0; i < 120 && !(done = c.writeRows(big, "cfg_param", 1000000 + k, 500)); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        if (!done) {
            die("cannot fill the configuration database");
        }
    }
    auto t0 = std::chrono::steady_clock::now();
    if (!vorncOk(cl, "backupcfg")) {
        die("backup failed, see " + cl + "/vornc.out");
    }
    double backupSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t0 = std::chrono::steady_clock::now();
    if (!vorncOk(cl, "restorecfg")) {
        die("restore failed, see " + cl + "/vornc.out");
    }
    double restoreSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("configuration backup alone %.1f s, restore alone %.1f s\n", backupSec, restoreSec);

    std::atomic<u64> key {1};
    auto writeOne = [&](int, u64) { return writeItem(master, w, key.fetch_add(1)); };
    int runs = 0, failed = 0;
    LoadResult alone = writerDuring(seconds, nullptr, &runs, &failed, writeOne);
    printf("one writer alone:           %s\n", clusterbench::describe(alone).c_str());
    LoadResult backing = writerDuring(seconds, [&] { return vorncOk(cl, "backupcfg"); }, &runs, &failed, writeOne);
    printf("one writer during backups:  %s  (%d backups, %d failed)\n", clusterbench::describe(backing).c_str(), runs,
           failed);
    runs = failed = 0;
    LoadResult restoring = writerDuring(seconds, [&] { return vorncOk(cl, "restorecfg"); }, &runs, &failed, writeOne);
    printf("one writer during restores: %s  (%d restores, %d failed)\n", clusterbench::describe(restoring).c_str(),
           runs, failed);
    if (alone.p99Us > 0) {
        printf("writer p99 during backups / alone: %.2f, during restores / alone: %.2f (aim <= 2)\n",
               backing.p99Us / alone.p99Us, restoring.p99Us / alone.p99Us);
    }
    c.stop();
    fs::remove_all(dir);
    return 0;
}
