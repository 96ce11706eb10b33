// Reads, writes, publications and the schema upgrade of virtual databases
// against the same on real databases, on one local 3-node cluster and in one
// run:
//  - writes and point reads: a virtual database of the type against a real
//    database of the same type and table, one client, turn about (p50, p99);
//  - publication: a write acknowledged and its line printed by a subscriber
//    (vornc subscribe) of the virtual table against one of the real table,
//    turn about (p50, p99);
//  - schema upgrade: the type filled to its limit of 256 virtual databases,
//    the real databases' copies set back to an older schema version, every
//    node restarted with a 10-line upgrade file: the master's recover step
//    "check vir db schema upgrade" (all real databases and their members'
//    mapped tables, threads in parallel) against 10 s.
//
//   bench_virtual_ops [ROUNDS]     (as root; default 300 rounds of each)
#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <stdio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/cluster/vorn_side.h"
#include "bench/virtual/vir_bench_client.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/vorn_msg_code.h"
#include "tools/vornc/vornc_client.h"
#include "tools/vornc/vornc_db.h"

using namespace clusterbench;
using namespace virbench;

namespace {

constexpr const char *kType = "vir_real_database";
constexpr const char *kTable = "vir_item";
constexpr int kTypeLimit = 256;
constexpr int kRealDbs = 5;
constexpr int kParallelCreates = 8;

// A database of the type, real or virtual (either made with the type's
// tables): its id, or 0.
s32 createOfType(u16 master, const std::string &name, bool isVirtual)
{
    if (!answeredOk(master, VORN_OP_CREATE_DB,
                    createDbDesArch(name.c_str(), kType, 0, nullptr, 0, nullptr, isVirtual ? 1 : 0))) {
        return 0;
    }
    return openId(master, name);
}

bool writeKey(u16 master, s32 dbId, const std::string &key)
{
    return answeredOk(master, VORN_OP_SET,
                      vornc::buildSetRequest(dbId, {{VORN_OP_INSERT, kTable, key, "vir_value", std::string(100, 'v')}}));
}

bool readKey(u16 master, s32 dbId, const std::string &key)
{
    std::string rows;
    return scanKey(master, dbId, kTable, "vir_key", key, &rows) && rows.find(key) != std::string::npos;
}

// A program started with its standard output (and error) on a pipe.
struct Child {
    pid_t pid = -1;
    int fd = -1;
    std::string buffered;

    bool start(const std::vector<std::string> &argv)
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) {
            return false;
        }
        std::vector<char *> args;
        for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(p[1], STDOUT_FILENO);
            dup2(p[1], STDERR_FILENO);
            execv(args[0], args.data());
            _exit(127);
        }
        close(p[1]);
        fd = p[0];
        return pid > 0;
    }
    // Reads until text has been printed (what came before it is dropped);
    // false after timeoutMs.
    bool waitFor(const std::string &text, int timeoutMs)
    {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t at = buffered.find(text);
            if (at != std::string::npos) {
                buffered.erase(0, at + text.size());
                return true;
            }
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd pfd {fd, POLLIN, 0};
            if (left <= 0 || poll(&pfd, 1, left) <= 0) {
                return false;
            }
            char buf[4096];
            ssize_t n = ::read(fd, buf, sizeof(buf));
            if (n <= 0) {
                return false;
            }
            buffered.append(buf, (size_t)n);
        }
    }
    ~Child()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (fd >= 0) {
            close(fd);
        }
    }
};

std::string capture(const std::vector<std::string> &argv)
{
    Child c;
    if (!c.start(argv)) {
        return "";
    }
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(c.fd, buf, sizeof(buf))) > 0;) {
        out.append(buf, (size_t)n);
    }
    waitpid(c.pid, nullptr, 0);
    c.pid = -1;
    return out;
}

// The newest copy of a database on a node of the cluster under dir.
std::string copyOf(const std::string &dir, int node, const std::string &name)
{
    for (int seq = 9; seq >= 0; seq--) {
        std::string f = dir + "/node" + std::to_string(node) + "/ORX/vorn/store/" + name + "_" + std::to_string(seq) +
                        "/" + name;
        if (access(f.c_str(), F_OK) == 0) {
            return f;
        }
    }
    return "";
}

bool setBackVersion(const std::string &file)
{
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
              sqlite3_exec(db, "UPDATE db_snapshot_version_tbl SET schema_version = 20170900;", nullptr, nullptr,
                           nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// The number after "key" in the last line of log holding it; -1 when none.
double lastNumberAfter(const std::string &log, const std::string &key)
{
    size_t at = log.rfind(key);
    return at == std::string::npos ? -1 : atof(log.c_str() + at + key.size());
}

void printPair(const char *what, const std::vector<double> &virt, const std::vector<double> &real, const char *aim)
{
    printf("%-12s virtual %zu: p50 %.0f us p99 %.0f us | real %zu: p50 %.0f us p99 %.0f us | ratio p50 %.2fx p99 "
           "%.2fx (aim <= %s)\n",
           what, virt.size(), percentile(virt, 50), percentile(virt, 99), real.size(), percentile(real, 50), percentile(real, 99),
           percentile(real, 50) > 0 ? percentile(virt, 50) / percentile(real, 50) : 0, percentile(real, 99) > 0 ? percentile(virt, 99) / percentile(real, 99) : 0,
           aim);
}

}  // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 300;
    VornCluster cluster;
    const std::string dir = startInTempDir(cluster, "vorn_bench_virops", VORN_CLUSTER_BIN, VORN_SERVER_BIN);
    u16 master = cluster.master();
    // The real databases are made by the start of work after the master
    // serves.
    for (int i = 0; i < 120 && openId(master, "realdb_vir_real_database_4") <= 0; i++) {
        usleep(500000);
    }
    s32 real = createOfType(master, "vbreal", false);
    s32 virt = createOfType(master, "vbvirt", true);
    if (real <= 0 || virt >= 0 || !writeKey(master, real, "first") || !writeKey(master, virt, "first")) {
        dieStopping("bench_virtual_ops: the real (" + std::to_string(real) + ") or the virtual (" +
                    std::to_string(virt) + ") database was not made or not written");
    }

    // Writes, then reads of what was written, turn about.
    std::vector<double> wv, wr, rv, rr;
    for (int i = 0; i < rounds; i++) {
        for (bool v : {i % 2 == 0, i % 2 != 0}) {
            auto t0 = Clock::now();
            if (writeKey(master, v ? virt : real, "w" + std::to_string(i))) {
                (v ? wv : wr).push_back(usSince(t0));
            }
        }
    }
    for (int i = 0; i < rounds; i++) {
        for (bool v : {i % 2 == 0, i % 2 != 0}) {
            auto t0 = Clock::now();
            if (readKey(master, v ? virt : real, "w" + std::to_string(i))) {
                (v ? rv : rr).push_back(usSince(t0));
            }
        }
    }

    // Publication: a subscriber of each table, by the database's name.
    Child subV, subR;
    if (!subV.start({VORNC_BIN, "--cluster", dir, "subscribe", "vbvirt", kTable, "--seconds", "1800"}) ||
        !subR.start({VORNC_BIN, "--cluster", dir, "subscribe", "vbreal", kTable, "--seconds", "1800"}) ||
        !subV.waitFor("subscribed", 30000) || !subR.waitFor("subscribed", 30000)) {
        dieStopping("bench_virtual_ops: the subscribers did not subscribe");
    }
    std::vector<double> pv, pr;
    int lost = 0;
    for (int i = 0; i < rounds; i++) {
        for (bool v : {i % 2 == 0, i % 2 != 0}) {
            const std::string key = "p" + std::to_string(i);
            auto t0 = Clock::now();
            if (writeKey(master, v ? virt : real, key) && (v ? subV : subR).waitFor(" " + key + " ", 10000)) {
                (v ? pv : pr).push_back(usSince(t0));
            } else {
                lost++;
            }
        }
    }

    // The type filled to its limit, eight creates at a time.
    std::atomic<int> next {1};
    std::atomic<int> made {1};
    std::vector<std::thread> creators;
    for (int t = 0; t < kParallelCreates; t++) {
        creators.emplace_back([&] {
            for (int i; (i = next.fetch_add(1)) < kTypeLimit;) {
                if (answeredOk(master, VORN_OP_CREATE_DB,
                               createDbDesArch(("vf" + std::to_string(i)).c_str(), kType, 0, nullptr, 0, nullptr, 1))) {
                    made.fetch_add(1);
                }
            }
        });
    }
    for (std::thread &t : creators) {
        t.join();
    }

    // Ten lines for the type, every one naming the table: each runs on the
    // real database and on every member's mapped table.
    {
        std::ofstream up(dir + "/vorn_upgrade.sql");
        for (int c = 0; c < 10; c++) {
            up << "20170937::" << kType << "::ALTER TABLE vir_item ADD COLUMN up" << c << " INTEGER::vir_item\n";
        }
    }
    // Only what node 0 logs after this restart counts: its first start of
    // work ran the step too, with no virtual database yet.
    const size_t logBefore = capture({VORN_CLUSTER_BIN, "--dir", dir, "logs", "0"}).size();
    for (const char *n : {"0", "1", "2"}) {
        capture({VORN_CLUSTER_BIN, "--dir", dir, "kill", n});
    }
    int setBack = 0;
    for (int node : {0, 1}) {
        for (int r = 0; r < kRealDbs; r++) {
            std::string f = copyOf(dir, node, "realdb_vir_real_database_" + std::to_string(r));
            setBack += !f.empty() && setBackVersion(f) ? 1 : 0;
        }
    }
    for (const char *n : {"0", "1", "2"}) {
        capture({VORN_CLUSTER_BIN, "--dir", dir, "restart", n});
    }
    const std::string stepKey = "(check vir db schema upgrade) is success, cost time(";
    std::string log;
    for (int i = 0; i < 240 && log.find(stepKey) == std::string::npos; i++) {
        usleep(500000);
        log = capture({VORN_CLUSTER_BIN, "--dir", dir, "logs", "0"});
        log = log.size() > logBefore ? log.substr(logBefore) : std::string();
    }
    double stepMs = lastNumberAfter(log, stepKey);
    int mapped = 0;
    for (size_t at = 0; (at = log.find("VORN_VIR:upgrade virdbid:", at)) != std::string::npos; at++) {
        mapped++;
    }

    printPair("writes", wv, wr, "1.3x");
    printPair("reads", rv, rr, "1.3x");
    printPair("publication", pv, pr, "1.2x");
    printf("publication: %d writes or lines missing\n", lost);
    printf("schema upgrade: %d virtual databases, %d real copies set back, %d mapped statements logged on node 0, "
           "step %.0f ms (aim <= 10000 ms)\n",
           made.load(), setBack, mapped, stepMs);
    cluster.stop();
    return 0;
}
