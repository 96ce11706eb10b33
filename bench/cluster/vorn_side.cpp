/*
 * Drives a cluster from outside in two ways: the launcher program, run as a child process, brings
 * nodes up and down and prints their status, while the client library sends database requests to
 * the nodes. start() must succeed first, since it records the directory, the node count and the
 * master that later calls rely on. Writes go to that remembered master, which msToFirstWrite()
 * looks up anew after a failover. Questions about health, PIDs and copies are mostly answered by
 * searching the launcher's status text. The free functions build on this to fill databases, time
 * writes and end a program without leaving its cluster running.
 */
#include "bench/cluster/vorn_side.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "server/proto/arch_db_desc.h"
#include "server/proto/vorn_msg_code.h"
#include "tools/vornc/vornc_client.h"
#include "tools/vornc/vornc_db.h"
#include "tools/vornc/vornc_master.h"
#include "tools/vornc/vornc_versions.h"

namespace clusterbench {
namespace {

// Runs args; its standard output goes to *out, or nowhere when out is null.
// The exit status, or -1 when it did not run to an end.
int runChild(const std::vector<std::string> &args, std::string *out)
{
    // The argument array is built before the fork, because allocating memory in the child could
    // block on a lock another thread held. Its pointers borrow from args, which outlives the call.
    std::vector<char *> argv;
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    int fds[2] = {-1, -1};
    // Close-on-exec drops both original descriptors at execv, while the copy dup2 makes on
    // standard output stays open. It also keeps a program started by another thread from holding
    // the pipe's write end.
    if (out != nullptr ? pipe2(fds, O_CLOEXEC) != 0 : (fds[1] = open("/dev/null", O_WRONLY | O_CLOEXEC)) < 0) {
        return -1;
    }
    // Only async-signal-safe calls in the child: the client library's
    // threads may hold locks at the fork.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        // 127 is the shell's status for a command that cannot be run. _exit leaves the parent's
        // copied output buffers and exit handlers alone.
        _exit(127);
    }
    // The parent must give up its own write end, or the read below would never see the end of the
    // output.
    close(fds[1]);
    if (fds[0] >= 0) {
        char buf[4096];
        ssize_t n;
        // The pipe is drained before waitpid: a child with more output than the pipe holds would
        // otherwise block while the parent waits for it.
        while (pid > 0 && (n = read(fds[0], buf, sizeof(buf))) > 0) {
            out->append(buf, (size_t)n);
        }
        close(fds[0]);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0) {
        return -1;
    }
    // A child ended by a signal has no exit status and counts as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int runQuiet(const std::vector<std::string> &args) { return runChild(args, nullptr); }

// The exit status is dropped, so a failed command shows up as empty or partial text in which
// callers do not find what they look for.
std::string runCapture(const std::vector<std::string> &args)
{
    std::string out;
    (void)runChild(args, &out);
    return out;
}

constexpr u32 kTimeoutSec = 10;

}  // namespace

// Callers that leave a round early rely on this to take the cluster down.
VornCluster::~VornCluster() { stop(); }

int VornCluster::start(const std::string &launcher, const std::string &server, const std::string &dir,
                       std::string *err, int nodes, const std::vector<std::string> &upArgs, u16 clientNode)
{
    launcher_ = launcher;
    dir_ = dir;
    nodes_ = nodes;
    std::vector<std::string> up = {launcher, "--dir", dir, "up", std::to_string(nodes), "--timeout", "120"};
    up.insert(up.end(), upArgs.begin(), upArgs.end());
    up.insert(up.end(), {"--program", server});
    if (runQuiet(up) != 0) {
        *err = "the cluster did not come up (see " + dir + "/launcher.log)";
        return -1;
    }
    // Set before the client starts, so that a failure from here on still lets stop() take the
    // nodes down.
    up_ = true;
    // The variable belongs to the whole process; a later start() replaces it with the path of its
    // own cluster.
    setenv("VORN_NODE_CONF", (dir + "/node" + std::to_string(clientNode) + "/vorn-node.conf").c_str(), 1);
    if (vornc::Client::start(-1, err) != 0) {
        return -1;
    }
    // The launcher returns once the monitor counts a master as serving; its
    // answers may lag a moment behind.
    vornc::MasterSearch search;
    // Up to 30 searches with a second between them; search keeps the result of the last one for
    // the check below.
    for (int i = 0; i < 30 && vornc::findMaster(kTimeoutSec, &search) != 0; i++) {
        sleep(1);
    }
    if (search.master < 0) {
        *err = vornc::describeSearch(search);
        return -1;
    }
    master_ = (u16)search.master;
    return 0;
}

// May be called repeatedly: up_ makes every call after the first do nothing. The client is stopped
// while the nodes are still there.
void VornCluster::stop()
{
    if (up_) {
        vornc::Client::stop();
        (void)runQuiet({launcher_, "--dir", dir_, "down"});
        up_ = false;
    }
}

// Three requests in a row to the master: create the database, open it to learn its id, then create
// the table. The first failure ends the sequence with -1 and *err set, and what was created before
// it is not removed.
s32 VornCluster::createDatabase(const std::string &name, const std::string &table, std::string *err)
{
    vornc::Reply reply;
    ARCHIVE_OBJ_S *create = createDbDesArch(name.c_str(), "cfg_database", 0, nullptr, 0, nullptr, 0);
    s32 ret = vornc::Client::callArchive(master_, VORN_OP_CREATE_DB, create, kTimeoutSec, &reply);
    freeArchiveObj(create);
    // ret tells only whether an answer came; whether the server accepted the request is in the
    // answer itself.
    if (ret != 0 || vornc::describeAnswer(reply) != "ok") {
        *err = "createdb " + name + ": " + (ret != 0 ? std::string("no answer") : vornc::describeAnswer(reply));
        return -1;
    }
    ARCHIVE_OBJ_S *open = openDbDesArch(name.c_str());
    ret = vornc::Client::callArchive(master_, VORN_OP_OPEN_DB, open, kTimeoutSec, &reply);
    freeArchiveObj(open);
    s32 dbId = -1;
    ARCHIVE_OBJ_S *a = ret == 0 ? deserArchiveObj(reply.payload.data(), (u32)reply.payload.size()) : nullptr;
    u64 opcode = 0;
    // The id is read only after the opcode, and only from an answer to the open request, so an
    // error reply is not mistaken for an id.
    if (a == nullptr || IArchiveStartObjOper(a, &opcode) != 0 || opcode != VORN_OP_OPEN_DB ||
        IArchiveDBIdDes(a, &dbId) != 0) {
        dbId = -1;
    }
    freeArchiveObj(a);
    if (dbId < 0) {
        *err = "open " + name + ": " + (ret != 0 ? std::string("no answer") : vornc::describeAnswer(reply));
        return -1;
    }
    ARCHIVE_OBJ_S *t = vornc::buildSetRequest(dbId, {{VORN_OP_CREATE_TABLE, table, "", "", ""}});
    ret = vornc::Client::callArchive(master_, VORN_OP_SET, t, kTimeoutSec, &reply);
    freeArchiveObj(t);
    // A table the database type describes is there already (key exists).
    bool there = ret == 0 && vornc::describeAnswer(reply).find("VORN_ERR_KEY_EXIST") != std::string::npos;
    if (!there && (ret != 0 || vornc::describeAnswer(reply) != "ok")) {
        *err = "createtable " + table + ": " + (ret != 0 ? std::string("no answer") : vornc::describeAnswer(reply));
        return -1;
    }
    return dbId;
}

// True only for a plain "ok". Unlike msToFirstWrite(), an existing key counts as a failure here,
// so callers need a new key for each write.
bool VornCluster::write(s32 dbId, const std::string &table, const std::string &key, const std::string &value)
{
    ARCHIVE_OBJ_S *a = vornc::buildSetRequest(dbId, {{VORN_OP_INSERT, table, key, "value", value}});
    vornc::Reply reply;
    s32 ret = vornc::Client::callArchive(master_, VORN_OP_SET, a, kTimeoutSec, &reply);
    freeArchiveObj(a);
    return ret == 0 && vornc::describeAnswer(reply) == "ok";
}

double msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Stops at the first failure and returns its text, or "" when all is well. Both lists are appended
// to in step, so names and ids match by index; a database that could not be created leaves an id
// of -1.
std::string serveDatabases(VornCluster &c, const std::string &prefix, int count, u64 *key,
                           std::vector<std::string> *names, std::vector<s32> *ids)
{
    const std::string value(100, 'v');
    std::string err;
    for (int d = 0; d < count && err.empty(); d++) {
        names->push_back(prefix + std::to_string(d));
        s32 id = c.createDatabase(names->back(), "cfg_param", &err);
        if (id >= 0 && !c.write(id, "cfg_param", std::to_string((*key)++), value)) {
            err = "the first write to " + names->back() + " was not acknowledged";
        }
        ids->push_back(id);
    }
    return err;
}

// Goes through the databases one after another against a single limit counted from start. With a
// limit of 300 s and 120 s gone, the next database has 180 s left. The result is the time from
// start to the last acknowledgement, not the sum of the writes alone.
double msToWriteOnEach(VornCluster &c, const std::vector<s32> &ids, std::chrono::steady_clock::time_point start,
                       double limitSec, u64 *key)
{
    for (s32 id : ids) {
        double left = limitSec - msSince(start) / 1000;
        if (left <= 0 || c.msToFirstWrite(id, "cfg_param", std::to_string((*key)++), left) < 0) {
            return -1;
        }
    }
    return msSince(start);
}

// The caller picks the node, so a copy on a node other than the master can be asked for too. At
// most one row is requested, and an error reply counts as a failure even though an answer came.
bool scanKey(u16 node, s32 dbId, const std::string &table, const std::string &keyColumn, const std::string &key,
             std::string *rows)
{
    vornc::ScanRequest scan;
    scan.dbId = dbId;
    scan.table = table;
    scan.conditions.push_back({keyColumn, 2, key});
    scan.limit = 1;
    ARCHIVE_OBJ_S *a = vornc::buildScanRequest(scan);
    vornc::Reply reply;
    s32 ret = vornc::Client::callArchive(node, VORN_OP_SCAN, a, kTimeoutSec, &reply);
    freeArchiveObj(a);
    return ret == 0 && reply.opcode != VORN_OP_ERROR && vornc::formatScanResult(reply, rows) == 0;
}

// The row text is dropped; the caller learns only whether the scan succeeded.
bool VornCluster::read(s32 dbId, const std::string &table, const std::string &keyColumn, const std::string &key)
{
    std::string rows;
    return scanKey(master_, dbId, table, keyColumn, key, &rows);
}

bool VornCluster::status()
{
    u16 state = 0;
    return vornc::Client::queryStatus(master_, kTimeoutSec, &state) == 0 && state == 3;
}

// The remembered master stays as it was, even when it is the node killed; msToFirstWrite() finds
// the new one.
bool VornCluster::kill(u16 node) { return launcher({"kill", std::to_string(node)}); }

// True means that the launcher's command succeeded, not that the node has rejoined;
// waitAllNormal() waits for that.
bool VornCluster::restart(u16 node) { return launcher({"restart", std::to_string(node)}); }

bool VornCluster::launcher(const std::vector<std::string> &words)
{
    std::vector<std::string> args = {launcher_, "--dir", dir_};
    args.insert(args.end(), words.begin(), words.end());
    return runQuiet(args) == 0;
}

// Needs a started cluster, whose directory and node count it uses. Files of the same name are
// replaced and others stay. A failure stops the copying, so nodes before it already have the new
// scripts.
int VornCluster::installScripts(const std::string &dir, std::string *err)
{
    namespace fs = std::filesystem;
    for (int n = 0; n < nodes_; n++) {
        std::error_code ec;
        fs::copy(dir, dir_ + "/node" + std::to_string(n) + "/ORX/script",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
        if (ec) {
            *err = "cannot install the scripts of " + dir + ": " + ec.message();
            return -1;
        }
    }
    return 0;
}

// Repeats a master search and an insert until one is acknowledged, and returns the milliseconds
// since the call, or -1 at the limit. The limit is checked between attempts, so a last attempt may
// end a little past it.
double VornCluster::msToFirstWrite(s32 dbId, const std::string &table, const std::string &key, double limitSec)
{
    auto start = std::chrono::steady_clock::now();
    while (msSince(start) < limitSec * 1000) {
        vornc::MasterSearch search;
        if (vornc::findMaster(1, &search) != 0 || search.master < 0) {
            continue;
        }
        // Remembered for later calls too, so after a failover write() and read() go to the node
        // that answered here.
        master_ = (u16)search.master;
        ARCHIVE_OBJ_S *a = vornc::buildSetRequest(dbId, {{VORN_OP_INSERT, table, key, "value", "failover"}});
        vornc::Reply reply;
        // The short timeout keeps a request to a node that has just died from using up much of the
        // limit before the next search.
        s32 ret = vornc::Client::callArchive(master_, VORN_OP_SET, a, 1, &reply);
        freeArchiveObj(a);
        std::string answer = ret == 0 ? vornc::describeAnswer(reply) : "";
        // A write repeated after a lost answer may find its key already there:
        // acknowledged all the same.
        if (answer == "ok" || answer.find("VORN_ERR_KEY_EXIST") != std::string::npos) {
            return msSince(start);
        }
        usleep(20 * 1000);
    }
    return -1;
}

namespace {

// user + system time of the process and of the children it waited for, in
// clock ticks; -1 when it cannot be read.
long long cpuTicks(long pid)
{
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (f == nullptr) {
        return -1;
    }
    char buf[2048];
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = 0;
    // Fields after the command name, which ends at the last ')'.
    char *p = strrchr(buf, ')');
    long long utime = 0, stime = 0, cutime = 0, cstime = 0;
    // p + 2 skips the bracket and the space after it, landing on the state field. Suppressed
    // fields are not counted by sscanf, so a full match returns 4.
    if (p == nullptr || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld %lld %lld", &utime,
                               &stime, &cutime, &cstime) != 4) {
        return -1;
    }
    return utime + stime + cutime + cstime;
}

}  // namespace

// One entry per node with the node number as index; a node that is not shown as running gets -1,
// so positions never shift.
std::vector<long> VornCluster::nodePids()
{
    std::string out = runCapture({launcher_, "--dir", dir_, "status"});
    std::vector<long> pids;
    for (int n = 0; n < nodes_; n++) {
        std::string head = "node " + std::to_string(n) + " running ";
        size_t at = out.find(head);
        pids.push_back(at == std::string::npos ? -1 : atol(out.c_str() + at + head.size()));
    }
    return pids;
}

// Percent of one core for each node: 40 ticks over 8 s at 100 ticks per second is 5. The caller
// must keep the cluster idle meanwhile. If any node cannot be read before or after the pause, the
// whole result is empty.
std::vector<double> VornCluster::idleCpuPercent(double seconds)
{
    std::vector<long> pids = nodePids();
    std::vector<long long> before;
    for (long pid : pids) {
        before.push_back(cpuTicks(pid));
    }
    usleep((useconds_t)(seconds * 1e6));
    std::vector<double> shares;
    for (size_t i = 0; i < pids.size(); i++) {
        long long after = cpuTicks(pids[i]);
        if (before[i] < 0 || after < 0) {
            return {};
        }
        shares.push_back(100.0 * (double)(after - before[i]) / (double)sysconf(_SC_CLK_TCK) / seconds);
    }
    return shares;
}

// Polls the launcher's status every 200 ms until all nodes look healthy in one and the same
// output; counts from different polls are never added up.
bool VornCluster::waitAllNormal(double limitSec)
{
    auto start = std::chrono::steady_clock::now();
    while (msSince(start) < limitSec * 1000) {
        std::string out = runCapture({launcher_, "--dir", dir_, "status"});
        int normal = 0;
        // One line per node: "node N running PID role=... state=normal ... monitor=alive".
        size_t begin = 0;
        while (begin < out.size()) {
            size_t end = out.find('\n', begin);
            std::string line = out.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
            // A node that is down has no " running " in its line and is left out of the count.
            if (line.rfind("node ", 0) == 0 && line.find(" running ") != std::string::npos &&
                line.find("state=normal") != std::string::npos && line.find("monitor=alive") != std::string::npos) {
                normal++;
            }
            if (end == std::string::npos) {
                break;
            }
            begin = end + 1;
        }
        // The monitor counts every node in: a node back from a restart may
        // show its old state and a live heartbeat before it has rejoined.
        std::string map = "nodemap=0x" + std::to_string((1 << nodes_) - 1);
        if (normal == nodes_ && out.find("monitor running") != std::string::npos &&
            out.find(map) != std::string::npos) {
            return true;
        }
        usleep(200 * 1000);
    }
    return false;
}

std::string VornCluster::statusText() { return runCapture({launcher_, "--dir", dir_, "status"}); }

bool VornCluster::dbVersion(u16 node, const std::string &db, u64 *version, u64 *lag)
{
    std::string out = statusText();
    std::string head = "node " + std::to_string(node) + " ";
    size_t at = out.find(head);
    if (at == std::string::npos) {
        return false;
    }
    std::string line = out.substr(at, out.find('\n', at) - at);
    // "databases=a.db:v12:lag0,b:v3:lag1" (names separated by commas).
    size_t d = line.find(db + ":v");
    if (d == std::string::npos || (d > 0 && line[d - 1] != '=' && line[d - 1] != ',')) {
        return false;
    }
    unsigned long long v = 0, l = 0;
    // Both numbers must be there: "a.db:v12:lag0" gives 12 and 0. On a failure the caller's
    // variables are left untouched.
    if (sscanf(line.c_str() + d + db.size(), ":v%llu:lag%llu", &v, &l) != 2) {
        return false;
    }
    *version = v;
    *lag = l;
    return true;
}

// Asks the node itself rather than the launcher, so the answer is the node's own view. False
// covers both no usable answer and a database the node does not list.
bool VornCluster::reportedVersion(u16 node, const std::string &db, u64 *version)
{
    vornc::Reply reply;
    vornc::NodeVersions v;
    if (vornc::Client::callQuery(node, VORN_OP_QUERY_STATUS, 1, &reply) != 0 ||
        vornc::decodeNodeVersions(reply, &v) != 0) {
        return false;
    }
    for (const vornc::DbVersion &d : v.databases) {
        if (d.name == db) {
            *version = d.version;
            return true;
        }
    }
    return false;
}

// All rows travel in one request and share one answer. A key of 1000 with 3 rows uses 1000, 1001
// and 1002, so the caller must move its key on by rows before the next call.
bool VornCluster::writeRows(s32 dbId, const std::string &table, u64 key, int rows)
{
    std::vector<vornc::SetOperation> ops;
    for (int i = 0; i < rows; i++) {
        vornc::SetOperation op;
        op.opcode = VORN_OP_INSERT;
        op.table = table;
        op.key = std::to_string(key + i);
        op.column = "value";
        op.value = std::string(100, 'v');
        ops.push_back(op);
    }
    ARCHIVE_OBJ_S *a = vornc::buildSetRequest(dbId, ops);
    vornc::Reply reply;
    s32 ret = vornc::Client::callArchive(master_, VORN_OP_SET, a, kTimeoutSec, &reply);
    freeArchiveObj(a);
    return ret == 0 && vornc::describeAnswer(reply) == "ok";
}

namespace {
// Borrowed, not owned: the cluster given to startInTempDir() must still exist whenever
// dieStopping() is called. It holds one cluster, the latest.
VornCluster *s_started = nullptr;
}  // namespace

std::string startInTempDir(VornCluster &c, const std::string &prefix, const std::string &launcher,
                           const std::string &server)
{
    std::string templ = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        dieStopping("no directory");
    }
    std::string dir = std::string(buf.data()) + "/cluster";
    // Recorded before the start, so that dieStopping() can also take down a cluster that failed
    // halfway.
    s_started = &c;
    std::string err;
    if (c.start(launcher, server, dir, &err) != 0) {
        dieStopping(err);
    }
    return dir;
}

// exit() does not run the destructors of local objects, so a cluster on the caller's stack has to
// be stopped here explicitly.
void dieStopping(const std::string &what)
{
    fprintf(stderr, "%s\n", what.c_str());
    if (s_started != nullptr) {
        s_started->stop();
    }
    exit(1);
}

// Builds a shell line that succeeds only if the command exits with 0 and some line of its output
// begins with "ok". The words go in unquoted, so the shell splits args into separate arguments.
// Each run overwrites the same output file, so two such lines for one directory must not run at
// once.
std::string vorncOkLine(const std::string &launcher, const std::string &vornc, const std::string &dir,
                        const std::string &args)
{
    std::string out = dir + "/vornc.out";
    return launcher + " --dir " + dir + " exec 0 " + vornc + " --timeout 3600 --node 0 " + args + " > " + out +
           " 2>&1 && grep -q '^ok' " + out;
}

}  // namespace clusterbench
