// Helpers of the multi-process cluster tests: running the launcher and
// programs inside nodes, and reading their summary lines.
#ifndef VORN_TESTS_CLUSTER_CLUSTER_HARNESS_H
#define VORN_TESTS_CLUSTER_CLUSTER_HARNESS_H

#include <map>
#include <string>
#include <vector>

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

// Why the cluster tests cannot run here, or "" when they can.
std::string clusterUnavailable();

std::string readFile(const std::string &path);

// A cluster directory of one test's own (/tmp/<prefix>.XXXXXX): the launcher
// run against it, and at the end the cluster taken down and the directory
// removed.
class LauncherDir {
public:
    LauncherDir(const std::string &launcher, const std::string &prefix);
    ~LauncherDir();
    LauncherDir(const LauncherDir &) = delete;
    LauncherDir &operator=(const LauncherDir &) = delete;

    // The launcher with "--dir DIR" and args.
    RunResult vc(std::vector<std::string> args) const;
    const std::string &path() const { return dir_; }

private:
    std::string launcher_;
    std::string dir_;
};

// The bytes as lower-case hex, as `vornc raw --body` takes them.
std::string hexOf(const std::vector<unsigned char> &bytes);

} // namespace clustertest

#endif
