/*
 * Runs short rule texts through the parser, feeds frames to decide() and compares the decisions
 * with what the text asks for; the last case feeds the parser texts it must refuse. Random rules
 * are checked by rate, by band, or by running two rule sets in lockstep, and certain ones frame by
 * frame. A decision can advance the generator of its rule set, so sets being compared must see the
 * same frames in the same order. Each case parses its own rules, so no generator state passes
 * between cases.
 */
#include "outside/nodefabric/fault_rules.h"

#include <gtest/gtest.h>

namespace {

// A failed parse is reported with its error text but does not stop the test: the caller then goes
// on with a rule set that has no rules.
FaultRules parsed(const char *text)
{
    FaultRules r;
    std::string err;
    EXPECT_EQ(FaultRules::parse(text, r, err), 0) << err;
    return r;
}

TEST(FaultRules, DropRateFollowsTheProbability)
{
    FaultRules r = parsed("seed 7\ndrop 0.2\n");
    int dropped = 0;
    const int n = 10000;
    for (int i = 0; i < n; ++i) {
        dropped += r.decide(0, 1, 1035).drop ? 1 : 0;
    }
    // With 10000 frames at 0.2 the standard deviation of the rate is sqrt(0.2 * 0.8 / 10000) =
    // 0.004, so the tolerance is five deviations wide. The named seed makes the count the same in
    // each run.
    EXPECT_NEAR(dropped / static_cast<double>(n), 0.2, 0.02);
}

TEST(FaultRules, SameSeedGivesSameDecisions)
{
    FaultRules a = parsed("seed 99\ndrop 0.5\nreorder 0.3\ndelay 10 jitter 5\n");
    FaultRules b = parsed("seed 99\ndrop 0.5\nreorder 0.3\ndelay 10 jitter 5\n");
    FaultRules c = parsed("seed 100\ndrop 0.5\nreorder 0.3\ndelay 10 jitter 5\n");
    int differ = 0;
    for (int i = 0; i < 200; ++i) {
        FaultDecision x = a.decide(0, 1, 1);
        FaultDecision y = b.decide(0, 1, 1);
        FaultDecision z = c.decide(0, 1, 1);
        ASSERT_EQ(x.drop, y.drop);
        ASSERT_EQ(x.reorder, y.reorder);
        ASSERT_EQ(x.delayMs, y.delayMs);
        // Only the drops of the third set are compared. One difference in 200 frames is enough to
        // show that the seed reaches the generator.
        differ += (x.drop != z.drop) ? 1 : 0;
    }
    EXPECT_GT(differ, 0);
}

TEST(FaultRules, ANamedSeedReplaysTheSameDropsInEveryParse)
{
    FaultRules a = parsed("seed 42\ndrop 0.3\n");
    // The seed line comes after the rule here: it must govern the whole text, wherever it stands.
    FaultRules b = parsed("drop 0.3\nseed 42\n");
    EXPECT_TRUE(a.seedNamed());
    EXPECT_EQ(a.seed(), 42u);
    EXPECT_EQ(b.seed(), 42u);
    for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(a.decide(0, 1, 1035).drop, b.decide(0, 1, 1035).drop) << "frame " << i;
    }
}

// Without a seed line, processes started under the same rules (every new
// client) must not lose the same frames: each parse draws its own seed.
TEST(FaultRules, WithoutASeedEachParseDrawsItsOwnSequence)
{
    FaultRules a = parsed("drop 0.3\n");
    FaultRules b = parsed("drop 0.3\n");
    EXPECT_FALSE(a.seedNamed());
    EXPECT_NE(a.seed(), b.seed());
    int differ = 0;
    for (int i = 0; i < 500; ++i) {
        differ += a.decide(0, 1, 1035).drop != b.decide(0, 1, 1035).drop ? 1 : 0;
    }
    EXPECT_GT(differ, 0);
}

// The seed drawn for a parse is reported, so a run seen to fail can be
// replayed by naming it.
TEST(FaultRules, TheDrawnSeedReplaysWhenNamed)
{
    FaultRules drawn = parsed("drop 0.5\nreorder 0.2\n");
    // Uses the seed as reported, in decimal, so the parser must accept whatever value a parse can
    // draw. The temporary string lives until parsed() returns, which is long enough for its
    // c_str().
    FaultRules replay = parsed(("seed " + std::to_string(drawn.seed()) + "\ndrop 0.5\nreorder 0.2\n").c_str());
    for (int i = 0; i < 500; ++i) {
        FaultDecision x = drawn.decide(1, 2, 1);
        FaultDecision y = replay.decide(1, 2, 1);
        ASSERT_EQ(x.drop, y.drop) << "frame " << i;
        ASSERT_EQ(x.reorder, y.reorder) << "frame " << i;
    }
}

TEST(FaultRules, OneWayPartitionBlocksOneDirectionOnly)
{
    FaultRules r = parsed("partition 0 2 oneway\n");
    EXPECT_TRUE(r.decide(0, 2, 1035).partitioned);
    EXPECT_FALSE(r.decide(2, 0, 1035).drop);
    EXPECT_FALSE(r.decide(0, 1, 1035).drop);
    EXPECT_FALSE(r.decide(1, 2, 1035).drop);
}

TEST(FaultRules, TwoWayPartitionBlocksBothDirectionsBetweenSets)
{
    FaultRules r = parsed("partition 0,1 2,3\n");
    struct Case {
        u16 from, to;
        bool blocked;
    } cases[] = {{0, 2, true}, {2, 0, true}, {1, 3, true}, {3, 1, true}, {0, 1, false}, {2, 3, false}, {0, 4, false}};
    for (const auto &c : cases) {
        // The text holds a partition rule alone, so this also pins that a blocked frame is marked
        // as dropped, not just as partitioned. Pairs inside one set, and pairs with a node in
        // neither, pass.
        EXPECT_EQ(r.decide(c.from, c.to, 1).drop, c.blocked) << c.from << "->" << c.to;
    }
    // Healing: rules replaced by nothing.
    FaultRules healed = parsed("");
    EXPECT_FALSE(healed.decide(0, 2, 1).drop);
}

TEST(FaultRules, MatchOnNodesAndModule)
{
    FaultRules r = parsed("drop 1 from 1 to 2 module 1037\n");
    EXPECT_TRUE(r.decide(1, 2, 1037).drop);
    // The refused frames differ from the rule in the module, in the direction and in the source
    // node, so each of these conditions has to hold for a match.
    EXPECT_FALSE(r.decide(1, 2, 1035).drop);
    EXPECT_FALSE(r.decide(2, 1, 1037).drop);
    EXPECT_FALSE(r.decide(0, 2, 1037).drop);
}

// One message's answers between two nodes, and nothing else: not its
// request, not another opcode's answer, not the answer to another node, not
// a node message, and not a caller that does not say what the frame is.
TEST(FaultRules, MatchOnOpcodeAndKind)
{
    FaultRules r = parsed("drop 1 from 0 to 0 opcode 23 kind reply\n");
    struct Case {
        FaultFrame frame;
        bool dropped;
    } cases[] = {
        {{0, 0, 1001, FRAME_REPLY, 23}, true},
        {{0, 0, 7, FRAME_REPLY, 23}, true},
        {{0, 0, 1001, FRAME_REQUEST, 23}, false},
        {{0, 0, 1001, FRAME_ONEWAY, 23}, false},
        {{0, 0, 1001, FRAME_REPLY, 24}, false},
        {{0, 1, 1001, FRAME_REPLY, 23}, false},
        {{1, 0, 1001, FRAME_REPLY, 23}, false},
        {{0, 0, 1001, FRAME_KELT, 23}, false},
        {{0, 0, 1001, 0, 23}, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(r.decide(c.frame).drop, c.dropped)
            << c.frame.from << "->" << c.frame.to << " kind " << int(c.frame.kind) << " opcode " << c.frame.opcode;
    }
    // The three-argument decide() passes kind 0 and opcode 0.
    EXPECT_FALSE(r.decide(0, 0, 1001).drop) << "a frame of no told kind matched an opcode rule";

    // An opcode alone takes every message carrying it, but no node message,
    // whose header has no opcode; a kind alone takes every frame of it.
    FaultRules op = parsed("drop 1 opcode 0\n");
    EXPECT_TRUE(op.decide(FaultFrame{2, 3, 1, FRAME_ONEWAY, 0}).drop);
    EXPECT_TRUE(op.decide(FaultFrame{2, 3, 1, FRAME_REQUEST, 0}).drop);
    EXPECT_FALSE(op.decide(FaultFrame{2, 3, 1, FRAME_KELT, 0}).drop);
    FaultRules node = parsed("delay 40 kind node\n");
    EXPECT_EQ(node.decide(FaultFrame{2, 3, 1, FRAME_KELT, 0}).delayMs, 40u);
    EXPECT_EQ(node.decide(FaultFrame{2, 3, 1, FRAME_REPLY, 0}).delayMs, 0u);
}

TEST(FaultRules, DelayJitterStaysInItsBand)
{
    FaultRules r = parsed("seed 3\ndelay 50 jitter 20 to 1\n");
    bool sawLow = false;
    bool sawHigh = false;
    for (int i = 0; i < 500; ++i) {
        u32 d = r.decide(0, 1, 1).delayMs;
        ASSERT_GE(d, 30u);
        ASSERT_LE(d, 70u);
        // The band is 50 - 20 = 30 to 50 + 20 = 70. Seeing values below 45 and above 55 shows that
        // the jitter works both ways, which a fixed delay of 50 would not.
        sawLow |= d < 45;
        sawHigh |= d > 55;
    }
    EXPECT_TRUE(sawLow && sawHigh);
    EXPECT_EQ(r.decide(0, 2, 1).delayMs, 0u);
}

TEST(FaultRules, DuplicateAndReorderAlwaysWhenCertain)
{
    FaultRules r = parsed("duplicate 1\nreorder 1\n");
    FaultDecision d = r.decide(0, 0, 1);
    // copies counts the frame itself, so 2 means one extra.
    EXPECT_EQ(d.copies, 2u);
    EXPECT_TRUE(d.reorder);
    EXPECT_FALSE(d.drop);
}

// Covers numbers out of range (node ids end at 15, and module 70000 does not fit 16 bits), missing
// or malformed values, and words that do not go together, such as an opcode with kind node.
TEST(FaultRules, BadRulesAreRefusedWholly)
{
    const char *bad[] = {
        "drop 1.5",      "drop -0.1",         "drop x",          "drop",           "delay ten",
        "delay 10 jitter", "partition 0",     "partition 0 16",  "explode 1",      "drop 0.1 from 16",
        "drop 0.1 module 70000", "seed -1",   "drop 0.1 oneway", "partition 0 1 jitter 3", "drop 0.1 to 1,",
        "drop 1 opcode",  "drop 1 opcode x",   "drop 1 opcode -1", "drop 1 kind answer", "drop 1 kind",
        "drop 1 opcode 23 kind node", "partition 0 1 opcode 23", "partition 0 1 kind reply",
    };
    for (const char *line : bad) {
        // Starts from one valid rule, so that both clearing the rules and adding to them on a
        // refused text would change the count checked below.
        FaultRules r = parsed("drop 1\n");
        std::string err;
        EXPECT_EQ(FaultRules::parse(line, r, err), -1) << line;
        EXPECT_FALSE(err.empty());
        EXPECT_EQ(r.rules().size(), 1u) << "refused text must leave the rules: " << line;
    }
}

}  // namespace
