#include "ballot/sim/paxos_sim_removal_schedule.h"

#include <algorithm>
#include <random>
#include <vector>

#include "ballot/sim/paxos_sim.h"

namespace ballot_sim {

namespace {

constexpr version_t kSafeRegion = 100;  // the simulator's stores keep this region

bool contains(const std::vector<uint32_t> &v, uint32_t x)
{
    return std::find(v.begin(), v.end(), x) != v.end();
}

// The schedule's monitor and servers: what they do after an event and
// between events, over one simulator.
class RemovalRun {
public:
    RemovalRun(uint64_t seed, const std::string &dir, bool sqlite, RemovalCoverage *cov)
        : seed_(seed),
          rng_(seed),
          members_(3 + static_cast<uint32_t>(seed % 3)),
          sim_(members_, dir, seed, kSpares, false, sqlite),
          cov_(cov)
    {
    }

    std::string run()
    {
        if (!sim_.ok()) {
            return sim_.error();
        }
        addStandardChecks(sim_);
        const char *drops[] = {"0", "0", "0.03"};
        const char *delays[] = {"0", "20 jitter 15"};
        if (!sim_.setFaults("seed " + std::to_string(seed_) + "\ndrop " + drops[rng_() % 3] + "\nreorder " +
                            (rng_() % 2 == 0 ? "0" : "0.1") + "\ndelay " + delays[rng_() % 2] + "\n")) {
            return "bad fault rules";
        }
        for (int e = 0; e < 50 && sim_.ok(); e++) {
            event(static_cast<uint32_t>(rng_() % 100));
            serve();
            notePastRegion();
        }
        // The network heals and every member comes back: the rounds finish,
        // and the group serves again.
        note("heal, no more faults, every member back");
        sim_.unblockAll();
        sim_.setFaults("seed 1\n");
        bool serves = false;
        for (int k = 0; k < kLastTries && sim_.ok() && !serves; k++) {
            serves = servesAgain(k);
        }
        notePastRegion();
        if (sim_.ok() && !serves) {
            return "the group does not serve once every member is back and the network healed" + members() + trace();
        }
        return sim_.ok() ? "" : sim_.error() + trace();
    }

private:
    static constexpr uint32_t kSpares = 2;
    static constexpr int kLastTries = 3;

    // Every member of the map not running is started (a leader that went
    // down included), the rounds finish, and a value written now is
    // committed: whether it was.
    bool servesAgain(int k)
    {
        for (uint32_t i : sim_.members()) {
            sim_.restart(i);
        }
        sim_.settle();
        sim_.runFor(10000);
        serve();
        std::string last = "s" + std::to_string(seed_) + "last" + std::to_string(k);
        note("propose " + last);
        sim_.propose(last);
        sim_.settle();
        sim_.runFor(10000);
        serve();
        auto it = sim_.reports().find(last);
        return it != sim_.reports().end() && it->second.result == 0;
    }

    static constexpr size_t kTraced = 25;

    // What the schedule did, for the report of a failure: the last events.
    void note(const std::string &what) { events_.push_back(std::to_string(sim_.now()) + " ms: " + what); }

    // Where each member stands, for the report of a failure.
    std::string members() const
    {
        std::string out = "\n  members (leader " + std::to_string(sim_.leader()) + "):";
        for (uint32_t i : sim_.members()) {
            const SimNode &n = sim_.node(i);
            const PaxosCore &c = sim_.core(i);
            out += "\n    node " + std::to_string(i) + (n.alive ? "" : " dead") +
                   (n.down ? " down " + std::to_string(n.downCode) : "") +
                   (n.started ? " start " + std::to_string(n.startCode) : "") + " state " +
                   std::to_string(c.enPaxosState) + "/" + std::to_string(c.enPaxosSubState) + " log " +
                   std::to_string(c.ullFirstCommitted) + ".." + std::to_string(c.ullLastCommitted) + " snapshot " +
                   std::to_string(c.ullLastSnapshotVersion) + " applied " + std::to_string(n.applied.size()) +
                   " epoch " + std::to_string(c.uiAcceptedEpoch);
        }
        return out;
    }

    std::string trace() const
    {
        std::string out = "\n  last events:";
        for (size_t k = events_.size() > kTraced ? events_.size() - kTraced : 0; k < events_.size(); k++) {
            out += "\n    " + events_[k];
        }
        return out;
    }

    std::string value() { return "s" + std::to_string(seed_) + "v" + std::to_string(next_++); }

    uint32_t anyOf(const std::vector<uint32_t> &v) { return v[rng_() % v.size()]; }

    std::vector<uint32_t> others() const
    {
        std::vector<uint32_t> out;
        for (uint32_t i : sim_.members()) {
            if (i != sim_.leader()) {
                out.push_back(i);
            }
        }
        return out;
    }

    std::vector<uint32_t> outsiders() const
    {
        std::vector<uint32_t> out;
        std::vector<uint32_t> in = sim_.members();
        for (uint32_t i = 0; i < sim_.size(); i++) {
            if (!contains(in, i)) {
                out.push_back(i);
            }
        }
        return out;
    }

    // Node i's server takes a copy of from's database.
    bool copy(uint32_t i, uint32_t from, const char *why)
    {
        const SimNode &n = sim_.node(i);
        std::string was = "applied " + std::to_string(n.applied.size()) + ", log " +
                          std::to_string(sim_.core(i).ullFirstCommitted) + ".." +
                          std::to_string(sim_.core(i).ullLastCommitted);
        if (!sim_.copyDatabase(i, from)) {
            return false;
        }
        cov_->copies++;
        note("copy " + std::to_string(from) + "->" + std::to_string(i) + " " + why + " (" + was + ", copy up to " +
             std::to_string(sim_.node(from).applied.size()) + ")");
        return true;
    }

    // The highest version decided: acknowledged to a proposer, or committed
    // by any member.
    version_t decided() const
    {
        version_t d = 0;
        for (const auto &kv : sim_.reports()) {
            d = kv.second.result == 0 ? std::max(d, kv.second.version) : d;
        }
        for (uint32_t i : sim_.members()) {
            d = std::max({d, sim_.core(i).ullLastCommitted, sim_.core(i).ullLastSnapshotVersion});
        }
        return d;
    }

    // Whether member i holds every decided write in its log or database.
    bool holdsEveryWrite(uint32_t i, version_t d) const
    {
        const PaxosCore &c = sim_.core(i);
        return std::max(c.ullLastCommitted, c.ullLastSnapshotVersion) >= d;
    }

    // The monitor's choice, as the product's monitor makes it: only a member
    // holding every decided write may lead (its first configure makes its
    // copy the group's). Mostly, among them, the member whose log begins
    // last (one brought up by a copy: the others may hold logs that end
    // below it). When no live member holds every decided write, the monitor
    // waits for one that does: here it comes back at once.
    uint32_t monitorChoice()
    {
        version_t d = decided();
        std::vector<uint32_t> live;
        std::vector<uint32_t> away;
        for (uint32_t i : sim_.members()) {
            if (holdsEveryWrite(i, d)) {
                (sim_.node(i).alive ? live : away).push_back(i);
            }
        }
        if (live.empty() && !away.empty()) {
            uint32_t back = anyOf(away);
            note("node " + std::to_string(back) + ", which holds every decided write, comes back");
            sim_.restart(back);
            live.push_back(back);
        }
        if (live.empty()) {
            return sim_.leader();
        }
        uint32_t next = anyOf(live);
        if (rng_() % 2 == 0) {
            for (uint32_t i : live) {
                if (sim_.core(i).ullFirstCommitted > sim_.core(next).ullFirstCommitted) {
                    next = i;
                }
            }
        }
        return next;
    }

    // The server of a member left below the leader's log brings it up by a
    // copy of the leader's database: nothing in a log reaches it any more.
    void copyBelow(uint32_t leader, bool beforeStart)
    {
        // An empty log begins after the database.
        const PaxosCore &c = sim_.core(leader);
        version_t first = c.ullFirstCommitted != 0 ? c.ullFirstCommitted : c.ullLastSnapshotVersion + 1;
        for (uint32_t i : sim_.members()) {
            if (i != leader && sim_.core(i).ullLastCommitted + 1 < first && copy(i, leader, beforeStart ? "before a start" : "after a start")) {
                cov_->copiesBeforeStart += beforeStart ? 1 : 0;
            }
        }
    }

    // A member returns after missing writes while another, cut off, was
    // brought up by a copy; the leader is lost before the returning member
    // caught up and the monitor names the one just copied, whose log begins
    // above the returning member's end.
    void returnThenLoseLeader(const std::vector<uint32_t> &rest)
    {
        uint32_t back = anyOf(rest);
        uint32_t copied = anyOf(rest);
        if (copied == back) {
            return;
        }
        auto from = static_cast<uint16_t>(sim_.leader());
        note("kill " + std::to_string(back) + ", cut " + std::to_string(copied) + " off");
        sim_.kill(back);
        sim_.block(from, static_cast<uint16_t>(copied), 0);
        sim_.block(static_cast<uint16_t>(copied), from, 0);
        for (uint64_t k = 0, n = 20 + rng_() % 200; k < n; k++) {
            sim_.propose(value());
        }
        sim_.runFor(1000 + rng_() % 2000);
        sim_.unblockAll();
        copy(copied, sim_.leader(), "for a member cut off");
        note("restart " + std::to_string(back));
        sim_.restart(back);
        sim_.runFor(rng_() % 30);
        if (!contains(sim_.members(), copied)) {
            return;  // a reconfiguration took it out meanwhile
        }
        note("kill leader " + std::to_string(sim_.leader()));
        sim_.kill(sim_.leader());
        // Writes decided after the copy leave it behind: the monitor then
        // names another.
        uint32_t next = holdsEveryWrite(copied, decided()) ? copied : monitorChoice();
        if (rng_() % 4 != 0) {
            copyBelow(next, true);
        }
        joining_ = leaving_ = UINT32_MAX;
        note("elect " + std::to_string(next));
        sim_.elect(next);
    }

    // The monitor names a leader among the members; mostly their servers
    // first bring the members below its log up by a copy, as a configure
    // does before the consensus start.
    void elect(bool leaderDies)
    {
        for (uint64_t k = 0, n = rng_() % 12; k < n && sim_.step(sim_.now() + 1000); k++) {
        }
        if (leaderDies) {
            note("kill leader " + std::to_string(sim_.leader()));
            sim_.kill(sim_.leader());
        }
        uint32_t next = monitorChoice();
        if (rng_() % 4 != 0) {
            copyBelow(next, true);
        }
        joining_ = leaving_ = UINT32_MAX;
        bool anew = rng_() % 2 == 0;
        note("elect " + std::to_string(next) + (anew ? ", every member a new process" : ""));
        sim_.elect(next, {}, anew);
    }

    void event(uint32_t r)
    {
        std::vector<uint32_t> rest = others();
        if (r < 24) {
            // A burst of writes, at times long enough to rotate a log file.
            uint64_t n = 1 + rng_() % (rng_() % 2 == 0 ? 300 : 20);
            note("propose " + std::to_string(n) + " from v" + std::to_string(next_));
            for (uint64_t k = 0; k < n; k++) {
                sim_.propose(value());
            }
        } else if (r < 38) {
            uint64_t ms = rng_() % 3000;
            note("run " + std::to_string(ms) + " ms");
            sim_.runFor(ms);
        } else if (r < 48) {
            // The servers' removal of log files no longer used, on one
            // member or on all.
            std::vector<uint32_t> on = rng_() % 2 == 0 ? sim_.members() : std::vector<uint32_t>{anyOf(sim_.members())};
            for (uint32_t i : on) {
                uint32_t removed = sim_.removeLogs(i);
                note("remove logs on " + std::to_string(i) + ": " + std::to_string(removed) + " files");
                cov_->filesRemoved += removed;
            }
        } else if (r < 54 && !rest.empty()) {
            uint32_t n = anyOf(rest);
            note("kill " + std::to_string(n));
            sim_.kill(n);
        } else if (r < 61 && !rest.empty()) {
            // Mostly a new process, which finds its log on disk as the
            // removals left it.
            uint32_t n = anyOf(rest);
            bool process = rng_() % 3 != 0;
            note((process ? "new process for " : "restart ") + std::to_string(n));
            process ? sim_.restartProcess(n) : sim_.restart(n);
        } else if (r < 66 && !rest.empty()) {
            uint32_t a = anyOf(rest);
            auto peer = static_cast<uint16_t>(rng_() % 2 == 0 ? sim_.leader() : anyOf(rest));
            if (peer != a) {
                note("cut " + std::to_string(a) + " " + std::to_string(peer));
                sim_.block(static_cast<uint16_t>(a), peer, 0);
                sim_.block(peer, static_cast<uint16_t>(a), 0);
            }
        } else if (r < 70) {
            note("heal");
            sim_.unblockAll();
        } else if (r < 80) {
            elect(rng_() % 2 == 0);
        } else if (r < 85 && !rest.empty()) {
            // A copy for a member behind, wherever it stands.
            if (rest.size() >= 2 && rng_() % 2 == 0) {
                returnThenLoseLeader(rest);
            } else {
                copy(anyOf(rest), sim_.leader(), "at random");
            }
        } else if (r < 92 && !outsiders().empty()) {
            // A node joins: the monitor configures it, the leader is asked
            // to take it in.
            uint32_t n = anyOf(outsiders());
            std::vector<uint32_t> to = sim_.members();
            to.push_back(n);
            sim_.join(n);
            int32_t asked = sim_.tryReconfigure(to);
            note("join " + std::to_string(n) + ": asked " + std::to_string(asked));
            if (asked == 0) {
                joining_ = n;
                leaving_ = UINT32_MAX;
            }
        } else if (r < 97 && rest.size() >= 3) {
            // A member leaves the group.
            uint32_t n = anyOf(rest);
            std::vector<uint32_t> to = sim_.members();
            to.erase(std::find(to.begin(), to.end(), n));
            int32_t asked = sim_.tryReconfigure(to);
            note("reconf without " + std::to_string(n) + ": asked " + std::to_string(asked));
            if (asked == 0) {
                leaving_ = n;
                joining_ = UINT32_MAX;
            }
        } else {
            for (int k = 0; k < 20 && sim_.step(sim_.now() + 1000); k++) {
            }
        }
    }

    // What the monitor and the servers do with what the leader reported.
    void serve()
    {
        if (!sim_.ok()) {
            return;
        }
        const SimNode &leader = sim_.node(sim_.leader());
        if (leader.started && leader.startCode == PAXOS_ERROR_RECOVERY_NEED_FORCE_SNAPSHOT && leader.down) {
            // A start that found a member it cannot reach through its log:
            // the copy, then the next start.
            cov_->startsAskingCopy++;
            note("leader start asks a copy");
            copyBelow(sim_.leader(), false);
            sim_.restart(sim_.leader());
        } else if (leader.started && leader.startCode == PAXOS_ERROR_RECOVERY_NO_CATCHUP_TARGET_FOUND &&
                   leader.down) {
            // A leader too far behind every member to learn from their
            // logs: the monitor names a member holding every decided write.
            note("leader start finds no member to learn from");
            uint32_t next = monitorChoice();
            if (next != sim_.leader()) {
                joining_ = leaving_ = UINT32_MAX;
                note("elect " + std::to_string(next));
                sim_.elect(next);
            }
        }
        if (leader.reconfigured) {
            uint32_t code = leader.reconfCode;
            note("reconf result " + std::to_string(code));
            if (code == 0) {
                cov_->reconfsDone += joining_ != UINT32_MAX || leaving_ != UINT32_MAX ? 1 : 0;
                // A node the group left is stopped.
                if (leaving_ != UINT32_MAX && !contains(sim_.members(), leaving_)) {
                    note("kill " + std::to_string(leaving_) + " (left)");
                    sim_.kill(leaving_);
                }
            } else if (code == PAXOS_ERROR_RECONF_NOT_IN_SAFE_REGION && joining_ != UINT32_MAX) {
                // Too far behind for the log: a copy, and it may be asked in again.
                cov_->reconfsBeyondRegion++;
                copy(joining_, sim_.leader(), "for a joining node");
            }
            joining_ = leaving_ = UINT32_MAX;
            sim_.forgetReconfResult();
        }
    }

    void notePastRegion()
    {
        if (pastRegion_) {
            return;
        }
        for (uint32_t i = 0; i < sim_.size(); i++) {
            if (sim_.node(i).running && sim_.core(i).ullFirstCommitted > kSafeRegion + 1) {
                pastRegion_ = true;
                cov_->logsPastRegion++;
                return;
            }
        }
    }

    uint64_t seed_;
    std::mt19937_64 rng_;
    uint32_t members_;
    Sim sim_;
    RemovalCoverage *cov_;
    uint64_t next_ = 0;
    uint32_t joining_ = UINT32_MAX;
    uint32_t leaving_ = UINT32_MAX;
    bool pastRegion_ = false;
    std::vector<std::string> events_;
};

}  // namespace

std::string runRemovalSchedule(uint64_t seed, const std::string &dir, bool sqlite, RemovalCoverage *coverage)
{
    RemovalRun run(seed, dir, sqlite, coverage);
    return run.run();
}

}  // namespace ballot_sim
