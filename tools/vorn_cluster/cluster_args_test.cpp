#include "tools/vorn_cluster/cluster_args.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace vorncluster;

namespace {

std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

std::string joined(const std::vector<std::string> &w)
{
    std::string out;
    for (const std::string &s : w) {
        out += (out.empty() ? "" : " ") + s;
    }
    return out;
}

struct DirCase {
    const char *line;
    const char *dir;     // taken, "" when none
    const char *rest;    // what the command sees
    const char *error;   // a piece of the refusal, "" when accepted
};

// --dir names the cluster wherever it stands among the launcher's own words;
// among the words of another program it is that program's.
const DirCase kDirCases[] = {
    {"--dir /a status", "/a", "status", ""},
    {"status --dir /a", "/a", "status", ""},
    {"down --dir mine", "mine", "down", ""},
    {"up 3 --dir /a --master 2", "/a", "up 3 --master 2", ""},
    {"kill --dir /a 1", "/a", "kill 1", ""},
    {"--dir /a status --dir /a", "/a", "status", ""},
    {"exec 1 /bin/ls --dir /x", "", "exec 1 /bin/ls --dir /x", ""},
    {"exec --dir /a 1 /bin/ls --dir /x", "/a", "exec 1 /bin/ls --dir /x", ""},
    {"up 1 --dir /a --program /bin/prog --dir /x", "/a", "up 1 --program /bin/prog --dir /x", ""},
    {"monitor status --dir /a", "/a", "monitor status", ""},
    {"status", "", "status", ""},
    {"status --dir", "", "", "--dir needs a directory"},
    {"--dir /a status --dir /b", "", "", "--dir is given twice (/a and /b)"},
};

} // namespace

TEST(ClusterArgs, DirStandsAnywhereAmongTheLaunchersWords)
{
    for (const DirCase &c : kDirCases) {
        SCOPED_TRACE(c.line);
        std::string dir = "unset";
        std::vector<std::string> rest;
        std::string err = takeDirOption(words(c.line), &dir, &rest);
        if (*c.error != '\0') {
            EXPECT_NE(err.find(c.error), std::string::npos) << err;
            continue;
        }
        EXPECT_EQ(err, "");
        EXPECT_EQ(dir, c.dir);
        EXPECT_EQ(joined(rest), c.rest);
    }
}

TEST(ClusterArgs, EmptyDirIsRefused)
{
    std::string dir;
    std::vector<std::string> rest;
    EXPECT_EQ(takeDirOption({"status", "--dir", ""}, &dir, &rest), "--dir needs a directory");
}

struct WordsCase {
    const char *line;
    const char *error; // a piece of the refusal, "" when the words fit
};

// A word a command does not take is refused, never passed over: "down
// --dri mine" must not take down the default cluster.
const WordsCase kWordsCases[] = {
    {"status", ""},
    {"down", ""},
    {"kill 1", ""},
    {"logs 0", ""},
    {"logs 0 --output", ""},
    {"down --dri", "\"--dri\" is not understood"},
    {"status mine", "\"mine\" is not understood"},
    {"kill 1 2", "\"2\" is not understood"},
    {"restart", "restart needs a node id"},
    {"logs 0 --ouptut", "\"--ouptut\" is not understood"},
    {"up 3 --anything", ""},
    {"exec 0 /bin/ls -l", ""},
};

TEST(ClusterArgs, WordsACommandDoesNotTakeAreRefused)
{
    for (const WordsCase &c : kWordsCases) {
        SCOPED_TRACE(c.line);
        std::string err = checkCommandWords(words(c.line));
        if (*c.error == '\0') {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_NE(err.find(c.error), std::string::npos) << err;
        }
    }
}

// An option the launcher does not know is found before any command acts,
// wherever it stands but among words handed on to another program.
TEST(ClusterArgs, AnUnknownOptionIsFoundByName)
{
    const struct {
        const char *line;
        const char *word;  // "" when none
    } cases[] = {
        {"--bogus", "--bogus"},         {"--help", ""},
        {"status --bogus", "--bogus"},  {"down --dri", "--dri"},
        {"logs 0 --output", ""},        {"logs 0 --ouptut", "--ouptut"},
        {"monitor --bogus", "--bogus"}, {"monitor --help", ""},
        {"monitor -h", ""},
        {"monitor stop 1", ""},         {"exec 0 /bin/ls --bogus", ""},
        {"fault set drop 0.2", ""},     {"up 3 --tcp", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(unknownOptionWord(words(c.line)), c.word);
    }
}

// The monitor's command is checked before anything is sent: a word it does
// not take is named, and every command it takes is listed.
TEST(ClusterArgs, TheMonitorsCommandsAreItsOwn)
{
    for (const char *line : {"monitor status", "monitor writemode back", "monitor backup", "monitor stop 1",
                             "monitor start all", "monitor op 30 1", "monitor upgrade start",
                             "monitor upgrade status 2", "monitor upgrade finish"}) {
        EXPECT_EQ(checkMonitorCommand(words(line)), "") << line;
    }
    std::string err = checkMonitorCommand(words("monitor bogus"));
    for (const char *word : {"\"bogus\"", "status", "writemode", "backup", "stop", "start", "op OPCODE",
                             "upgrade start", "upgrade status", "upgrade finish"}) {
        EXPECT_NE(err.find(word), std::string::npos) << word << " not in " << err;
    }
    EXPECT_NE(checkMonitorCommand(words("monitor")).find("upgrade finish"), std::string::npos);
}

// "monitor --help" asks for the monitor's commands, each with what it does,
// rather than being refused as an option the launcher does not know.
TEST(ClusterArgs, MonitorHelpDescribesEveryCommand)
{
    EXPECT_TRUE(asksMonitorHelp(words("monitor --help")));
    EXPECT_TRUE(asksMonitorHelp(words("monitor -h")));
    EXPECT_FALSE(asksMonitorHelp(words("monitor status")));
    EXPECT_FALSE(asksMonitorHelp(words("--help")));
    const std::string usage = kMonitorUsage;
    for (const char *line : {"\n  status ", "\n  writemode back|through ", "\n  backup ", "\n  stop [N|all] ",
                             "\n  start [N|all] ", "\n  op OPCODE [N|all] ", "\n  upgrade start [N|all] ",
                             "\n  upgrade status S [MODE [WORD]]", "\n  upgrade finish "}) {
        EXPECT_NE(usage.find(line), std::string::npos) << line << " not in " << usage;
    }
}

struct MasterCase {
    std::optional<u32> master;
    std::optional<u32> monitorNode;
    bool withMonitor;
    u32 wantMaster;
    u32 wantMonitorNode;
    const char *error; // the refusal, "" when accepted
};

// With the stand-in monitor either option names the master's node, where the
// monitor runs; a refusal quotes the options as they were given.
const MasterCase kMasterCases[] = {
    {std::nullopt, std::nullopt, true, 0, 0, ""},
    {2, std::nullopt, true, 2, 2, ""},
    {std::nullopt, 2, true, 2, 2, ""},
    {2, 2, true, 2, 2, ""},
    {2, 0, true, 0, 0,
     "--master 2 and --monitor-node 0 name different nodes: the stand-in monitor runs on the master's node"},
    {1, std::nullopt, false, 1, 0, ""},
    {1, 2, false, 1, 2, ""},
};

TEST(ClusterArgs, MasterAndMonitorNodeNameOneNode)
{
    for (const MasterCase &c : kMasterCases) {
        SCOPED_TRACE(std::to_string(c.master.value_or(99)) + " " + std::to_string(c.monitorNode.value_or(99)) + " " +
                     std::to_string(c.withMonitor));
        u32 master = 77;
        u32 monitorNode = 77;
        std::string err = masterAndMonitorNode(c.master, c.monitorNode, c.withMonitor, &master, &monitorNode);
        if (*c.error != '\0') {
            EXPECT_NE(err.find(c.error), std::string::npos) << err;
            continue;
        }
        EXPECT_EQ(err, "");
        EXPECT_EQ(master, c.wantMaster);
        EXPECT_EQ(monitorNode, c.wantMonitorNode);
    }
}
