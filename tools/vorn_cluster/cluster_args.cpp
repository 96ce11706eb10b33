/*
 * Splits and checks the launcher's command line as plain functions over word lists: a refusal is
 * returned as a message, and "" means accepted. takeDirOption has to come first, because the other
 * checks expect the command at index 0 and would treat a leftover --dir as a stray word.
 * checkCommandWords and unknownOptionWord both read kShapes, so a command of fixed shape is
 * described once for the two. The monitor's words have their own checks, and masterAndMonitorNode
 * settles node numbers that are already parsed.
 */
#include "tools/vorn_cluster/cluster_args.h"

namespace vorncluster {
namespace {

// Whether the next word belongs to another program, given the words kept
// so far (the command first): the node's command after "exec NODE", the
// program's words after up's "--program".
bool handedOn(const std::vector<std::string> &kept)
{
    if (kept.empty()) {
        return false;
    }
    if (kept[0] == "exec") {
        // In "exec --dir /a 1 /bin/ls --dir /x" only "exec" is kept at the first --dir, so it is
        // the launcher's; by the second, the node is kept too and the option stays with /bin/ls.
        return kept.size() >= 2;
    }
    if (kept[0] == "up") {
        for (const std::string &w : kept) {
            if (w == "--program") {
                return true;
            }
        }
    }
    return false;
}

// Both limits are inclusive. The text in words follows "takes" or "needs" in a message, so it must
// read well after either.
struct Shape {
    const char *command;
    size_t minWords; // after the command's name
    size_t maxWords;
    const char *words; // what they are, for the message
};

// Commands of fixed shape. A stray word is refused rather than ignored: a
// mistyped option on "down" must not take down the default cluster.
constexpr Shape kShapes[] = {
    {"status", 0, 0, "no other words"},   {"down", 0, 0, "no other words"},
    {"kill", 1, 1, "a node id"},          {"restart", 1, 1, "a node id"},
    {"pause", 1, 1, "a node id"},         {"resume", 1, 1, "a node id"},
    {"logs", 1, 2, "a node id, then optionally --output"},
};

} // namespace

// The rest list is also the parser's state, since handedOn judges by the words kept so far. It is
// cleared before argv is read, so the two must not be the same vector. After a refusal, dir and
// rest hold only partial results.
std::string takeDirOption(const std::vector<std::string> &argv, std::string *dir, std::vector<std::string> *rest)
{
    dir->clear();
    rest->clear();
    bool given = false;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string &word = argv[i];
        if (word != "--dir" || handedOn(*rest)) {
            rest->push_back(word);
            continue;
        }
        // An empty one would be the working directory: a cluster left in
        // whatever directory the caller happened to be.
        if (i + 1 >= argv.size() || argv[i + 1].empty()) {
            return "--dir needs a directory";
        }
        // The value is consumed whatever it looks like: "--dir --help" names a directory called
        // "--help".
        const std::string &value = argv[++i];
        // Repeats are compared as text, so "/a" twice passes but "/a" and "/a/" are refused.
        if (given && value != *dir) {
            return "--dir is given twice (" + *dir + " and " + value + "): name one cluster";
        }
        *dir = value;
        given = true;
    }
    return "";
}

std::string checkCommandWords(const std::vector<std::string> &args)
{
    if (args.empty()) {
        return "";
    }
    for (const Shape &s : kShapes) {
        if (args[0] != s.command) {
            continue;
        }
        size_t words = args.size() - 1;
        // For "kill 1 2", words is 2 and maxWords 1, so args[2] is the first surplus word; this
        // test keeps that index in range.
        if (words > s.maxWords) {
            return std::string(s.command) + " takes " + s.words + "; \"" + args[1 + s.maxWords] +
                   "\" is not understood";
        }
        if (words < s.minWords) {
            return std::string(s.command) + " needs " + s.words;
        }
        // The count alone would accept "logs 0 --ouptut". Order matters too: "logs --output 0" is
        // refused, naming "0".
        if (args[0] == "logs" && words == 2 && args[2] != "--output") {
            return "logs takes " + std::string(s.words) + "; \"" + args[2] + "\" is not understood";
        }
    }
    return "";
}

namespace {

// A lone "-" is an ordinary word, but "-1" counts as an option.
bool isOption(const std::string &word) { return word.size() > 1 && word[0] == '-'; }

// The first word of each command the stand-in monitor takes.
constexpr const char *kMonitorVerbs[] = {"status", "writemode", "backup", "stop", "start", "op", "upgrade"};

} // namespace

// A new command must be added here, in kMonitorVerbs and in kMonitorUsage; nothing ties the three
// together.
const char kMonitorCommands[] = "status | writemode back|through | backup | stop [N|all] | start [N|all] | "
                                "op OPCODE [N|all] | upgrade start [N|all] | upgrade status S [MODE [WORD]] | "
                                "upgrade finish";

const char kMonitorUsage[] =
    "usage: vorn_cluster [--dir DIR] monitor COMMAND\n"
    "sends COMMAND to the cluster's stand-in monitor (socket DIR/monitor.sock) and prints its answer:\n"
    "  status                  the monitor's view: epoch, master, slave, node map, the nodes\n"
    "                          known to hold every decided write (current), and per node its\n"
    "                          heartbeats, role, state, epoch and last operation\n"
    "  writemode back|through  the write mode every serving node is told\n"
    "  backup                  every serving node backs up its databases now\n"
    "  stop [N|all]            stop node N's server (all: every serving node) and hold it out\n"
    "                          of the cluster\n"
    "  start [N|all]           let a held node (all: every node) be elected or join again\n"
    "  op OPCODE [N|all]       send one monitor operation, by its number, to serving nodes\n"
    "  upgrade start [N|all]   start an online upgrade of node N (all: every node)\n"
    "  upgrade status S [MODE [WORD]]\n"
    "                          report the upgrade's status S (2 done, 3 ended)\n"
    "  upgrade finish          report the system side of the upgrade finished\n";

bool asksMonitorHelp(const std::vector<std::string> &args)
{
    return args.size() >= 2 && args[0] == "monitor" && (args[1] == "--help" || args[1] == "-h");
}

std::string unknownOptionWord(const std::vector<std::string> &args)
{
    if (args.empty()) {
        return "";
    }
    if (isOption(args[0])) {
        return args[0] == "--help" || args[0] == "-h" ? "" : args[0];
    }
    if (args[0] == "monitor") {
        // Only the word right after "monitor" is examined, so "monitor op -1" passes.
        return args.size() >= 2 && isOption(args[1]) && !asksMonitorHelp(args) ? args[1] : "";
    }
    for (const Shape &s : kShapes) {
        if (args[0] != s.command) {
            continue;
        }
        for (size_t i = 1; i < args.size(); ++i) {
            // Here --output passes at any position; checkCommandWords enforces its place.
            if (isOption(args[i]) && !(args[0] == "logs" && args[i] == "--output")) {
                return args[i];
            }
        }
    }
    return "";
}

// Operands after the verb are not checked.
std::string checkMonitorCommand(const std::vector<std::string> &args)
{
    if (args.size() < 2) {
        return std::string("monitor needs a command: ") + kMonitorCommands;
    }
    for (const char *verb : kMonitorVerbs) {
        if (args[1] == verb) {
            return "";
        }
    }
    return "the monitor has no command \"" + args[1] + "\"; its commands: " + kMonitorCommands;
}

std::string masterAndMonitorNode(std::optional<u32> master, std::optional<u32> monitorNode, bool withMonitor,
                                 u32 *outMaster, u32 *outMonitorNode)
{
    // Presence is tested, not value, so an explicit node 0 conflicts with master 2. A refusal
    // leaves both outputs untouched.
    if (withMonitor && master && monitorNode && *master != *monitorNode) {
        return "--master " + std::to_string(*master) + " and --monitor-node " + std::to_string(*monitorNode) +
               " name different nodes: the stand-in monitor runs on the master's node (give one of them)";
    }
    *outMaster = master.value_or(withMonitor ? monitorNode.value_or(0) : 0);
    *outMonitorNode = monitorNode.value_or(withMonitor ? *outMaster : 0);
    return "";
}

} // namespace vorncluster
