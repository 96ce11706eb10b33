// The node a command's requests go to, reached only when the command asks
// for it: a command line is checked first, so a mistake in it is said as
// such even where no cluster is up.
#include <stdio.h>
#include <unistd.h>

#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "tools/vornc/vornc_client.h"
#include "tools/vornc/vornc_command.h"
#include "tools/vornc/vornc_master.h"
#include "tools/vornc/vornc_result.h"

namespace vornc {
namespace {

struct Reach {
    int node = -1;  // -1: the master, once found
    int sid = -1;
    std::string configError;
    bool started = false;
    bool found = false;  // node is the master found (no --node given)
};

Reach &reach()
{
    static Reach s_reach;
    return s_reach;
}

}  // namespace

void setReach(int node, int sid, const std::string &configError)
{
    reach() = Reach{node, sid, configError, false};
}

bool reached() { return reach().started; }

const std::string &configError() { return reach().configError; }

void finishProgram(int rc)
{
    fflush(stdout);
    fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    _exit(rc);
}

namespace {

// Says which node answers as master and how it was found.
void sayMaster(const MasterSearch &search)
{
    fprintf(stderr, "vornc: node %d answers as master (%s; asked %u time%s)\n", search.master,
            describeStatusAnswer(search.state).c_str(), search.rounds, search.rounds == 1 ? "" : "s");
}

}  // namespace

u16 CommandArgs::node() const
{
    Reach &r = reach();
    if (!r.started) {
        if (!r.configError.empty()) {
            fprintf(stderr, "vornc: %s\n", r.configError.c_str());
            finishProgram(EXIT_NO_ANSWER);
        }
        std::string error;
        if (Client::start(r.sid, &error) != 0) {
            fprintf(stderr, "vornc: %s\n", error.c_str());
            finishProgram(EXIT_NO_ANSWER);
        }
        r.started = true;
    }
    if (r.node >= 0) {
        return static_cast<u16>(r.node);
    }
    MasterSearch search;
    s32 found = findMaster(timeout, &search);
    if (found != 0) {
        fprintf(stderr, "vornc: %s\n",
                found == VORNC_ERROR ? "the cluster map names no node" : describeSearch(search).c_str());
        finishProgram(EXIT_NO_ANSWER);
    }
    r.node = search.master;
    r.found = true;
    sayMaster(search);
    return static_cast<u16>(r.node);
}

bool followsMaster() { return reach().found; }

int findMasterAgain(u32 waitSec)
{
    Reach &r = reach();
    if (!r.found) {
        return r.node;
    }
    MasterSearch search;
    if (findMaster(waitSec, &search) != 0) {
        fprintf(stderr, "vornc: %s\n", describeSearch(search).c_str());
        return -1;
    }
    r.node = search.master;
    sayMaster(search);
    return r.node;
}

}  // namespace vornc
