// Consensus-log files a database no longer needs are removed on every node
// that serves it, and the cluster still serves every row after all its nodes
// restart from what is left.
//
// A master and a slave; writes to one disk database run through several log
// files (a file holds 3,000 versions). The housekeeping thread's log removal
// (every 3 s here instead of every minute) then leaves on each node only the
// two newest files, which begin after every removed version was applied by
// both. Both nodes are killed and started again: every row is read back from
// the master and both copies hold them all.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN) && defined(VORNC_BIN)

// Enough versions for a third file: the first two hold 3,000 versions each.
constexpr int kRows = 6500;
constexpr int kStreams = 16;
constexpr u64 kVersionsPerFile = 3000;
const std::string kDb = "lr.db";

struct LogFile {
    u64 firstVersion;
    u64 bytes;
};

class PaxosLogRemovalCluster : public ClusterFixture<> {
public:
    PaxosLogRemovalCluster() : ClusterFixture("vlr", VORNC_BIN, 20) {}
    void SetUp() override
    {
        // The nodes inherit it from the launcher started below.
        setenv("VORN_TEST_LOG_DELETE_PERIOD_S", "3", 1);
        ClusterFixture::SetUp();
    }
    void TearDown() override { unsetenv("VORN_TEST_LOG_DELETE_PERIOD_S"); }

    // The database's consensus-log files on a node, oldest first (a file is
    // named by the first version it holds).
    std::vector<LogFile> logFiles(int node) const
    {
        const std::string dir = dir_->path() + "/node" + std::to_string(node) + "/ORX/vorn/store/" + kDb + "_0";
        const std::string prefix = "paxos_" + kDb + "_";
        const std::string suffix = "-magic.log";
        std::vector<LogFile> files;
        DIR *d = opendir(dir.c_str());
        if (d == nullptr) {
            return files;
        }
        for (struct dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() <= prefix.size() + suffix.size() || n.compare(0, prefix.size(), prefix) != 0 ||
                n.compare(n.size() - suffix.size(), suffix.size(), suffix) != 0) {
                continue;
            }
            struct stat st {};
            u64 bytes = stat((dir + "/" + n).c_str(), &st) == 0 ? (u64)st.st_size : 0;
            files.push_back({strtoull(n.c_str() + prefix.size(), nullptr, 10), bytes});
        }
        closedir(d);
        std::sort(files.begin(), files.end(),
                  [](const LogFile &a, const LogFile &b) { return a.firstVersion < b.firstVersion; });
        return files;
    }
    static std::string describe(const std::vector<LogFile> &files)
    {
        std::string out;
        for (const LogFile &f : files) {
            out += std::to_string(f.firstVersion) + " (" + std::to_string(f.bytes) + " bytes) ";
        }
        return out;
    }

    // Rows page*1000 .. page*1000+999 as the node serves them; asked again
    // while the node is still starting the database after its restart.
    RunResult readPage(int node, int page) const
    {
        const std::string args = "scan " + kDb + " disk_item --columns item_key --limit 1000 --offset " +
                                 std::to_string(page * 1000);
        RunResult r;
        for (int i = 0; i < 20; i++) {
            r = dir_->vorncWhileBusy(node, args);
            if (std::regex_search(r.out, std::regex("k[0-9]{5}"))) {
                return r;
            }
            sleep(1);
        }
        ADD_FAILURE() << "page " << page << " never read: " << r.out.substr(0, 1000);
        return r;
    }

    // Inserts rows 0..kRows-1 (key kNNNNN, amount NNNNN), one request each,
    // from kStreams clients at once; every one must be acknowledged.
    void writeRows(const std::string &dbId)
    {
        std::string line;
        for (int s = 0; s < kStreams; s++) {
            std::string input = dir_->path() + "/rows" + std::to_string(s);
            FILE *f = fopen(input.c_str(), "w");
            ASSERT_NE(nullptr, f);
            for (int i = s; i < kRows; i += kStreams) {
                fprintf(f, "insert disk_item k%05d amount %d\n", i, i);
            }
            fclose(f);
            line += dir_->vorncShell("set " + dbId + " --stdin") + " < " + input + " > " + input + ".out 2>&1 & ";
        }
        line += "wait";
        RunResult r = vc({"exec", "0", "/bin/sh", "-c", line});
        ASSERT_EQ(0, r.status) << r.out;
        int acknowledged = 0;
        for (int s = 0; s < kStreams; s++) {
            std::string out = readFile(dir_->path() + "/rows" + std::to_string(s) + ".out");
            for (size_t at = out.find(": ok\n"); at != std::string::npos; at = out.find(": ok\n", at + 1)) {
                acknowledged++;
            }
        }
        ASSERT_EQ(kRows, acknowledged) << readFile(dir_->path() + "/rows0.out").substr(0, 2000);
    }
};

TEST_F(PaxosLogRemovalCluster, OldLogFilesGoOnEveryMemberAndARestartServesEveryRow)
{
    ASSERT_FALSE(upServing(2, 180).empty());
    ASSERT_NE(dir_->vorncWhileBusy(0, "createdb " + kDb + " disk_database").out.find("ok"), std::string::npos);
    const std::string dbId = dir_->openDbId(0, kDb);
    auto started = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(writeRows(dbId));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    printf("%d writes in %.1f s\n", kRows, seconds);
    const std::string count = std::to_string(kRows) + "\n";
    dir_->expectCopies({0, 1}, kDb, "SELECT count(*) FROM disk_item", count);

    // The writes ran through at least three files; once the removal has run
    // on a node, only its two newest are left, and both begin past versions
    // that every member has applied (all of them hold every row).
    for (int node : {0, 1}) {
        std::vector<LogFile> files;
        for (int i = 0; i < 60; i++) {
            files = logFiles(node);
            if (files.size() <= 2 && !files.empty() && files.front().firstVersion > kVersionsPerFile) {
                break;
            }
            sleep(1);
        }
        ASSERT_EQ(2u, files.size()) << "node " << node << ": " << describe(files);
        EXPECT_GT(files[0].firstVersion, kVersionsPerFile) << "node " << node << ": " << describe(files);
        EXPECT_LE(files[0].firstVersion, (u64)kRows) << "node " << node << ": " << describe(files);
        EXPECT_GT(files[1].firstVersion, 2 * kVersionsPerFile) << "node " << node << ": " << describe(files);
        printf("node %d keeps %s\n", node, describe(files).c_str());
    }

    // Every node restarts from its database file and the files left.
    for (const char *n : {"0", "1"}) {
        ASSERT_EQ(vc({"kill", n}).status, 0);
    }
    for (const char *n : {"0", "1"}) {
        ASSERT_EQ(vc({"restart", n}).status, 0);
    }
    int m = dir_->servingMaster(2, 180);
    ASSERT_GE(m, 0);
    // The master reads every row back, a page at a time (one scan of them all
    // runs past the bound of one statement).
    const std::regex key("k[0-9]{5}");
    std::set<std::string> served;
    for (int page = 0; page * 1000 < kRows; page++) {
        RunResult rows = readPage(m, page);
        for (std::sregex_iterator it(rows.out.begin(), rows.out.end(), key), end; it != end;
             ++it) {
            served.insert(it->str());
        }
    }
    EXPECT_EQ((size_t)kRows, served.size());
    dir_->expectCopies({0, 1}, kDb, "SELECT count(*) FROM disk_item", count);
}

#endif

}  // namespace
