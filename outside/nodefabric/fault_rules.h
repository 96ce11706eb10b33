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
// match: [from <nodes>] [to <nodes>] [module <id>] [opcode <n>] [kind <kind>];
// <nodes> is '*' or a comma list of node ids; <kind> is request, oneway,
// reply (the answer to a request, which carries the request's opcode) or node
// (a node message). A rule naming an opcode matches only the messages that
// carry one (request, oneway, reply), so "drop 1 from 0 to 0 opcode 23 kind
// reply" loses node 0's answers of opcode 23 to itself and nothing else. A
// probability is a number from 0 to 1.
#ifndef VORN_OUTSIDE_NODEFABRIC_FAULT_RULES_H
#define VORN_OUTSIDE_NODEFABRIC_FAULT_RULES_H

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "outside/nodefabric/transport_frame.h"
#include "platform/types.h"

enum class FaultAction : u8 { DROP, DELAY, DUPLICATE, REORDER, PARTITION };

struct FaultRule {
    FaultAction action = FaultAction::DROP;
    u32 fromNodes = 0xFFFFu;
    u32 toNodes = 0xFFFFu;
    int module = -1;  // -1: every module
    u8 kind = 0;      // a FrameKind; 0: every kind
    bool hasOpcode = false;
    u64 opcode = 0;
    double probability = 1.0;
    u32 delayMs = 0;
    u32 jitterMs = 0;
    bool oneWay = false;  // partition only
};

// What the rules see of one frame. A kind of 0 (a caller that does not tell)
// matches no rule naming a kind or an opcode.
struct FaultFrame {
    u16 from = 0;
    u16 to = 0;
    u16 module = 0;
    u8 kind = 0;
    u64 opcode = 0;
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
    FaultDecision decide(const FaultFrame &frame);
    FaultDecision decide(u16 from, u16 to, u16 module) { return decide(FaultFrame{from, to, module, 0, 0}); }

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
