// The commands the README shows a user, run as shown and in its order on a
// cluster of the test's own: each one ends with status 0. The commands come
// from README.md itself (the indented lines from its quick start up to its
// account of failover), so an example that stops working, or one added that
// does not work, fails here. The README's `vornc COMMAND` lines leave out
// their prefix, `scripts/cluster exec 1 PATH/vornc`, which the test puts
// back; `scripts/cluster` is the repository's script in a tree whose
// build/release is this build, given the test's cluster directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN) && defined(VORNC_BIN)

namespace fs = std::filesystem;

// The indented lines of the README from its quick start up to the section
// on failover, in order: what a user is shown to type. A line that is only
// a comment is the shell's to skip.
std::vector<std::string> readmeCommands(const std::string &readme)
{
    std::vector<std::string> out;
    std::istringstream in(readme);
    bool on = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0) {
            on = line.rfind("## Quick start", 0) == 0 || (on && line.rfind("## Failover", 0) != 0);
        }
        if (on && line.rfind("    ", 0) == 0 && line.find_first_not_of(' ') != std::string::npos &&
            line[line.find_first_not_of(' ')] != '#') {
            out.push_back(line.substr(4));
        }
    }
    return out;
}

bool startsWithAssignment(const std::string &line)
{
    size_t eq = line.find('=');
    return eq != std::string::npos && eq > 0 &&
           line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_0123456789") == eq;
}

class ReadmeCommands : public ClusterFixture<> {
public:
    ReadmeCommands() : ClusterFixture("vrd") {}
};

TEST_F(ReadmeCommands, EveryCommandRunsAsShown)
{
    std::ifstream readmeFile(VORN_README);
    std::stringstream text;
    text << readmeFile.rdbuf();
    const std::vector<std::string> commands = readmeCommands(text.str());
    // What the README shows must be found here: a change of its layout that
    // hid its examples would otherwise pass with nothing run.
    for (const char *shown : {"scripts/cluster up 3", "vornc deletetable ", "value @-", "vornc set cfg1 --stdin",
                              "scripts/cluster exec 1 build/release/", "scripts/cluster down"}) {
        bool found = false;
        for (const std::string &c : commands) {
            found = found || c.find(shown) != std::string::npos;
        }
        ASSERT_TRUE(found) << "the README shows no " << shown;
    }

    // The user's tree: scripts/cluster, with this build as build/release. The
    // script's copy is older than the programs, so it builds nothing.
    char tmpl[] = "/tmp/vrd_tree.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string tree = tmpl;
    struct Removed {
        std::string path;
        ~Removed() { fs::remove_all(path); }
    } removed{tree};
    fs::create_directories(tree + "/scripts");
    fs::create_directories(tree + "/build");
    fs::copy_file(VORN_CLUSTER_SCRIPT, tree + "/scripts/cluster");
    fs::last_write_time(tree + "/scripts/cluster", fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
    fs::create_directory_symlink(VORN_BUILD_TREE, tree + "/build/release");

    // Every command of a line counts ("a ; b" fails when a does): the shell
    // stops at the first that fails.
    const std::string prelude = "set -e -o pipefail\ncd '" + tree + "'\n" +
                                "scripts/cluster() { '" + tree + "/scripts/cluster' --dir '" + dir_->path() +
                                "' \"$@\"; }\n"
                                "vornc() { scripts/cluster exec 1 build/release/tools/vornc/vornc \"$@\"; }\n";
    std::string assignments;
    int run = 0;
    for (const std::string &command : commands) {
        if (startsWithAssignment(command)) {
            assignments += command + "\n";
            continue;
        }
        SCOPED_TRACE(command);
        RunResult r =
            clustertest::run({"/bin/bash", "-c", prelude + assignments + "{\n" + command + "\n} </dev/null 2>&1"});
        run++;
        EXPECT_EQ(r.status, 0) << r.out;
        if (r.status != 0 && command.find(" up ") != std::string::npos) {
            break;  // nothing after it has a cluster to run on
        }
    }
    EXPECT_GT(run, 30) << "fewer commands than the README shows";
}

#endif

}  // namespace
