// The protocol files are steps: they take no lock, send nothing, arm or stop
// no timer, call no server callback and touch no mutable global. What they
// need of the world comes through PaxosStoreOps and goes out in the output
// record; this test reads their text to keep it so.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

const char *const kProtocolFiles[] = {
    "paxos_step.cpp",          "paxos_leader_rounds.cpp", "paxos_acceptor_consult.cpp",
    "paxos_catchup.cpp",       "paxos_timeout_resend.cpp", "paxos_shrink.cpp",
    "paxos_recovery_collect.cpp", "paxos_recovery_acceptor.cpp", "paxos_recovery_catchup.cpp",
    "paxos_recovery_commit.cpp", "paxos_reconf.cpp",
    "paxos_single_node_recovery.cpp", "paxos_leader_batch.cpp",
    "paxos_role_start.cpp",
};

struct Forbidden {
    const char *text;
    const char *why;
};

const Forbidden kForbidden[] = {
    {"pthread_mutex", "takes a lock"},
    {"PaxosStoreWriteGuard", "takes the store lock"},
    {"g_paxosMutex", "uses the library mutex"},
    {"paxosMsgSend", "sends a message"},
    {"paxosStartTimer", "arms a timer"},
    {"paxosStopTimer", "stops a timer"},
    {"paxosArmTimer", "arms a timer"},
    {"stServerCallback", "calls the server"},
    {"INFORM_CALLBACK", "calls a completion callback"},
    {"paxosDBTransactionCommit", "writes the store directly"},
    {"paxosQueue", "uses a locked queue (the driver hands the step its input)"},
    {"paxosSemPost", "wakes a thread"},
    {"static ", "keeps state between steps (a const table is written 'const')"},
};

std::string text(const std::string &name)
{
    std::ifstream in(std::string(BALLOT_SOURCE_DIR) + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ProtocolSteps, TakeNoLockSendNothingArmNoTimerAndCallNoCallback)
{
    for (const char *file : kProtocolFiles) {
        std::string t = text(file);
        ASSERT_FALSE(t.empty()) << file;
        for (const Forbidden &f : kForbidden) {
            EXPECT_EQ(t.find(f.text), std::string::npos) << file << " " << f.why << " (" << f.text << ")";
        }
    }
}

}  // namespace
