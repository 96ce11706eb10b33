// Our side of the comparison: a 3-node cluster started by the launcher, and
// clients of the client library speaking as clients of node 0 (the Unix
// sockets of the cluster directory are reachable from the host).
#ifndef VORN_BENCH_CLUSTER_VORN_SIDE_H
#define VORN_BENCH_CLUSTER_VORN_SIDE_H

#include <chrono>
#include <string>
#include <vector>

#include "platform/types.h"

namespace clusterbench {

class VornCluster {
public:
    ~VornCluster();
    // up 3 under dir; then the client library as a client of node 0, and the
    // master found. 0, or -1 with *err.
    // upArgs: more words for the launcher's up (for example --master 2);
    // clientNode: the node whose client this program speaks as.
    int start(const std::string &launcher, const std::string &server, const std::string &dir, std::string *err,
              int nodes = 3, const std::vector<std::string> &upArgs = {}, u16 clientNode = 0);
    void stop();
    u16 master() const { return master_; }
    // A disk database with one table: its id, or -1 with *err naming the
    // answer that refused it.
    s32 createDatabase(const std::string &name, const std::string &table, std::string *err);
    // One committed write of a 100-byte value; true when acknowledged.
    bool write(s32 dbId, const std::string &table, const std::string &key, const std::string &value);
    // One point read through a scan with a key condition.
    bool read(s32 dbId, const std::string &table, const std::string &keyColumn, const std::string &key);
    // One status query: the client path's floor (one round trip, no disk).
    bool status();

    // Faults, through the launcher: true when it did what was asked.
    bool kill(u16 node);
    bool restart(u16 node);
    // Any other command of the launcher (pause N, resume N, fault set RULE,
    // fault clear).
    bool launcher(const std::vector<std::string> &words);
    // Replaces the stand-in scripts of every node with those of dir (a
    // baseline kept aside); 0, or -1 with *err.
    int installScripts(const std::string &dir, std::string *err);
    // Milliseconds until a write of key to dbId is acknowledged by whichever
    // node serves as master (searched again after each failure), or -1 when
    // none is within limitSec.
    double msToFirstWrite(s32 dbId, const std::string &table, const std::string &key, double limitSec);
    // The share of one core each node used (its threads and the commands it
    // ran) over seconds of no client load; empty when the nodes' processes
    // cannot be read.
    std::vector<double> idleCpuPercent(double seconds);
    // The process id of each node as the launcher's status shows it, -1 for
    // a node it does not show running.
    std::vector<long> nodePids();
    // Waits until the launcher's status shows every node running and normal
    // with a live heartbeat; false after limitSec.
    bool waitAllNormal(double limitSec);
    // What the launcher's status prints: a line per node, then the monitor's.
    std::string statusText();
    // One database as the launcher's status shows it on one node: its
    // snapshot version and its lag behind the master; false when the node's
    // line does not name it.
    bool dbVersion(u16 node, const std::string &db, u64 *version, u64 *lag);
    // One database as the node itself reports it in its status answer (one
    // round trip, no launcher between): its applied version; false when the
    // node does not answer or does not list it.
    bool reportedVersion(u16 node, const std::string &db, u64 *version);
    // One write request of rows key..key+rows-1 (100-byte values); true when
    // acknowledged.
    bool writeRows(s32 dbId, const std::string &table, u64 key, int rows);
    const std::string &dir() const { return dir_; }

private:
    std::string launcher_;
    std::string dir_;
    bool up_ = false;
    int nodes_ = 3;
    u16 master_ = 0;
};

// Milliseconds since start on the monotonic clock.
double msSince(std::chrono::steady_clock::time_point start);

// count disk databases prefix0.. of one table, cfg_param, each with one
// committed 100-byte row (keys from *key on), created on c's master: their
// names and ids; "" or what failed.
std::string serveDatabases(VornCluster &c, const std::string &prefix, int count, u64 *key,
                           std::vector<std::string> *names, std::vector<s32> *ids);

// A write acknowledged on each of ids in turn (table cfg_param, new keys from
// *key on): the milliseconds from start until the last, or -1 when one was
// not acknowledged within limitSec of start.
double msToWriteOnEach(VornCluster &c, const std::vector<s32> &ids, std::chrono::steady_clock::time_point start,
                       double limitSec, u64 *key);

// One point read on node: the row of table whose keyColumn equals key,
// its text in rows; false when the read failed.
bool scanKey(u16 node, s32 dbId, const std::string &table, const std::string &keyColumn, const std::string &key,
             std::string *rows);

// For a benchmark's main: a cluster started by launcher with server under a
// fresh directory /tmp/<prefix>-XXXXXX; that cluster's directory. On failure
// the program ends through dieStopping.
std::string startInTempDir(VornCluster &c, const std::string &prefix, const std::string &launcher,
                           const std::string &server);
// Prints what and ends the program, stopping first the cluster the last
// startInTempDir started.
[[noreturn]] void dieStopping(const std::string &what);
// The shell line (the benchmark's own fixed words only, nothing from
// outside) that runs vornc inside node 0 of the cluster under dir, its output
// kept in dir/vornc.out, and succeeds when vornc answers "ok".
std::string vorncOkLine(const std::string &launcher, const std::string &vornc, const std::string &dir,
                        const std::string &args);

}  // namespace clusterbench

#endif
