// Helpers of the multi-process cluster tests: running the launcher and
// programs inside nodes, and reading their summary lines.
#ifndef VORN_TESTS_CLUSTER_CLUSTER_HARNESS_H
#define VORN_TESTS_CLUSTER_CLUSTER_HARNESS_H

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "outside/nodefabric/archive.h"

namespace clustertest {

struct RunResult {
    int status = -1; // exit status, -1 when the command did not run
    std::string out; // standard output
};

// Runs argv (no shell) and collects its standard output.
RunResult run(const std::vector<std::string> &argv);

// A command started in the background whose output is read line by line.
class Background {
public:
    explicit Background(const std::vector<std::string> &argv);
    ~Background();
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;

    // The next output line, or "" at the end or after timeoutMs.
    std::string readLine(int timeoutMs);
    // Waits for the end; returns the exit status and the remaining output.
    RunResult finish();

private:
    int pid_ = -1;
    int fd_ = -1;
    std::string buffered_;
};

// "key v key v ..." after the first word of the first line starting with
// prefix: {"sent": "5", ...}. Empty when no line starts with prefix.
std::map<std::string, std::string> fields(const std::string &out, const std::string &prefix);

// The "key=value" words of the launcher's status line of one node
// ("node N ..."); empty when there is no such line.
std::map<std::string, std::string> nodeStatusFields(const std::string &out, int node);

// The node other than skip that the launcher's status shows serving as
// master (role master, state normal, its monitor alive), or -1.
int servingMasterBesides(const std::string &status, int skip);

// Why the cluster tests cannot run here, or "" when they can.
std::string clusterUnavailable();

std::string readFile(const std::string &path);

// Prints the launcher's log, the monitor's log and the tail of every node's
// log and output in cluster directory dir: a failed test's directory goes
// with it, so its reader finds here why the cluster did what it did.
void printClusterLogs(const std::string &dir);
// Marks cluster directory dir as this process's: once the process is gone
// (a test ended by a time-out or a crash before its clean-up), the test
// script's sweep takes the cluster down and removes the directory.
void claimClusterDir(const std::string &dir);
// While watched, a failure of the running test prints the launcher's and the
// monitor's status and the logs of cluster directory dir, once per step that
// fails (a LauncherDir is watched from its making to its end).
void watchClusterDir(const std::string &dir, const std::string &launcher);
void unwatchClusterDir(const std::string &dir);

// What a poll of the launcher's "status" saw: whether the condition held,
// and the last status either way.
struct StatusWait {
    bool held = false;
    std::string out;
};

// A cluster directory of one test's own (/tmp/<prefix>.XXXXXX): the launcher
// run against it, its logs printed when the test fails meanwhile, and at the
// end the cluster taken down and the directory removed. When no directory
// can be made the test fails and the launcher is never run.
class LauncherDir {
public:
    LauncherDir(const std::string &launcher, const std::string &prefix);
    // One whose test also runs vornc inside nodes: the vornc at that path,
    // each run waiting at most vorncTimeout seconds for an answer.
    LauncherDir(const std::string &launcher, const std::string &prefix, const std::string &vornc, int vorncTimeout);
    ~LauncherDir();
    LauncherDir(const LauncherDir &) = delete;
    LauncherDir &operator=(const LauncherDir &) = delete;

    // The launcher's command line with "--dir DIR" and args (for a
    // Background run).
    std::vector<std::string> argv(std::vector<std::string> args) const;
    // The launcher with "--dir DIR" and args.
    RunResult vc(std::vector<std::string> args) const;
    // The shell text that runs vornc with "--timeout T" (this directory's
    // own when timeoutSeconds is negative) and args, which are shell words.
    std::string vorncShell(const std::string &args, int timeoutSeconds = -1) const;
    // vornc run inside node through a shell, with this directory's time-out
    // and args, its standard error joined to its output.
    RunResult vorncIn(int node, const std::string &args) const;
    // Polls "status" until pred holds for it, at most seconds * 5 times, 0.2 s
    // apart (each poll takes time too: a generous limit on a busy machine).
    StatusWait waitStatus(const std::function<bool(const std::string &)> &pred, int seconds) const;
    // A node's copy of database name, as the host sees the file.
    std::string dbFile(int node, const std::string &name) const;
    // What sqlite3 prints for sql on a node's copy of database name ("" when
    // the node holds no copy).
    std::string query(int node, const std::string &name, const std::string &sql) const;
    // Waits up to seconds until node's log holds every one of texts.
    bool logShows(int node, const std::vector<std::string> &texts, int seconds) const;
    // A node's log file as the host sees it, and the monitor's log.
    std::string nodeLog(int node) const;
    std::string monitorLog() const;
    // Waits up to seconds until node's log holds text past offset from (its
    // size before a restart, say).
    bool nodeLogShowsSince(int node, size_t from, const std::string &text, int seconds) const;
    // Waits up to seconds until the monitor's log holds text.
    bool monitorLogShows(const std::string &text, int seconds) const;
    // Waits until nodes 0, 1, ... hold roles (in that order), each normal at
    // one configured epoch: that epoch, or "" (and a failure of the test)
    // when it never held within seconds.
    std::string servingEpoch(const std::vector<std::string> &roles, int seconds) const;
    // Brings nodes up (`up N --timeout 120 --wait-master` with server) and
    // waits up to seconds until node 0 serves as master, node 1 as slave and
    // the others as standbys, at one epoch: that epoch, or "" (and a failure
    // of the test) when the cluster never came up so.
    std::string upServing(int nodes, const std::string &server, int seconds = 120) const;
    // Waits until nodes 0 .. nodes-1 are each normal at one configured epoch
    // with one of them master, whichever the monitor chose (after every node
    // restarted, say): that master, or -1 (and a failure of the test) when it
    // never held within seconds.
    int servingMaster(int nodes, int seconds) const;
    // Waits until the monitor has every node of nodemap (as it prints it,
    // "0x7") joined and no operation running or queued: after a restart of
    // every node it still brings the last ones in (promote, return, expand)
    // once all serve. False when it never was within seconds.
    bool monitorIdle(const std::string &nodemap, int seconds) const;
    // Waits until the monitor counts node among those that hold every
    // decided write (its status's "current=" mask): only such a node is
    // elected master when the master is lost. False when it never did
    // within seconds.
    bool monitorHoldsEveryWrite(int node, int seconds) const;
    // Polls until every node of nodes prints want for sql on its copy of
    // database name; a failure showing each copy when it never did.
    void expectCopies(const std::vector<int> &nodes, const std::string &name, const std::string &sql,
                      const std::string &want, int seconds = 60) const;
    // Node 0 is still the normal master at epoch: the cluster was not
    // configured again since it was.
    void expectMasterKept(const std::string &epoch) const;
    // The id `open NAME` answers on NODE ("ok dbid N"), asked again for up to a
    // minute while a new database starts; "0" with a test failure if none came.
    std::string openDbId(int node, const std::string &name) const;
    // vornc on NODE (addressed to it), asked again for up to a minute while it
    // answers busy (a database starting, the cluster settling); the last answer.
    RunResult vorncWhileBusy(int node, const std::string &args) const;
    const std::string &path() const { return dir_; }

private:
    std::string launcher_;
    std::string dir_;
    std::string vornc_;
    int vorncTimeout_ = 0;
};

#ifdef VORN_CLUSTER_BIN
// The fixture of a test that runs a cluster of its own: skipped where cluster
// tests cannot run here, otherwise given its own LauncherDir as dir_. Base is
// ::testing::Test or a ::testing::TestWithParam<T>.
template <class Base = ::testing::Test>
class ClusterFixture : public Base {
protected:
    explicit ClusterFixture(std::string prefix, std::string vornc = "", int vorncTimeout = 0)
        : prefix_(std::move(prefix)), vornc_(std::move(vornc)), vorncTimeout_(vorncTimeout)
    {
    }
    void SetUp() override
    {
        std::string why = clusterUnavailable();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        dir_ = std::make_unique<LauncherDir>(VORN_CLUSTER_BIN, prefix_, vornc_, vorncTimeout_);
    }
    RunResult vc(std::vector<std::string> args) const { return dir_->vc(std::move(args)); }
    RunResult vornc(int node, const std::string &args) const { return dir_->vorncIn(node, args); }
#ifdef VORN_SERVER_BIN
    // The cluster of this test up with the server and serving in its roles
    // (LauncherDir::upServing).
    std::string upServing(int nodes, int seconds = 120) const
    {
        return dir_->upServing(nodes, VORN_SERVER_BIN, seconds);
    }
#endif
    StatusWait waitStatus(const std::function<bool(const std::string &)> &pred, int seconds) const
    {
        return dir_->waitStatus(pred, seconds);
    }

    std::unique_ptr<LauncherDir> dir_;

private:
    std::string prefix_;
    std::string vornc_;
    int vorncTimeout_;
};
#endif

// Brings two clusters up at once (`up 3` each, with the given server) and
// waits until each serves with nodes 0, 1 and 2 as master, slave and
// standby: empty when both do, else what went wrong.
std::string upTwoServing(const LauncherDir &a, const LauncherDir &b, const std::string &server);

// The bytes as lower-case hex, as `vornc raw --body` takes them.
std::string hexOf(const std::vector<unsigned char> &bytes);

// The archive serialised as hex (a failure of the test when it does not
// serialise); the archive is freed.
std::string archiveHex(ARCHIVE_OBJ_S *archive);

} // namespace clustertest

#endif
