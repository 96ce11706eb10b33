// What a failed cluster test prints: the launcher's and the monitor's view,
// their logs, and the tail of every node's log and output, for each cluster
// the test runs. Printed at the failure itself, while the tails still cover
// the step that failed (a test goes on after a failed expectation, and its
// directory goes with it at the end).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/cluster/cluster_harness.h"

namespace clustertest {
namespace {

// The last lines of text, at most maxLines of them, "[...]" first when some
// were left out.
std::string lastLines(const std::string &text, size_t maxLines)
{
    // A final newline ends the last line rather than starting another.
    size_t from = !text.empty() && text.back() == '\n' ? text.size() - 1 : text.size();
    for (size_t n = 0; n < maxLines; n++) {
        size_t nl = from == 0 ? std::string::npos : text.rfind('\n', from - 1);
        if (nl == std::string::npos) {
            return text;
        }
        from = nl;
    }
    return "[...]\n" + text.substr(from + 1);
}

struct Watched {
    std::string launcher;
    std::chrono::steady_clock::time_point printed{};
    bool everPrinted = false;
};

std::mutex s_mu;
std::map<std::string, Watched> s_watched;  // cluster directory -> its launcher

// The expectations that fail together at one step print once; a failure of
// a later step prints again.
constexpr std::chrono::seconds kOnePrintPer(20);

void printWatched(const std::string &dir, const std::string &launcher)
{
    printf("----- %s: launcher status\n%s----- monitor status\n%s", dir.c_str(),
           run({launcher, "--dir", dir, "status"}).out.c_str(),
           run({launcher, "--dir", dir, "monitor", "status"}).out.c_str());
    printClusterLogs(dir);
}

class FailureLogPrinter : public ::testing::EmptyTestEventListener {
    void OnTestPartResult(const ::testing::TestPartResult &result) override
    {
        if (!result.failed()) {
            return;
        }
        std::vector<std::pair<std::string, std::string>> due;
        {
            std::lock_guard<std::mutex> lock(s_mu);
            auto now = std::chrono::steady_clock::now();
            for (auto &[dir, w] : s_watched) {
                if (!w.everPrinted || now - w.printed >= kOnePrintPer) {
                    w.everPrinted = true;
                    w.printed = now;
                    due.emplace_back(dir, w.launcher);
                }
            }
        }
        for (const auto &[dir, launcher] : due) {
            printWatched(dir, launcher);
        }
    }
};

[[maybe_unused]] const bool s_listening = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FailureLogPrinter);
    return true;
}();

} // namespace

void watchClusterDir(const std::string &dir, const std::string &launcher)
{
    std::lock_guard<std::mutex> lock(s_mu);
    s_watched[dir] = Watched{launcher};
}

void unwatchClusterDir(const std::string &dir)
{
    std::lock_guard<std::mutex> lock(s_mu);
    s_watched.erase(dir);
}

void printClusterLogs(const std::string &dir)
{
    // The monitor's log is short (its decisions only) and whole tells the
    // story of an election; a node's log tail covers its last minutes.
    struct LogTail {
        std::string file;
        size_t lines;
    };
    std::vector<LogTail> logs = {{"launcher.log", 100}, {"monitor.log", 600}};
    for (int n = 0; access((dir + "/node" + std::to_string(n)).c_str(), F_OK) == 0; n++) {
        std::string node = "node" + std::to_string(n);
        logs.push_back({node + "/output.log", 100});
        logs.push_back({node + "/node.log", 400});
    }
    for (const LogTail &l : logs) {
        std::string path = dir + "/" + l.file;
        if (access(path.c_str(), F_OK) == 0) {
            printf("----- %s (last %zu lines)\n%s\n", path.c_str(), l.lines, lastLines(readFile(path), l.lines).c_str());
        }
    }
    fflush(stdout);
}

} // namespace clustertest
