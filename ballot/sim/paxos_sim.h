// A simulator of consensus members in one process: N instances with their
// real log stores in a temporary directory, driven through the protocol steps
// only. The instances are the simulator's own (a table of its own, set up as
// the API sets one up), never found through the API's table: the simulator
// makes the API's requests on them (start, stop, reconfiguration, node
// fault) and runs the worker's life cycle, with steps it runs and applies
// itself. Messages travel through a queue whose faults come from the
// transport's seeded fault rules, time is logical (timers in 100 ms ticks)
// and a checker looks at every node after every step.
//
// Each member's "server" is the simulator: it applies what the instance hands
// back, answers the snapshot question from what it applied, and performs a
// snapshot synchronisation (copying another member's applied values) when
// the instance says it is too far behind for the log.
#ifndef VORN_BALLOT_SIM_PAXOS_SIM_H
#define VORN_BALLOT_SIM_PAXOS_SIM_H

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ballot/lib/paxos_instance_table.h"
#include "ballot/logfile/paxos_io_fault.h"
#include "ballot/worker/paxos_step_driver.h"
#include "outside/nodefabric/fault_rules.h"

namespace ballot_sim {

struct SimTimer {
    uint64_t due = 0;  // logical ms
    PAXOS_MSG_OP_TIMEOUT_S rec{};
};

struct SimNode {
    int32_t id = -1;       // engine instance id
    uint32_t nodeId = 0;   // member id in the maps
    uint16_t nid = 0;      // transport node
    bool alive = true;
    bool down = false;     // the instance reported down (leader give-up)
    uint32_t downCode = 0;
    int downReports = 0;
    std::map<int, SimTimer> timers;              // by PAXOS_TIMER_TYPE_E
    std::map<version_t, std::string> applied;    // what this node's server applied
    int appliedTwice = 0;                        // a version handed over again
    version_t firstTwice = 0;                    // the first of them
    int failWrites = 0;                          // then this many store writes fail
    int skipWrites = 0;                          // store writes that succeed first
    bool stopRetry = false;                      // its server answers "stop resending"
    uint32_t instances = 1;                      // how many instances its process runs
    bool started = false;                        // a leader's recovery reported its start result
    uint32_t startCode = 0;
    bool reconfigured = false;                   // a reconfiguration of its reported its result
    std::vector<PAXOS_PROPOSAL_S *> waiting;     // values proposed to it as leader, not yet in a batch
    uint32_t reconfCode = 0;
    bool running = false;                        // a run started and not yet stopped
    uint32_t renewals = 0;                       // times its instance was made anew over a new log
    std::string logDir;                          // the directory of its log
};

struct SimMessage {
    uint64_t due = 0;
    uint64_t seq = 0;
    uint16_t from = 0;
    uint16_t to = 0;
    uint32_t kind = 0;
    std::vector<uint8_t> bytes;
};

// What the leader reported for a proposed value.
struct SimReport {
    version_t version = 0;
    uint32_t result = 0;
    int count = 0;
};

// A property that must hold after every step; returns an empty string or
// what is wrong.
using SimCheck = std::function<std::string(const class Sim &)>;

class Sim {
public:
    // members nodes, node 0 the leader, logs under dir; rules: fault rule text
    // (see fault_rules.h), seeded from seed.
    // spares more nodes are configured with the map of every node (as the
    // monitor does for nodes that join) and wait to be added.
    // nvram: every node is an NVRAM instance with an NVRAM directory of its
    // own; a restart finds the log back on disk, as a new process does.
    // sqlite: every node keeps its log in the older SQLite store instead of
    // log files.
    // strong: the members of the first map are strongly consistent.
    Sim(uint32_t members, const std::string &dir, uint64_t seed, uint32_t spares = 0, bool nvram = false,
        bool sqlite = false, bool strong = false);
    ~Sim();
    Sim(const Sim &) = delete;
    Sim &operator=(const Sim &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }

    // ---- Commands ----
    void propose(const std::string &value);
    bool setFaults(const std::string &rules);  // replaces the rule set; false on a bad rule
    // Drops matching messages (kind 0: all) once the first `after` of them went through.
    void block(uint16_t from, uint16_t to, uint32_t kind, uint32_t after = 0);
    void unblockAll();
    // A node's process dies (kill -9): what it held in memory is lost and
    // nothing more is reported. A restart starts it in the role its map names.
    void kill(uint32_t node);
    void restart(uint32_t node);
    // The node's process dies and a new one starts: its instance is made
    // anew over the log it finds on disk, in the role its map names.
    void restartProcess(uint32_t node);
    // The monitor names another leader: every member's map changes, every
    // member alive is stopped (as by a kill) and started again in its new role.
    // A new leader over the current map, or over only the members listed
    // (the others are stopped and left out, as standbys).
    // anew: the server destroys and creates every instance it starts again
    // (over the log each has), as at a start of work.
    void elect(uint32_t node, const std::vector<uint32_t> &only = {}, bool anew = false);
    // The server asks the leader to move its group to the nodes given.
    void reconfigure(const std::vector<uint32_t> &nodes);
    // The same, the API's refusal returned instead of failing the run (a
    // monitor that asks while a change still runs, or the leader is down).
    int32_t tryReconfigure(const std::vector<uint32_t> &nodes);
    // The monitor prepares a node outside the group to join it: the node is
    // stopped and configured with the leader's map and itself, naming the
    // leader, and started as an acceptor.
    void join(uint32_t node);
    // The leader's reconfiguration result has been taken: the next one is
    // reported anew.
    void forgetReconfResult() { nodes_[leader_].reconfigured = false; }
    // Node's server removes the log files its store no longer uses, as the
    // server's periodic removal does: the number of files removed.
    uint32_t removeLogs(uint32_t node);
    // Node's database is replaced by a copy of from's, when from's has
    // applied more: the server stops the instance, takes the copy and
    // starts it again over its log (a node not running stays stopped). True
    // when a copy was taken.
    bool copyDatabase(uint32_t node, uint32_t from);
    // A node-fault event about member failed reaches node's API (the event
    // entry's result).
    int32_t nodeFault(uint32_t node, uint32_t failed);
    // Node's LAST reports snapshot v from now on, below what its log holds:
    // a member that has run since a start at v and learnt the rest since.
    // (The server's answer cannot bring that about: a start brings the
    // snapshot level with the log, and an election starts every member.)
    void lowerSnapshot(uint32_t node, version_t v);
    // Every member's database is replaced by a copy of the leader's, and
    // every member's instance is made anew with an empty log in a directory
    // of its own, as an import or a restore does; then the members start
    // again, the acceptors first.
    void replace();
    uint32_t leader() const { return leader_; }
    // After skip more successful writes, node's next n store writes fail.
    void failWrites(uint32_t node, int n, int skip = 0)
    {
        nodes_[node].failWrites = n;
        nodes_[node].skipWrites = skip;
    }
    // Node's server answers "stop resending" from now on.
    void stopRetry(uint32_t node) { nodes_[node].stopRetry = true; }
    // Node's process runs that many instances (its steps are told so).
    void instances(uint32_t node, uint32_t n) { nodes_[node].instances = n; }
    // After skip more writes of that file (the log files, or the epoch
    // file), node's next one fails in its I/O as fault says (the store sees
    // the system's error).
    void failIo(uint32_t node, PaxosIoFault fault, uint32_t skip = 0, PaxosIoFile file = PaxosIoFile::LOG);
    // Shrinks every live member's map to keep (node indexes).
    int32_t shrink(const std::vector<uint32_t> &keep);
    // Delivers a message as if node from had sent it.
    void inject(uint16_t from, uint16_t to, const std::vector<uint8_t> &bytes);
    // Node from sends node to a BEGIN or COMMIT of its own making: a batch of
    // value for to's next version under a higher epoch (a COLLECT of that
    // epoch carries no value).
    void forge(uint32_t from, uint32_t to, uint32_t kind, const std::string &value);
    // Messages of a kind the nodes sent (before faults), all nodes together.
    uint64_t sent(uint32_t kind) const;

    // ---- Running ----
    // One event: the next due message, else the next due timer, else time
    // moves to the next event (never past limit). False when nothing is left
    // before limit.
    bool step(uint64_t limitMs);
    // Runs until nothing is left to do before now + ms.
    void runFor(uint64_t ms);
    // Runs until no message is in flight and the leader is idle (bounded).
    void settle();

    // ---- Looking ----
    uint32_t size() const { return static_cast<uint32_t>(nodes_.size()); }
    const SimNode &node(uint32_t i) const { return nodes_[i]; }
    // Node i's protocol state, to look at.
    const PaxosCore &core(uint32_t i) const;
    uint64_t now() const { return now_; }
    const std::map<std::string, SimReport> &reports() const { return reports_; }
    // The values whose report changed, in order, one entry per change: a
    // checker reads from where it stopped instead of every report each step.
    const std::vector<std::string> &reportChanges() const { return reportChanges_; }
    // The committed value of version v in node i's store, if it holds one.
    bool storedValue(uint32_t i, version_t v, std::string *value) const;
    // Node i's stored accepted batch: pending version, epoch and encoded batch.
    bool storedAccept(uint32_t i, version_t *pending, paxos_epoch_t *epoch, std::string *batch) const;
    // Whether node i's current log file lives in its NVRAM directory.
    bool logInNvram(uint32_t i) const;
    size_t inFlight() const { return queue_.size(); }
    const std::vector<SimMessage> &messages() const { return queue_; }
    uint64_t steps() const { return steps_; }
    // Members of the current map of the leader (node indexes).
    std::vector<uint32_t> members() const;

    void addCheck(const std::string &name, SimCheck check);
    // Called with every output a node produced, before it is applied.
    std::function<void(const Sim &, uint32_t node, const PaxosOutput &)> onOutput;

private:
    PAXOS_ENGINE_INSTANCE_S *engine(uint32_t i) const;
    bool makeInstance(uint32_t i, const PAXOS_INIT_PARAM_S &map, const std::string &logDir, bool strong);
    bool renew(uint32_t i, const std::string &logDir, const PAXOS_NODEMAP_S *map = nullptr);
    void start(uint32_t i);
    void stop(uint32_t i);
    void relaunch(uint32_t i);
    void run(uint32_t i, const std::function<void(PaxosStep)> &fn);
    void apply(uint32_t i, PaxosOutput &out);
    void deliver(const SimMessage &m);
    void fire(uint32_t i, int type);
    void leaderBatch();
    void check();
    void fail(const std::string &what);
    int indexOfNid(uint16_t nid) const;
    SimReport &report(const std::string &value);

    std::string dir_;
    PaxosInstanceTable table_;
    std::vector<SimNode> nodes_;
    bool nvram_ = false;
    bool sqlite_ = false;
    uint32_t replacements_ = 0;
    std::vector<std::unique_ptr<std::string>> logPaths_;
    std::vector<std::unique_ptr<std::string>> nvramPaths_;  // by node, NVRAM members only
    std::vector<SimMessage> queue_;
    std::vector<std::pair<std::string, SimCheck>> checks_;
    std::map<std::string, SimReport> reports_;
    std::vector<std::string> reportChanges_;
    std::map<void *, std::string> contexts_;
    std::map<uint32_t, uint64_t> sent_;
    std::set<std::tuple<uint16_t, uint16_t, uint32_t>> blocked_;
    std::map<std::tuple<uint16_t, uint16_t, uint32_t>, uint32_t> passes_;  // still let through
    FaultRules faults_;
    uint32_t leader_ = 0;
    uint64_t now_ = 0;
    uint64_t seq_ = 0;
    uint64_t steps_ = 0;
    uintptr_t nextContext_ = 1;
    std::string error_;
};

// The checker's properties, added to a simulator: agreement, committed
// prefixes never diverging, epochs never going back, every acknowledged value
// stored on a majority, every ACCEPT backed by the accept log it answers for,
// nothing applied twice and nothing reported 301 ever applied.
void addStandardChecks(Sim &sim);

}  // namespace ballot_sim

#endif
