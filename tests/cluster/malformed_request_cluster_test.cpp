// Hostile requests against a running server: every opcode the front end
// knows (and some it does not) with an empty body, a body of the wrong size
// and an archive of unknown items. Each is answered, with an error unless the
// request takes no body, and the node keeps serving.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "outside/nodefabric/archive.h"
#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

// Requests that carry no body and are answered with their result whatever
// they hold: status 62, ping 65, the backup list 75, log status 77, the
// configuration-database backup query 80, schema version 88, and the import
// lock and unlock 93, 94.
const std::set<int> kNoBody = {62, 65, 75, 77, 80, 88, 93, 94};
constexpr int kLastOpcode = 101;
const std::vector<int> kUnknownOpcodes = {0, 102, 4096};

// One record of the opcode whose items no request defines.
std::string unknownItemsArchive(int opcode)
{
    ARCHIVE_OBJ_S *a = createArchiveObj();
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(OArchiveStartObjOper(a, (u64)opcode), 0);
    a->ops->setInt32(a, 29, 7);
    a->ops->setUint64(a, 30, 0xFFFFFFFFFFFFFFFFull);
    return archiveHex(a);
}

struct Probe {
    int opcode;
    std::string kind;
    std::string body;  // hexadecimal
};

class MalformedRequestCluster : public ClusterFixture<> {
protected:
    MalformedRequestCluster() : ClusterFixture("vmr") {}
};

}  // namespace

TEST_F(MalformedRequestCluster, EveryRequestIsAnsweredAndTheNodeKeepsServing)
{
    RunResult up = vc({"up", "1", "--timeout", "60", "--wait-master", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(up.status, 0) << up.out;
    RunResult status = vc({"exec", "0", VORNC_BIN, "--timeout", "10", "status"});
    ASSERT_EQ(status.status, 0) << status.out;
    ASSERT_NE(status.out.find("state 3"), std::string::npos) << status.out;

    std::vector<Probe> probes;
    std::vector<int> opcodes;
    for (int op = 1; op <= kLastOpcode; op++) {
        opcodes.push_back(op);
    }
    opcodes.insert(opcodes.end(), kUnknownOpcodes.begin(), kUnknownOpcodes.end());
    for (int op : opcodes) {
        probes.push_back({op, "empty", ""});
        probes.push_back({op, "short", "00112233445566"});
        probes.push_back({op, "unknown-items", unknownItemsArchive(op)});
    }
    // One client inside the node sends every probe; an unanswered one costs
    // its 3 s time-out and prints "no answer".
    std::ostringstream requests;
    for (const Probe &p : probes) {
        requests << p.opcode << " " << (p.body.empty() ? "-" : p.body) << "\n";
    }
    std::string file = dir_->path() + "/probes.txt";
    {
        std::ofstream out(file);
        out << requests.str();
    }
    RunResult all = vc({"exec", "0", "/bin/sh", "-c",
                        std::string(VORNC_BIN) + " --timeout 3 raw --batch < " + file});
    std::vector<std::string> lines;
    std::istringstream in(all.out);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), probes.size()) << all.out;
    std::map<std::string, std::string> answers;
    for (size_t i = 0; i < probes.size(); i++) {
        answers[std::to_string(probes[i].opcode) + " " + probes[i].kind] = " " + lines[i];
        EXPECT_EQ(lines[i].rfind(std::to_string(probes[i].opcode) + " ", 0), 0u) << lines[i];
    }
    EXPECT_EQ(all.status, 0) << all.out;
    for (const Probe &p : probes) {
        std::string key = std::to_string(p.opcode) + " " + p.kind;
        ASSERT_EQ(answers.count(key), 1u) << key << "\n" << all.out;
        const std::string &line = answers[key];
        EXPECT_NE(line.find(" answer opcode "), std::string::npos) << p.kind << " not answered: " << line;
        if (kNoBody.count(p.opcode) == 0) {
            bool error = line.find("answer opcode 47 ") != std::string::npos ||
                         (line.find(" result ") != std::string::npos && line.find(" result 0") == std::string::npos);
            EXPECT_TRUE(error) << p.kind << " answered without an error: " << line;
        }
    }

    // Still serving: the state and a ping are answered.
    status = vc({"exec", "0", VORNC_BIN, "--timeout", "10", "status"});
    EXPECT_EQ(status.status, 0) << status.out;
    EXPECT_NE(status.out.find("state 3"), std::string::npos) << status.out;
    RunResult ping = vc({"exec", "0", VORNC_BIN, "--timeout", "10", "ping"});
    EXPECT_EQ(ping.status, 0) << ping.out;
    EXPECT_EQ(vc({"status"}).out.find("node 0 running") != std::string::npos, true);
}
