// vornc: a command-line client of the server. It sends one request (or a
// short exchange) to the server of a node and prints the answer. The commands
// are the rows of the command table (cmd_*.cpp).
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "outside/nodefabric/node_config.h"
#include "tools/vornc/vornc_client.h"
#include "tools/vornc/vornc_command.h"
#include "tools/vornc/vornc_host.h"
#include "tools/vornc/vornc_options.h"

namespace {

void printUsage(FILE *out)
{
    fputs("usage: vornc [--node N] [--timeout SEC] [--sid SID] [--cluster DIR] COMMAND\n"
          "without --node the request goes to the node that serves as master\n"
          "(every node of this node's cluster map is asked at once; stderr names it).\n"
          "--timeout SEC (1 or more; default 8): how long an answer is waited for; export,\n"
          "import, backupcfg and restorecfg wait 600 to 3600 s unless it is given, and\n"
          "end soon after their master stops serving.\n"
          "Run inside a node (vorn_cluster exec N vornc ...); on the host of a local\n"
          "cluster over Unix sockets vornc reaches the cluster in DIR (default\n"
          "/tmp/vorn_cluster). DB is a database name or id. Database types and their\n"
          "tables: vornc types.\n",
          out);
    for (const vornc::Command &row : vornc::commands()) {
        fprintf(out, "  %s\n", row.usage);
    }
    fputs("exit status: 0 done, 1 refused (the error answer names the code and its\n"
          "meaning) or a bad command line, 2 no answer (no node could be reached, none\n"
          "serves as master, or none answered in time) or an option vornc does not know\n"
          "or whose value is out of its range\n",
          out);
}

// An option no usage shows: named, then the usage it was checked against;
// nothing is asked of any node.
int refuseOption(const std::string &word, const vornc::Command *command)
{
    fprintf(stderr, "vornc: unknown option %s\n", word.c_str());
    if (command != nullptr) {
        fprintf(stderr, "usage: vornc %s\n", command->usage);
    } else {
        printUsage(stderr);
    }
    return vornc::EXIT_UNKNOWN_OPTION;
}

}  // namespace

int main(int argc, char **argv)
{
    vornc::CommandArgs a;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (vornc::takeFlag(args, "--help") || vornc::takeFlag(args, "-h")) {
        printUsage(stdout);
        return vornc::EXIT_ANSWERED;
    }
    unsigned long long v = 0;
    int node = -1;
    if (vornc::takeOption(args, "--node", 0, 0xFFFF, &v)) {
        node = (int)v;
    }
    // A wait of 0 s would let no answer in, not even the master's: the
    // shortest wait is 1 s.
    if (vornc::takeOption(args, "--timeout", 1, UINT32_MAX, &v)) {
        a.timeout = (u32)v;
        a.timeoutGiven = true;
    }
    int sid = -1;
    if (vornc::takeOption(args, "--sid", 0, 0xFFFF, &v)) {
        sid = (int)v;
    }
    std::string clusterDir;
    (void)vornc::takeText(args, "--cluster", &clusterDir);
    if (!args.empty() && args[0].size() > 1 && args[0][0] == '-') {
        return refuseOption(args[0], nullptr);
    }
    const vornc::Command *command = args.empty() ? nullptr : vornc::findCommand(args[0]);
    if (command == nullptr) {
        fprintf(stderr, args.empty() ? "vornc: no command given\n" : "vornc: unknown command %s\n",
                args.empty() ? "" : args[0].c_str());
        printUsage(stderr);
        return vornc::EXIT_FAILED;
    }
    a.args.assign(args.begin() + 1, args.end());
    if (std::string word = vornc::unknownOption(command->usage, a.args); !word.empty()) {
        return refuseOption(word, command);
    }
    vornc::ConfigChoice choice =
        vornc::chooseNodeConfig(clusterDir, getNodeConfigPath(), getenv("VORN_NODE_CONF"));
    if (!choice.nodeConf.empty()) {
        setenv("VORN_NODE_CONF", choice.nodeConf.c_str(), 1);
        setenv("VORN_OBJECTS_CONF", choice.objects.c_str(), 0);
    }
    vornc::setNodeRootHere(choice.nodeRoot);
    // The command checks its words first; its first request starts the
    // messaging and finds the master (or says why neither can be).
    vornc::setReach(node, sid, choice.error);
    int rc = command->run(a);
    if (command->drains && vornc::reached()) {
        vornc::Client::stop();
        return rc;
    }
    vornc::finishProgram(rc);
}
