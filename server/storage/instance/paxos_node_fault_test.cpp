// A node fault reaches the consensus instance of every disk database with the
// failed node's record, which the library's answer frees; a refused
// notification frees it at once.
#include "server/storage/instance/paxos_node_fault.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ballot/paxos.h"
#include "server/storage/storage_test_support.h"

namespace {

struct Events {
    static inline std::mutex lock;
    static inline std::vector<std::string> seen;
    static inline std::set<s32> refuse;
    static inline std::vector<std::thread> answers;

    static VornPaxosBinding binding()
    {
        VornPaxosBinding b = absentPaxosBinding();
        b.paxosProcClusterEvent = [](s32 id, PAXOS_NODE_INFO_S *node, u32 event, PaxosInformCb cb, void *context) {
            std::lock_guard<std::mutex> g(lock);
            seen.push_back(std::to_string(id) + ":" + std::to_string(event) + ":" +
                           std::to_string(node->nodeMsgInfo.Nid) + "/" + std::to_string(node->nodeMsgInfo.Sid) +
                           "/" + std::to_string(node->nodeMsgInfo.Pid) + "/" + std::to_string(node->uiNodeId));
            if (refuse.count(id) != 0) {
                return 111;
            }
            answers.emplace_back([cb, id, context] { cb(id, 0, context); });
            return 0;
        };
        return b;
    }
};

class PaxosNodeFaultTest : public storage_test::StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        Events::seen.clear();
        Events::refuse.clear();
        VornPaxosBinding b = Events::binding();
        setPaxosBinding(&b);
    }
    void TearDown() override
    {
        for (auto &t : Events::answers) {
            t.join();
        }
        Events::answers.clear();
        StorageTest::TearDown();
    }
};

TEST_F(PaxosNodeFaultTest, EveryDiskDatabaseHearsOfTheFailedNode)
{
    listDb(1, "disk_database", "a")->info.paxosInstId = 11;
    listDb(2, "disk_database", "b")->info.paxosInstId = 12;
    listDb(-2, "disk_database", "mem", DB_STORE_MEMORY);
    Events::refuse.insert(12);
    notifyAllPaxosNodeFault(5);
    // Record freed by the answer (11) and at once on refusal (12): the
    // sanitizer sees a leak or a double free otherwise.
    EXPECT_EQ((std::vector<std::string>{"11:0:5/2/1037/5", "12:0:5/2/1037/5"}), Events::seen);
}

TEST_F(PaxosNodeFaultTest, NoDiskDatabaseMeansNoNotification)
{
    notifyAllPaxosNodeFault(3);
    EXPECT_TRUE(Events::seen.empty());
    EXPECT_EQ(0, notifyPaxosFaultResult(1, 0, nullptr));
}

}  // namespace
