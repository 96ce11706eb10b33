// The monitor's upgrade commands: which event each raises, with what
// payload, to which nodes, and what it refuses.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "outside/notifyproxy/notifyproxy.h"
#include "tools/vorn_monitor/monitor_upgrade.h"

using namespace vornmonitor;

namespace {

struct SentEvent {
    u16 node;
    u32 id;
    std::vector<u8> payload;
};

struct Recorder {
    std::vector<SentEvent> sent;
    s32 answer = 0;
    UpgradeEventSender sender()
    {
        return [this](u16 node, u32 id, const void *param, u32 length) {
            const u8 *p = static_cast<const u8 *>(param);
            sent.push_back({node, id, std::vector<u8>(p, p + length)});
            return answer;
        };
    }
};

TEST(MonitorUpgrade, EachCommandRaisesItsEventWithEveryServingNode)
{
    Recorder r;
    EXPECT_TRUE(isUpgradeCommand("upgrade start"));
    EXPECT_FALSE(isUpgradeCommand("status"));
    EXPECT_EQ("ok\nevent 53 sent to nodes 0 2\n", upgradeCommand("upgrade start", 0x5, r.sender()));
    ASSERT_EQ(2u, r.sent.size());
    EXPECT_EQ(0u, r.sent[0].node);
    EXPECT_EQ(2u, r.sent[1].node);
    EXPECT_EQ(EVENT_PROXY_ID_ONLINE_UPGRADE, r.sent[0].id);
    ASSERT_EQ(EVENT_ONLINE_UPGRADE_MAP_LEN, r.sent[0].payload.size());
    EXPECT_EQ(0x5, r.sent[0].payload[0]);

    r.sent.clear();
    EXPECT_EQ("ok\nevent 53 sent to nodes 0 1 2\n", upgradeCommand("upgrade start 1", 0x7, r.sender()));
    EXPECT_EQ(0x2, r.sent[0].payload[0]);

    r.sent.clear();
    EXPECT_EQ("ok\nevent 54 sent to nodes 1\n", upgradeCommand("upgrade status 2", 0x2, r.sender()));
    EVENT_UPGRADE_STATUS_S s {};
    ASSERT_EQ(sizeof(s), r.sent[0].payload.size());
    memcpy(&s, r.sent[0].payload.data(), sizeof(s));
    EXPECT_EQ(2u, s.upgradeStatus);
    EXPECT_EQ(0u, s.upgradeMode);
    EXPECT_EQ(0u, s.reserve);
    r.sent.clear();
    ASSERT_EQ("ok\nevent 54 sent to nodes 1\n", upgradeCommand("upgrade status 3 1 9", 0x2, r.sender()));
    memcpy(&s, r.sent[0].payload.data(), sizeof(s));
    EXPECT_EQ(3u, s.upgradeStatus);
    EXPECT_EQ(1u, s.upgradeMode);
    EXPECT_EQ(9u, s.reserve);

    r.sent.clear();
    EXPECT_EQ("ok\nevent 108 sent to nodes 0 1\n", upgradeCommand("upgrade finish", 0x3, r.sender()));
    EXPECT_EQ(EVENT_PROXY_ID_UPGRADE_NOTIFY_START_WORK, r.sent[0].id);
}

TEST(MonitorUpgrade, BadCommandsAndUnservedClustersSendNothing)
{
    Recorder r;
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
        EXPECT_EQ(0u, upgradeCommand(line, 0x7, r.sender()).rfind(reply, 0)) << line;
    }
    EXPECT_EQ("error: no node serves: none has joined the cluster\n", upgradeCommand("upgrade finish", 0, r.sender()));
    EXPECT_TRUE(r.sent.empty());
    r.answer = -1;
    EXPECT_EQ("error: event 108 not sent to node 0\n", upgradeCommand("upgrade finish", 0x3, r.sender()));
}

}  // namespace
