// vornc: a command-line client of the server. It sends one request (or a
// short exchange) to the server of a node and prints the answer. The commands
// are the rows of the command table (cmd_*.cpp).
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tools/vornc/vornc_client.h"
#include "tools/vornc/vornc_command.h"
#include "tools/vornc/vornc_master.h"

namespace {

void printUsage(FILE *out)
{
    fputs("usage: vornc [--node N] [--timeout SEC] [--sid SID] COMMAND\n"
          "without --node the request goes to the node that answers as master\n"
          "(every node of this node's cluster map is asked; stderr names it)\n",
          out);
    for (const vornc::Command &row : vornc::commands()) {
        fprintf(out, "  %s\n", row.usage);
    }
    fputs("exit status: 0 answered, 2 no answer, 1 failure\n", out);
}

}  // namespace

int main(int argc, char **argv)
{
    vornc::CommandArgs a;
    std::vector<std::string> args(argv + 1, argv + argc);
    unsigned long long v = 0;
    const bool nodeGiven = vornc::takeOption(args, "--node", 0, 0xFFFF, &v);
    if (nodeGiven) {
        a.node = (u16)v;
    }
    if (vornc::takeOption(args, "--timeout", 0, UINT32_MAX, &v)) {
        a.timeout = (u32)v;
    }
    int sid = -1;
    if (vornc::takeOption(args, "--sid", 0, 0xFFFF, &v)) {
        sid = (int)v;
    }
    if (vornc::takeFlag(args, "--help") || vornc::takeFlag(args, "-h")) {
        printUsage(stdout);
        return vornc::EXIT_ANSWERED;
    }
    const vornc::Command *command = args.empty() ? nullptr : vornc::findCommand(args[0]);
    if (command == nullptr) {
        printUsage(stderr);
        return vornc::EXIT_FAILED;
    }
    a.args.assign(args.begin() + 1, args.end());
    std::string error;
    if (vornc::Client::start(sid, &error) != 0) {
        fprintf(stderr, "vornc: %s\n", error.c_str());
        return vornc::EXIT_FAILED;
    }
    if (!nodeGiven) {
        vornc::MasterSearch search;
        s32 found = vornc::findMaster(a.timeout, &search);
        if (found != 0) {
            fprintf(stderr, "vornc: %s\n", found == vornc::VORNC_ERROR ? "the cluster map names no node"
                                                                      : vornc::describeSearch(search).c_str());
            vornc::Client::stop();
            return found == vornc::VORNC_ERROR ? vornc::EXIT_FAILED : vornc::EXIT_NO_ANSWER;
        }
        a.node = (u16)search.master;
        fprintf(stderr, "vornc: node %d answers as master (state %u)\n", search.master, (unsigned)search.state);
    }
    int rc = command->run(a);
    vornc::Client::stop();
    return rc;
}
