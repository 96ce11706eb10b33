/*
 * Plays a text script against a simulated Paxos cluster and returns an empty string, or the first
 * failure with its line number. runScenario cuts the text into lines and words and hands them one
 * by one to a Runner, which holds the single Sim that all the commands share. The nodes command
 * has to come first because it builds that Sim; later commands either act on it or, through
 * expect, compare its state with what the script says. After each command that went through, the
 * simulator's own checks are asked as well. Failures travel as strings all the way up, so an empty
 * string means success at every level.
 */
#include "ballot/sim/paxos_sim_scenario.h"

#include <cstdlib>
#include <memory>
#include <sstream>

#include "ballot/sim/paxos_sim.h"

namespace ballot_sim {

namespace {

// Only the first character is looked at, and the variable can only switch SQLite on: unset or
// different, it leaves the choice to the script's sqlite word.
bool forceSqlite()
{
    const char *v = getenv("BALLOT_SIM_SQLITE");
    return v != nullptr && *v == '1';
}

// One row of the table that turns a message name in a script into its wire kind.
struct KindName {
    const char *name;
    uint32_t kind;
};

// A kind missing here cannot be named in drop, forge or expect sent. No row may have kind 0, since
// kindOfName returns 0 for a name it does not find.
const KindName kKinds[] = {
    {"CATCHUP", PAXOS_MSG_CATCHUP}, {"CATCHUP_ACK", PAXOS_MSG_CATCHUP_ACK}, {"BEGIN", PAXOS_MSG_BEGIN},
    {"ACCEPT", PAXOS_MSG_ACCEPT},   {"COMMIT", PAXOS_MSG_COMMIT},           {"COMMIT_ACK", PAXOS_MSG_COMMIT_ACK},
    {"COLLECT", PAXOS_MSG_COLLECT}, {"LAST", PAXOS_MSG_LAST},  {"RECOVERY_COMMIT", PAXOS_MSG_RECOVERY_COMMIT},
    {"COP", PAXOS_MSG_COP},         {"COP_ACK", PAXOS_MSG_COP_ACK}, {"ACTIVATE", PAXOS_MSG_ACTIVATE},
    {"ACTIVATE_ACK", PAXOS_MSG_ACTIVATE_ACK},
};

// NONE doubles as the answer for an unknown name, which fail-io then refuses with its usage line.
PaxosIoFault ioFaultNamed(const std::string &name)
{
    const std::pair<const char *, PaxosIoFault> kNames[] = {{"eio", PaxosIoFault::EIO_WRITE},
                                                            {"enospc", PaxosIoFault::ENOSPC_WRITE},
                                                            {"short", PaxosIoFault::SHORT_WRITE},
                                                            {"sync", PaxosIoFault::FAILED_SYNC}};
    for (const auto &n : kNames) {
        if (name == n.first) {
            return n.second;
        }
    }
    return PaxosIoFault::NONE;
}

// Splits on any run of whitespace, so indentation and repeated spaces do not matter, and a blank
// line gives an empty list.
std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    std::string s;
    while (in >> s) {
        w.push_back(s);
    }
    return w;
}

// Takes plain decimal digits only and leaves *out alone on failure, so callers can preset a
// default. The digit test matters because stoull would accept a sign and wrap "-1" to a huge
// value. With at most 18 digits the value stays below 10^18, so stoull cannot throw for range.
bool number(const std::string &s, uint64_t *out)
{
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 18) {
        return false;
    }
    *out = std::stoull(s);
    return true;
}

// "A->B" into two node indexes below n.
bool arrow(const std::string &s, uint32_t n, uint32_t *a, uint32_t *b)
{
    size_t p = s.find("->");
    uint64_t x = 0;
    uint64_t y = 0;
    // Both numbers are parsed before the range test, so x and y are real values when compared with
    // n. With n = 3, "0->2" passes and "0->3" does not.
    if (p == std::string::npos || !number(s.substr(0, p), &x) || !number(s.substr(p + 2), &y) || x >= n || y >= n) {
        return false;
    }
    *a = static_cast<uint32_t>(x);
    *b = static_cast<uint32_t>(y);
    return true;
}

// A value word: NAME, or NAME*SIZE for NAME padded to SIZE bytes.
std::string valueOf(const std::string &word)
{
    size_t star = word.find('*');
    uint64_t size = 0;
    // A word that does not fit the NAME*SIZE form, or asks for more than 1 MiB, is used literally,
    // star included.
    if (star == std::string::npos || !number(word.substr(star + 1), &size) || size > (1u << 20)) {
        return word;
    }
    std::string v = word.substr(0, star);
    // The max keeps a name longer than SIZE whole: "abc*5" becomes "abc..", while "abc*2" stays
    // "abc".
    v.resize(std::max<size_t>(v.size(), size), '.');
    return v;
}

// Interprets one command at a time and keeps the simulator alive between them. The words must not
// be empty, as w[0] is read at once; runScenario skips blank lines for that reason.
class Runner {
public:
    explicit Runner(std::string dir) : dir_(std::move(dir)) {}

    // Empty, or what went wrong with this command.
    std::string command(const std::vector<std::string> &w)
    {
        const std::string &c = w[0];
        if (c == "nodes") {
            uint64_t n = 0;
            uint64_t spares = 0;
            // When the word is absent, sp equals w.size(), which the test below takes as no
            // spares. The words spare, nvram and sqlite are found anywhere on the line, but strong
            // counts only as the third word.
            size_t sp = std::find(w.begin(), w.end(), "spare") - w.begin();
            bool nvram = std::find(w.begin(), w.end(), "nvram") != w.end();
            bool sqlite = std::find(w.begin(), w.end(), "sqlite") != w.end();
            // An existing sim_ is refused here, so one script has one cluster. Members and spares
            // share the limit of 9: "nodes 5 spare 4" fits, "nodes 5 spare 5" does not.
            if (sim_ || w.size() < 2 || !number(w[1], &n) || n < 1 || n > 9 ||
                (sp < w.size() && (sp + 1 >= w.size() || !number(w[sp + 1], &spares) || n + spares > 9))) {
                return "nodes N [strong] [spare M] [nvram] [sqlite] (1 to 9 in all), once, first";
            }
            // Only the members of the first map are strongly consistent; the
            // spares keep the default until a map names them.
            sim_ = std::make_unique<Sim>(static_cast<uint32_t>(n), dir_, 1, static_cast<uint32_t>(spares), nvram,
                                         sqlite || forceSqlite(), w.size() > 2 && w[2] == "strong");
            // The checks go in before settle, so the first leader's recovery already runs under
            // them.
            addStandardChecks(*sim_);
            sim_->settle();  // the first leader's recovery
            return sim_->ok() ? "" : sim_->error();
        }
        if (!sim_) {
            return "the first command is nodes N";
        }
        std::string r = other(w);
        // The command's own message wins; only when it has none is a broken check reported. Asking
        // after each command ties the break to the script line that brought it out.
        if (r.empty() && !sim_->ok()) {
            r = sim_->error();
        }
        return r;
    }

private:
    // Accepts only an index below the simulator's size, so the calls that follow can use it
    // without a range test.
    bool nodeArg(const std::string &s, uint32_t *i) const
    {
        uint64_t v = 0;
        if (!number(s, &v) || v >= sim_->size()) {
            return false;
        }
        *i = static_cast<uint32_t>(v);
        return true;
    }

    // Reads node numbers from word from to the end of the line. An empty list counts as a failure,
    // and out may be partly filled when it returns false, so callers drop it then. Duplicates and
    // order are kept as written.
    bool nodeList(const std::vector<std::string> &w, size_t from, std::vector<uint32_t> *out) const
    {
        for (size_t k = from; k < w.size(); k++) {
            uint32_t i = 0;
            if (!nodeArg(w[k], &i)) {
                return false;
            }
            out->push_back(i);
        }
        return !out->empty();
    }

    // Each branch tests the command's name and its arguments together, so a known command with
    // malformed arguments usually falls through to the last line and is reported as unreadable.
    // Branches with a usage text of their own check their arguments inside instead. The tests fill
    // a, b and n as they go, which is why a branch may use them at once.
    std::string other(const std::vector<std::string> &w)
    {
        const std::string &c = w[0];
        Sim &sim = *sim_;
        uint32_t a = 0;
        uint32_t b = 0;
        uint64_t n = 0;
        if (c == "propose" && w.size() > 1) {
            for (size_t k = 1; k < w.size(); k++) {
                sim.propose(valueOf(w[k]));
            }
            return "";
        }
        if (c == "fill" && w.size() == 2 && number(w[1], &n) && n <= 10000) {
            // Many small values at once: fill1, fill2, ...
            for (uint64_t k = 1; k <= n; k++) {
                sim.propose("fill" + std::to_string(k));
            }
            return "";
        }
        if (c == "run") {
            sim.settle();
            return "";
        }
        if (c == "tick" && w.size() == 2 && number(w[1], &n)) {
            sim.runFor(n * 100);
            return "";
        }
        if (c == "drop" && (w.size() == 3 || (w.size() == 5 && w[3] == "after" && number(w[4], &n))) &&
            arrow(w[1], sim.size(), &a, &b)) {
            // Kind 0 stands for every kind and is written "*"; an unknown name also gives 0, so
            // the two are told apart by the word itself. Without "after", n is still 0 from its
            // declaration.
            uint32_t kind = w[2] == "*" ? 0 : kindOfName(w[2]);
            if (kind == 0 && w[2] != "*") {
                return "unknown message kind " + w[2];
            }
            sim.block(static_cast<uint16_t>(a), static_cast<uint16_t>(b), kind, static_cast<uint32_t>(n));
            return "";
        }
        if (c == "cut" && w.size() == 3 && nodeArg(w[1], &a) && nodeArg(w[2], &b)) {
            // A block works in one direction, so cutting a link takes two.
            sim.block(static_cast<uint16_t>(a), static_cast<uint16_t>(b), 0);
            sim.block(static_cast<uint16_t>(b), static_cast<uint16_t>(a), 0);
            return "";
        }
        if (c == "heal") {
            sim.unblockAll();
            return "";
        }
        if (c == "faults" && w.size() > 1) {
            std::string text;
            for (size_t k = 1; k < w.size(); k++) {
                // Puts the rule text back together from words, with a semicolon standing alone as
                // the line break: "x y ; z" becomes the lines "x y " and "z ". A semicolon glued
                // to a word stays part of it.
                text += w[k] == ";" ? "\n" : w[k] + " ";
            }
            return sim.setFaults(text) ? "" : "bad fault rules";
        }
        if ((c == "kill" || c == "restart") && w.size() == 2 && nodeArg(w[1], &a)) {
            c == "kill" ? sim.kill(a) : sim.restart(a);
            return "";
        }
        if (c == "replace" && w.size() == 1) {
            sim.replace();
            return "";
        }
        if (c == "copy" && w.size() == 3 && nodeArg(w[1], &a) && nodeArg(w[2], &b)) {
            // Node a's database is replaced by a copy of node b's.
            return sim.copyDatabase(a, b) ? "" : "node " + w[2] + " has applied no more than node " + w[1];
        }
        if (c == "remove-logs" && w.size() == 2 && nodeArg(w[1], &a)) {
            sim.removeLogs(a);
            return "";
        }
        if (c == "snapshot" && w.size() == 3 && nodeArg(w[1], &a) && number(w[2], &n)) {
            sim.lowerSnapshot(a, n);
            return "";
        }
        if (c == "event" && (w.size() == 2 || w.size() == 3) && nodeArg(w[1], &a) &&
            (w.size() == 2 || nodeArg(w[2], &b))) {
            // A node-fault event reaches node a (about member b, else a
            // itself: a reconfiguration's wait does not ask which).
            int32_t r = sim.nodeFault(a, w.size() == 3 ? b : a);
            return r == 0 ? "" : "event refused: " + std::to_string(r);
        }
        if (c == "reconf") {
            std::vector<uint32_t> to;
            if (!nodeList(w, 1, &to)) {
                return "reconf N...";
            }
            // No result comes back here; a script reads the outcome later with expect reconf.
            sim.reconfigure(to);
            return "";
        }
        if (c == "elect" && w.size() >= 2 && nodeArg(w[1], &a)) {
            std::vector<uint32_t> only;
            bool anew = w.size() > 2 && w[2] == "anew";
            // The optional anew moves the members keyword from word 2 to word 3. In "elect 1 anew
            // members 0 2" the list starts at word 4. Without members, only stays empty.
            size_t at = anew ? 3 : 2;
            if (w.size() > at && (w[at] != "members" || !nodeList(w, at + 1, &only))) {
                return "elect N [anew] [members N...]";
            }
            sim.elect(a, only, anew);
            return "";
        }
        if (c == "fail-write" && w.size() >= 2 && nodeArg(w[1], &a)) {
            // The default count of one failure is set before the parsing, which overwrites it only
            // when a COUNT is given.
            n = 1;
            uint64_t skip = 0;
            if ((w.size() >= 3 && !number(w[2], &n)) || (w.size() == 4 && !number(w[3], &skip)) || w.size() > 4) {
                return "fail-write N [COUNT [SKIP]]";
            }
            sim.failWrites(a, static_cast<int>(n), static_cast<int>(skip));
            return "";
        }
        if (c == "instances" && w.size() == 3 && nodeArg(w[1], &a) && number(w[2], &n) && n >= 1 && n <= 255) {
            sim.instances(a, static_cast<uint32_t>(n));
            return "";
        }
        if (c == "stop-retry" && w.size() == 2 && nodeArg(w[1], &a)) {
            sim.stopRetry(a);
            return "";
        }
        if (c == "fail-io" && w.size() >= 3 && w.size() <= 5 && nodeArg(w[1], &a)) {
            uint64_t skip = 0;
            PaxosIoFault fault = ioFaultNamed(w[2]);
            bool epoch = w.back() == "epoch";
            // epoch is recognised only as the last word and taken off the count, so SKIP is looked
            // for only among the rest. "fail-io 1 sync 2 epoch" has five words, counts four and
            // skips 2; "fail-io 1 sync epoch" counts three and skips 0.
            size_t counted = w.size() - (epoch ? 1 : 0);
            if (fault == PaxosIoFault::NONE || counted < 3 || counted > 4 || (counted == 4 && !number(w[3], &skip))) {
                return "fail-io N eio|enospc|short|sync [SKIP] [epoch]";
            }
            sim.failIo(a, fault, static_cast<uint32_t>(skip), epoch ? PaxosIoFile::EPOCH : PaxosIoFile::LOG);
            return "";
        }
        if (c == "shrink") {
            std::vector<uint32_t> keep;
            if (!nodeList(w, 1, &keep)) {
                return "shrink N...";
            }
            // Unlike reconf, shrink answers at once with a code, and any code but 0 stops the
            // script.
            int32_t r = sim.shrink(keep);
            return r == 0 ? "" : "shrink refused with " + std::to_string(r);
        }
        if (c == "forge" && w.size() == 4 && arrow(w[1], sim.size(), &a, &b) &&
            (w[2] == "BEGIN" || w[2] == "COMMIT" || w[2] == "COLLECT")) {
            // The value is passed as written, without the NAME*SIZE padding that propose applies.
            sim.forge(a, b, kindOfName(w[2]), w[3]);
            return "";
        }
        if (c == "expect" && w.size() > 1) {
            return expect(w);
        }
        return "cannot read the command";
    }

    // Compares the simulator's present state with the script and changes nothing by a command of
    // its own; a script that needs pending work finished puts run or tick before it. The returned
    // text gives the found value where it can, to help in reading a failure.
    std::string expect(const std::vector<std::string> &w)
    {
        Sim &sim = *sim_;
        const std::string &what = w[1];
        uint32_t a = 0;
        uint64_t x = 0;
        uint64_t y = 0;
        if (what == "committed" && w.size() >= 5 && w[3] == "on") {
            size_t dots = w[2].find("..");
            std::vector<uint32_t> on;
            if (dots == std::string::npos || !number(w[2].substr(0, dots), &x) || !number(w[2].substr(dots + 2), &y) ||
                !nodeList(w, 4, &on)) {
                return "expect committed A..B on N...";
            }
            for (uint32_t i : on) {
                const SimNode &node = sim.node(i);
                // Both ends are included: 3..5 looks for versions 3, 4 and 5 on each listed node.
                for (uint64_t v = x; v <= y; v++) {
                    if (node.applied.count(v) == 0) {
                        return "node " + std::to_string(i) + " has not applied version " + std::to_string(v);
                    }
                }
            }
            return "";
        }
        if (what == "result" && w.size() == 4 && number(w[3], &x)) {
            // Reports are keyed by the full value, so the word is expanded just as propose did: a
            // script repeats "v*4096" here rather than "v".
            auto it = sim.reports().find(valueOf(w[2]));
            if (it == sim.reports().end()) {
                return "'" + w[2] + "' was never reported";
            }
            if (it->second.result != x) {
                return "'" + w[2] + "' reported " + std::to_string(it->second.result);
            }
            return "";
        }
        if (what == "version" && w.size() == 4 && number(w[3], &x)) {
            auto it = sim.reports().find(valueOf(w[2]));
            // Stricter than expect result: the value must have been reported with result 0 and
            // also with this version.
            if (it == sim.reports().end() || it->second.result != 0 || it->second.version != x) {
                return "'" + w[2] + "' not committed as version " + w[3];
            }
            return "";
        }
        if (what == "down" && w.size() == 4 && nodeArg(w[2], &a) && number(w[3], &x)) {
            const SimNode &node = sim.node(a);
            // The node must have reported going down exactly once, so a repeated report fails even
            // with the right code.
            if (!node.down || node.downCode != x || node.downReports != 1) {
                return "node " + w[2] + " down " + std::to_string(node.down) + " code " +
                       std::to_string(node.downCode) + " reported " + std::to_string(node.downReports) + " times";
            }
            return "";
        }
        if (what == "start" && w.size() == 4 && nodeArg(w[2], &a) && number(w[3], &x)) {
            const SimNode &node = sim.node(a);
            if (!node.started || node.startCode != x) {
                return "node " + w[2] + " start result " +
                       (node.started ? std::to_string(node.startCode) : std::string("not reported"));
            }
            return "";
        }
        if (what == "reconf" && w.size() == 3 && number(w[2], &x)) {
            // The result is read from whichever node is leader now, not from the one that led when
            // reconf was given.
            const SimNode &node = sim.node(sim.leader());
            if (!node.reconfigured || node.reconfCode != x) {
                return "reconfiguration result " +
                       (node.reconfigured ? std::to_string(node.reconfCode) : std::string("not reported"));
            }
            return "";
        }
        if (what == "log" && w.size() == 4 && nodeArg(w[2], &a) && (w[3] == "nvram" || w[3] == "disk")) {
            return sim.logInNvram(a) == (w[3] == "nvram") ? "" : "node " + w[2] + "'s log is not in " + w[3];
        }
        if (what == "up" && w.size() == 3 && nodeArg(w[2], &a)) {
            return sim.node(a).down ? "node " + w[2] + " is down" : "";
        }
        if (what == "applied" && w.size() == 5 && nodeArg(w[2], &a) && number(w[3], &x)) {
            auto it = sim.node(a).applied.find(x);
            // Looks at version and value together, where expect committed asks only that the
            // version is present.
            if (it == sim.node(a).applied.end() || it->second != valueOf(w[4])) {
                return "node " + w[2] + " did not apply '" + w[4] + "' as version " + w[3];
            }
            return "";
        }
        if (what == "lastv" && w.size() == 4 && nodeArg(w[2], &a) && number(w[3], &x)) {
            // Reads the core's own counter, whereas committed and applied look at what the node
            // has applied.
            version_t v = sim.core(a).ullLastCommitted;
            return v == x ? "" : "node " + w[2] + " last committed " + std::to_string(v);
        }
        if (what == "sent" && (w.size() == 4 || w.size() == 5) && kindOfName(w[2]) != 0 && number(w[3], &x)) {
            // Without MAX there is no upper limit. "expect sent COLLECT 0 0" demands that none
            // were sent.
            y = UINT64_MAX;
            if (w.size() == 5 && !number(w[4], &y)) {
                return "expect sent KIND MIN [MAX]";
            }
            uint64_t s = sim.sent(kindOfName(w[2]));
            return s >= x && s <= y ? "" : std::to_string(s) + " " + w[2] + " sent";
        }
        if (what == "members") {
            std::vector<uint32_t> want;
            if (!nodeList(w, 2, &want)) {
                return "expect members N...";
            }
            // The lists are compared element by element, so the script must name the members in
            // the order the simulator gives them.
            return sim.members() == want ? "" : "the leader's map differs";
        }
        return "cannot read the expectation";
    }

    std::string dir_;
    // Null until nodes has built the cluster, which is how command tells the first command from
    // later ones.
    std::unique_ptr<Sim> sim_;
};

}  // namespace

// Used by the Runner above as well as by outside callers, hence its place outside the unnamed
// namespace. The match is exact and case-sensitive, and 0 means no such name.
uint32_t kindOfName(const std::string &name)
{
    for (const KindName &k : kKinds) {
        if (name == k.name) {
            return k.kind;
        }
    }
    return 0;
}

// Stops at the first failing line, so later commands never run on a cluster already found broken.
// Each call has its own Runner, and the simulator goes away with it on return.
std::string runScenario(const std::string &text, const std::string &dir)
{
    Runner runner(dir);
    std::istringstream in(text);
    std::string line;
    int no = 0;
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so the number in a message matches
        // the script's text.
        no++;
        size_t hash = line.find('#');
        if (hash != std::string::npos) {
            // Everything from the first # is dropped before splitting, so no value or fault rule
            // can contain that character.
            line.resize(hash);
        }
        std::vector<std::string> w = words(line);
        if (w.empty()) {
            continue;
        }
        std::string r = runner.command(w);
        if (!r.empty()) {
            return "line " + std::to_string(no) + ": " + r;
        }
    }
    return "";
}

}  // namespace ballot_sim
