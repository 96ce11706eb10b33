// The monitor's upgrade commands: which event each raises, with what
// payload, to which nodes, and what it refuses.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "outside/notifyproxy/notifyproxy.h"
#include "outside/sysfacts/sysfacts.h"
#include "tools/vorn_monitor/monitor_upgrade.h"

using namespace vornmonitor;

namespace {

// One call of the event sender. The payload is a copy, so tests can check it after the command has
// returned.
struct SentEvent {
    u16 node;
    u32 id;
    std::vector<u8> payload;
};

// Stands in for both callbacks of upgradeCommand and keeps what they were given. The callbacks
// capture this, so the Recorder must outlive them. A test sets the answers before it runs a
// command.
struct Recorder {
    std::vector<SentEvent> sent;
    // Returned for each event; -1 plays a send that fails.
    s32 answer = 0;
    // Facts recorded, each before the events sent after it.
    std::vector<std::pair<UpgradeFacts, size_t>> facts;
    // Returned for each recording of facts; -1 plays nodes whose files could not be written.
    s32 factsAnswer = 0;
    UpgradeEventSender sender()
    {
        return [this](u16 node, u32 id, const void *param, u32 length) {
            const u8 *p = static_cast<const u8 *>(param);
            sent.push_back({node, id, std::vector<u8>(p, p + length)});
            return answer;
        };
    }
    UpgradeFactsRecorder recorder()
    {
        // The reason is set even when the answer is 0, so the "ok" replies expected below also
        // show that it is not printed on success.
        return [this](const UpgradeFacts &f, std::string *why) {
            // The number of events sent so far marks the order: 0 means the facts came before the
            // first event.
            facts.push_back({f, sent.size()});
            *why = "disk full";
            return factsAnswer;
        };
    }
    // Bit n of serving stands for node n, so 0x5 means that nodes 0 and 2 serve.
    std::string command(const std::string &line, u32 serving) { return upgradeCommand(line, serving, sender(), recorder()); }
};

TEST(MonitorUpgrade, EachCommandRaisesItsEventWithEveryServingNode)
{
    Recorder r;
    EXPECT_TRUE(isUpgradeCommand("upgrade start"));
    EXPECT_FALSE(isUpgradeCommand("status"));
    EXPECT_EQ("ok\nevent 53 sent to nodes 0 2\n", r.command("upgrade start", 0x5));
    ASSERT_EQ(2u, r.sent.size());
    EXPECT_EQ(0u, r.sent[0].node);
    EXPECT_EQ(2u, r.sent[1].node);
    EXPECT_EQ(EVENT_PROXY_ID_ONLINE_UPGRADE, r.sent[0].id);
    ASSERT_EQ(EVENT_ONLINE_UPGRADE_MAP_LEN, r.sent[0].payload.size());
    // With no node named, the payload maps all serving nodes, here the same 0x5.
    EXPECT_EQ(0x5, r.sent[0].payload[0]);

    r.sent.clear();
    EXPECT_EQ("ok\nevent 53 sent to nodes 0 1 2\n", r.command("upgrade start 1", 0x7));
    // The named node sets only the payload, 1 << 1 = 0x2; the event still goes to all three nodes
    // of 0x7.
    EXPECT_EQ(0x2, r.sent[0].payload[0]);

    r.sent.clear();
    EXPECT_EQ("ok\nevent 54 sent to nodes 1\n", r.command("upgrade status 2", 0x2));
    EVENT_UPGRADE_STATUS_S s {};
    // The size is asserted first, as the memcpy below reads sizeof(s) bytes from the payload.
    ASSERT_EQ(sizeof(s), r.sent[0].payload.size());
    memcpy(&s, r.sent[0].payload.data(), sizeof(s));
    EXPECT_EQ(2u, s.upgradeStatus);
    // Arguments left out of the command arrive as 0.
    EXPECT_EQ(0u, s.upgradeMode);
    EXPECT_EQ(0u, s.reserve);
    r.sent.clear();
    // Three different values show that each argument lands in its own field, in the order status,
    // mode, reserve.
    ASSERT_EQ("ok\nevent 54 sent to nodes 1\n", r.command("upgrade status 3 1 9", 0x2));
    memcpy(&s, r.sent[0].payload.data(), sizeof(s));
    EXPECT_EQ(3u, s.upgradeStatus);
    EXPECT_EQ(1u, s.upgradeMode);
    EXPECT_EQ(9u, s.reserve);

    r.sent.clear();
    EXPECT_EQ("ok\nevent 108 sent to nodes 0 1\n", r.command("upgrade finish", 0x3));
    EXPECT_EQ(EVENT_PROXY_ID_UPGRADE_NOTIFY_START_WORK, r.sent[0].id);
}

TEST(MonitorUpgrade, BadCommandsAndUnservedClustersSendNothing)
{
    Recorder r;
    // Each reply is only the beginning of the expected text. 99999999999 is refused because it
    // exceeds the u32 maximum of 4294967295, and -2 is refused instead of wrapping to a large
    // number.
    const std::pair<const char *, const char *> refused[] = {
        {"upgrade", "error: upgrade start"},
        {"upgrade begin", "error: upgrade start"},
        {"upgrade start 8", "error: bad node 8"},
        {"upgrade start x", "error: bad node x"},
        {"upgrade start 1 2", "error: upgrade start takes at most one node"},
        {"upgrade status", "error: upgrade status takes"},
        {"upgrade status 2 0 0 0", "error: upgrade status takes"},
        {"upgrade status -2", "error: not a number: -2"},
        {"upgrade status 99999999999", "error: not a number"},
        {"upgrade finish now", "error: upgrade start"},
    };
    for (const auto &[line, reply] : refused) {
        // rfind from position 0 returns 0 only when the reply starts with the expected text.
        EXPECT_EQ(0u, r.command(line, 0x7).rfind(reply, 0)) << line;
    }
    EXPECT_EQ("error: no node serves: none has joined the cluster\n", r.command("upgrade finish", 0));
    EXPECT_TRUE(r.sent.empty());
    r.answer = -1;
    // The reply names node 0, the lowest node of 0x3.
    EXPECT_EQ("error: event 108 not sent to node 0\n", r.command("upgrade finish", 0x3));
}

// What each command leaves the nodes' upgrade facts at, recorded before its
// event goes out; a status the servers pass over changes none.
TEST(MonitorUpgrade, EachCommandRecordsItsFactsBeforeItsEvent)
{
    // state and finish are compared only where sets is true; in the other rows their zeros mean
    // nothing.
    struct Case {
        const char *line;
        bool sets;
        u32 state;
        u32 finish;
    };
    // Status 2 and 3 clear the state only when mode and reserve are both 0, given or left out. A
    // mode of 1 or a reserve of 4 leaves the facts alone, as does status 1.
    const Case cases[] = {
        {"upgrade start", true, CLUSTER_UPGRADE_STATE_ONLINE, 0},
        {"upgrade start 2", true, CLUSTER_UPGRADE_STATE_ONLINE, 0},
        {"upgrade finish", true, CLUSTER_UPGRADE_STATE_ONLINE, 1},
        {"upgrade status 2", true, CLUSTER_UPGRADE_STATE_NONE, 1},
        {"upgrade status 3 0 0", true, CLUSTER_UPGRADE_STATE_NONE, 1},
        {"upgrade status 2 1", false, 0, 0},
        {"upgrade status 3 0 4", false, 0, 0},
        {"upgrade status 1", false, 0, 0},
    };
    for (const Case &c : cases) {
        // A new Recorder for each case, so the counts below start from zero.
        Recorder r;
        ASSERT_EQ(0u, r.command(c.line, 0x3).rfind("ok\n", 0)) << c.line;
        // Both nodes of 0x3 get the event even when the command records no facts.
        ASSERT_EQ(2u, r.sent.size()) << c.line;
        ASSERT_EQ(c.sets ? 1u : 0u, r.facts.size()) << c.line;
        if (c.sets) {
            EXPECT_EQ(0u, r.facts[0].second) << c.line;
            EXPECT_EQ(c.state, r.facts[0].first.upgradeState) << c.line;
            EXPECT_EQ(c.finish, r.facts[0].first.sysUpgradeFinish) << c.line;
        }
    }
}

// Recording comes first and its failure ends the command: the reason reaches the reply and no node
// hears of the upgrade.
TEST(MonitorUpgrade, FactsNotRecordedSendNoEvent)
{
    Recorder r;
    r.factsAnswer = -1;
    EXPECT_EQ("error: upgrade facts not recorded: disk full\n", r.command("upgrade start", 0x7));
    EXPECT_TRUE(r.sent.empty());
}

}  // namespace
