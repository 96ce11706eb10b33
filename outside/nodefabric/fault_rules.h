// Transport fault rules, applied by the sending side to each frame.
//
// One rule a line, '#' comments:
//   seed <n>                                     seeds the generator, so a run
//                                                replays exactly; without it every
//                                                parse draws a fresh seed, so no two
//                                                processes share one sequence
//   drop <probability> [match]
//   delay <ms> [jitter <ms>] [match]             frames keep their order
//   duplicate <probability> [match]
//   reorder <probability> [match]                the frame goes after the next one
//   partition <nodes> <nodes> [oneway] [module <id>]
//                                                blocks both directions, or only
//                                                from the first set to the second
// match: [from <nodes>] [to <nodes>] [module <id>]; <nodes> is '*' or a comma
// list of node ids. A probability is a number from 0 to 1.
#ifndef VORN_OUTSIDE_NODEFABRIC_FAULT_RULES_H
#define VORN_OUTSIDE_NODEFABRIC_FAULT_RULES_H

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

enum class FaultAction : u8 { DROP, DELAY, DUPLICATE, REORDER, PARTITION };

struct FaultRule {
    FaultAction action = FaultAction::DROP;
    u32 fromNodes = 0xFFFFu;
    u32 toNodes = 0xFFFFu;
    int module = -1;  // -1: every module
    double probability = 1.0;
    u32 delayMs = 0;
    u32 jitterMs = 0;
    bool oneWay = false;  // partition only
};

struct FaultDecision {
    bool drop = false;
    bool partitioned = false;
    u32 copies = 1;
    u32 delayMs = 0;
    bool reorder = false;
};

class FaultRules {
public:
    // Parses a rule text; on error out is left alone and error names the line.
    static int parse(std::string_view text, FaultRules &out, std::string &error);

    bool empty() const { return rules_.empty(); }
    // The seed in effect: the named one, or the one drawn for this parse.
    u64 seed() const { return seed_; }
    bool seedNamed() const { return seedNamed_; }
    const std::vector<FaultRule> &rules() const { return rules_; }

    // Decides the fate of one frame from node `from` to node `to`. Not
    // thread-safe: the caller serialises calls (the generator advances).
    FaultDecision decide(u16 from, u16 to, u16 module);

private:
    bool chance(double p);

    std::vector<FaultRule> rules_;
    u64 seed_ = 1;
    bool seedNamed_ = false;
    std::mt19937_64 rng_{1};
};

// Text naming what happened to a frame, as written to the trace.
const char *faultActionText(const FaultDecision &d);

#endif
