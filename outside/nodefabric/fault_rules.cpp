/*
 * Reads fault rules from text and decides for each frame whether it is dropped, delayed,
 * duplicated or reordered. Parsing fills a separate object line by line and replaces the caller's
 * only when the whole text is valid. For a frame, the rules are tried in the order they were
 * written: a partition or a drop that takes effect ends the search, while the other effects add up
 * in one decision. Random choices share one generator, so a named seed repeats the decisions only
 * for the same rules and the same sequence of frames. Nothing here takes a lock, so calls that
 * decide on the same object must not overlap.
 */
#include "outside/nodefabric/fault_rules.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <sstream>

#include "outside/nodefabric/node_config.h"

namespace {

// from_chars takes no leading blank or plus sign, and the end check refuses trailing text such as
// "12x". out is written only on success.
bool parseU64(const std::string &s, u64 maxValue, u64 &out)
{
    if (s.empty()) {
        return false;
    }
    u64 v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    if (ec != std::errc() || end != s.data() + s.size() || v > maxValue) {
        return false;
    }
    out = v;
    return true;
}

bool parseProbability(const std::string &s, double &out)
{
    if (s.empty()) {
        return false;
    }
    char *end = nullptr;
    double v = strtod(s.c_str(), &end);
    // Written as a negated range test so that NaN, for which every comparison is false, is refused
    // as well.
    if (end != s.c_str() + s.size() || !(v >= 0.0 && v <= 1.0)) {
        return false;
    }
    out = v;
    return true;
}

// Builds a bitmap with one bit per node id: "0,2" becomes binary 101, which is 5. "*" sets the low
// 16 bits.
bool parseNodes(const std::string &s, u32 &out)
{
    if (s == "*") {
        out = 0xFFFFu;
        return true;
    }
    u32 map = 0;
    std::stringstream ss(s);
    std::string item;
    size_t items = 0;
    while (std::getline(ss, item, ',')) {
        u64 id = 0;
        if (!parseU64(item, NODE_CONFIG_MAX_NODES - 1, id)) {
            return false;
        }
        map |= 1u << id;
        ++items;
    }
    // getline gives no empty last item for "1,", so a trailing comma needs its own test. An empty
    // item in the middle, as in "1,,2", already fails in parseU64.
    if (items == 0 || s.back() == ',') {
        return false;
    }
    out = map;
    return true;
}

bool parseKind(const std::string &s, u8 &out)
{
    struct Row {
        const char *word;
        FrameKind kind;
    };
    static const Row rows[] = {
        {"request", FRAME_REQUEST}, {"oneway", FRAME_ONEWAY}, {"reply", FRAME_REPLY}, {"node", FRAME_KELT},
    };
    for (const auto &r : rows) {
        if (s == r.word) {
            out = r.kind;
            return true;
        }
    }
    return false;
}

// The kinds of frame whose header carries a message's opcode.
bool carriesOpcode(u8 kind) { return kind == FRAME_REQUEST || kind == FRAME_ONEWAY || kind == FRAME_REPLY; }

// Reads the optional words behind a rule's main argument.
bool parseOptions(const std::vector<std::string> &words, size_t i, FaultRule &rule)
{
    // Each branch names the actions its word is allowed for. A misplaced or unknown word, or one
    // whose value is missing, reaches the final else and refuses the whole rule.
    while (i < words.size()) {
        const std::string &w = words[i];
        bool hasValue = i + 1 < words.size();
        u64 n = 0;
        if (w == "from" && hasValue && rule.action != FaultAction::PARTITION) {
            if (!parseNodes(words[i + 1], rule.fromNodes)) return false;
        } else if (w == "to" && hasValue && rule.action != FaultAction::PARTITION) {
            if (!parseNodes(words[i + 1], rule.toNodes)) return false;
        } else if (w == "module" && hasValue) {
            if (!parseU64(words[i + 1], 0xFFFF, n)) return false;
            // Held as a signed int because matches reads a negative module as "any module".
            rule.module = static_cast<int>(n);
        } else if (w == "opcode" && hasValue && rule.action != FaultAction::PARTITION) {
            if (!parseU64(words[i + 1], ~0ull, rule.opcode)) return false;
            rule.hasOpcode = true;
        } else if (w == "kind" && hasValue && rule.action != FaultAction::PARTITION) {
            if (!parseKind(words[i + 1], rule.kind)) return false;
        } else if (w == "jitter" && hasValue && rule.action == FaultAction::DELAY) {
            if (!parseU64(words[i + 1], 600000, n)) return false;
            rule.jitterMs = static_cast<u32>(n);
        } else if (w == "oneway" && rule.action == FaultAction::PARTITION) {
            rule.oneWay = true;
            // This word has no value, so it advances by one and skips the step of two below.
            ++i;
            continue;
        } else {
            return false;
        }
        i += 2;
    }
    // Node messages carry no opcode: such a rule could never match.
    return !(rule.hasOpcode && rule.kind != 0 && !carriesOpcode(rule.kind));
}

// words must not be empty; parse ensures this by skipping blank lines. On failure the rule may be
// partly filled, and the caller has to discard it.
bool parseRule(const std::vector<std::string> &words, FaultRule &rule)
{
    struct Row {
        const char *word;
        FaultAction action;
    };
    static const Row rows[] = {
        {"drop", FaultAction::DROP},       {"delay", FaultAction::DELAY},
        {"duplicate", FaultAction::DUPLICATE}, {"reorder", FaultAction::REORDER},
        {"partition", FaultAction::PARTITION},
    };
    const Row *row = nullptr;
    for (const auto &r : rows) {
        if (words[0] == r.word) row = &r;
    }
    if (row == nullptr || words.size() < 2) {
        return false;
    }
    rule = FaultRule{};
    rule.action = row->action;
    u64 n = 0;
    switch (rule.action) {
        case FaultAction::DELAY:
            if (!parseU64(words[1], 600000, n)) return false;
            rule.delayMs = static_cast<u32>(n);
            return parseOptions(words, 2, rule);
        case FaultAction::PARTITION:
            // A partition takes two node sets where the other actions take one argument, so its
            // options start at word 3. "partition 0 1,2" gives the maps 1 and 6.
            if (words.size() < 3 || !parseNodes(words[1], rule.fromNodes) || !parseNodes(words[2], rule.toNodes)) {
                return false;
            }
            return parseOptions(words, 3, rule);
        default:
            if (!parseProbability(words[1], rule.probability)) return false;
            return parseOptions(words, 2, rule);
    }
}

// All conditions given in a rule must hold together. A kind of 0 stands for any kind. Node ids are
// used as shift counts, so decide checks their range before calling this.
bool matches(const FaultRule &r, const FaultFrame &f)
{
    const u16 from = f.from;
    const u16 to = f.to;
    if (r.module >= 0 && r.module != f.module) {
        return false;
    }
    if (r.kind != 0 && r.kind != f.kind) {
        return false;
    }
    // A frame whose kind carries no opcode never matches an opcode rule, whatever its opcode field
    // holds.
    if (r.hasOpcode && (!carriesOpcode(f.kind) || r.opcode != f.opcode)) {
        return false;
    }
    bool forward = ((r.fromNodes >> from) & 1u) && ((r.toNodes >> to) & 1u);
    if (r.action != FaultAction::PARTITION || r.oneWay) {
        return forward;
    }
    // A partition cuts both directions unless it is one-way. With the maps 1 and 6, a frame from
    // node 2 to node 0 matches only here, and one from node 1 to node 2 matches neither way.
    bool backward = ((r.toNodes >> from) & 1u) && ((r.fromNodes >> to) & 1u);
    return forward || backward;
}

// A seed of its own for every process and every parse: a fixed default
// would make every process that starts under the same rules lose the same
// frames (every new client its first one under a drop rule).
u64 freshSeed()
{
    std::random_device rd;
    u64 seed = (static_cast<u64>(rd()) << 32) ^ rd();
    // random_device may be deterministic on some implementations, so the process id and the clock
    // are mixed in as well.
    seed ^= static_cast<u64>(getpid()) << 16;
    seed ^= static_cast<u64>(std::chrono::steady_clock::now().time_since_epoch().count());
    return seed;
}

}  // namespace

int FaultRules::parse(std::string_view text, FaultRules &out, std::string &error)
{
    // Rules are collected here, so a bad line leaves out exactly as it was and only error is set.
    FaultRules parsed;
    std::stringstream lines{std::string(text)};
    std::string line;
    unsigned lineNo = 0;
    while (std::getline(lines, line)) {
        ++lineNo;
        // Comments are cut before the line is split, so a line with nothing else counts as blank
        // but still advances lineNo.
        size_t hash = line.find('#');
        if (hash != std::string::npos) {
            line.resize(hash);
        }
        std::stringstream ws(line);
        std::vector<std::string> words;
        std::string w;
        while (ws >> w) {
            words.push_back(w);
        }
        if (words.empty()) {
            continue;
        }
        if (words[0] == "seed") {
            u64 seed = 0;
            if (words.size() != 2 || !parseU64(words[1], ~0ull, seed)) {
                error = "line " + std::to_string(lineNo) + ": bad seed";
                return -1;
            }
            // A seed line may stand anywhere, and the last one wins, because the generator is
            // seeded only after all lines are read.
            parsed.seed_ = seed;
            parsed.seedNamed_ = true;
            continue;
        }
        FaultRule rule;
        if (!parseRule(words, rule)) {
            error = "line " + std::to_string(lineNo) + ": bad rule \"" + line.substr(0, 80) + "\"";
            return -1;
        }
        parsed.rules_.push_back(rule);
    }
    if (!parsed.seedNamed_) {
        parsed.seed_ = freshSeed();
    }
    parsed.rng_.seed(parsed.seed_);
    out = std::move(parsed);
    return 0;
}

bool FaultRules::chance(double p)
{
    // Certain and impossible outcomes return without drawing a number, so such rules do not shift
    // the random sequence seen by the others.
    if (p >= 1.0) {
        return true;
    }
    if (p <= 0.0) {
        return false;
    }
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p;
}

FaultDecision FaultRules::decide(const FaultFrame &frame)
{
    FaultDecision d;
    // A node id outside the bitmap's range gets the default decision, with no rule applied.
    if (frame.from >= NODE_CONFIG_MAX_NODES || frame.to >= NODE_CONFIG_MAX_NODES) {
        return d;
    }
    for (const auto &r : rules_) {
        if (!matches(r, frame)) {
            continue;
        }
        switch (r.action) {
            case FaultAction::PARTITION:
                d.drop = true;
                d.partitioned = true;
                return d;
            case FaultAction::DROP:
                if (chance(r.probability)) {
                    // Effects gathered from earlier rules stay in the decision, so drop has to be
                    // tested before them, as faultActionText does.
                    d.drop = true;
                    return d;
                }
                break;
            case FaultAction::DELAY: {
                u32 delay = r.delayMs;
                if (r.jitterMs > 0) {
                    // The sum is formed in signed 64 bits because it can fall below zero. A delay
                    // of 100 with jitter 30 gives 70 to 130; a delay of 10 with a draw of -25 is
                    // raised from -15 to 0.
                    s64 j = std::uniform_int_distribution<s64>(-static_cast<s64>(r.jitterMs), r.jitterMs)(rng_);
                    delay = static_cast<u32>(std::max<s64>(0, static_cast<s64>(delay) + j));
                }
                // Delays of several matching rules add up: 100 and 50 hold the frame for 150.
                d.delayMs += delay;
                break;
            }
            case FaultAction::DUPLICATE:
                // Assigned, not added, so two matching duplicate rules still give two copies.
                if (chance(r.probability)) d.copies = 2;
                break;
            case FaultAction::REORDER:
                if (chance(r.probability)) d.reorder = true;
                break;
        }
    }
    return d;
}

// Gives one word for a decision that may combine several effects, so the order of the tests is the
// priority: a frame both duplicated and delayed reads "duplicate".
const char *faultActionText(const FaultDecision &d)
{
    if (d.partitioned) return "partition";
    if (d.drop) return "drop";
    if (d.copies > 1) return "duplicate";
    if (d.reorder) return "reorder";
    if (d.delayMs > 0) return "delay";
    return "send";
}
