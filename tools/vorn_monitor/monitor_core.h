// The decisions of the stand-in cluster monitor, apart from the transport:
// the heartbeat table, the election of master and slave, synchronise then
// configure, shrink on a node's loss, configure and expand on its return, the
// import lock, and the operations asked for on the command line. A lost slave
// is shrunk out with no slave named; a joined standby then becomes the slave
// by a configure and an expand, as a returning node joins.
//
// Only a node known to hold every decided write is ever elected master: the
// master a configure formed, its slave once both report that start of work
// ended in the epoch (unless it was current already), a node an expand has
// taken in as slave, and a lost master (its log outlives it). A node becomes slave only once the
// master has answered the expand that takes it in. When no such node lives,
// the monitor waits for one instead of electing a node without the data.
//
// After the cluster is lost, only nodes heard since then are elected: a
// killed process counts as alive until its loss time, and electing it would
// be followed by a second election once its new process shows up.
//
// A joined node whose heartbeats report epoch 0 for as long as a silent node
// takes to be lost has left the cluster (its start failed, or it asks for a
// new election) and is lost like a silent one. A node that fails its start
// kMaxStartFailures times in a row is held until a start command.
//
// Every entry point takes the current monotonic time, so tests drive it with
// their own clock; one lock guards the whole state.
#ifndef VORN_TOOLS_VORN_MONITOR_MONITOR_CORE_H
#define VORN_TOOLS_VORN_MONITOR_MONITOR_CORE_H

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/types.h"
#include "sentinel/sentinel.h"

namespace vornmonitor {

constexpr u16 kNoNode = 0xFFFF;
constexpr u32 kMaxServerNodes = 8;  // only nodes 0 to 7 send heartbeats

// Leases: every acknowledged heartbeat and every operation renews a server's
// master lease; when the master is lost, the next master is named only once
// leaseMs + leaseMarginMs have passed since the monitor last reached it, and
// the heartbeats of a node that still says it is master but is not the
// monitor's master go unacknowledged, so its lease lapses.
//
// What the monitor must not forget when it stops: the election it made
// last and the nodes known to hold every decided write. A monitor started
// again without it would take every server for current and could elect one
// that lacks writes the others decided.
struct KeptState {
    u32 epoch = 0;
    u16 master = kNoNode;  // the last master named (lost or not)
    u16 slave = kNoNode;
    u32 current = 0;
    bool operator==(const KeptState &) const = default;
};

// What the core sends; the program implements it over the transport.
class MonitorLink {
public:
    virtual ~MonitorLink() = default;
    // A monitor operation with cluster information to one server. 0 when sent.
    virtual s32 sendOperation(u16 node, u64 opcode, const MON_VORN_CLS_INFO_S &info) = 0;
    virtual void sendHeartbeatAck(u16 node, u16 master, u16 slave) = 0;
    // Event 22 to one server.
    virtual void sendClusterChange(u16 node, u32 onlineMap, u16 clusterMaster) = 0;
    virtual VORN_DIRTY_FLAG_VALID_S dirtyFlags() = 0;
    virtual void log(const std::string &line) = 0;
    // The kept state changed: store it where the next monitor finds it.
    virtual void keepState(const KeptState &state) { (void)state; }
};

struct MonitorOptions {
    u16 monitorNode = 0;       // the cluster master, where the monitor runs
    u32 serverNodes = 0;       // bit map of the nodes that may run a server
    u32 lossMs = 1500;         // a node without heartbeat this long is lost
    u32 opTimeoutMs = 30000;   // an operation's results are awaited this long,
                               // but for the three below
    // A server answers a configure only once its start of work has run:
    // with many databases that takes well past half a minute (a new slave
    // is first sent every copy it lacks). A configure given up early went
    // on in the server all the same, and the next one named another slave
    // in the same epoch while the first still took the role.
    u32 confTimeoutMs = 600000;
    u32 expandTimeoutMs = 180000;
    u32 syncTimeoutMs = 180000;
    u32 retryMs = 1000;        // pause before a failed step is tried again
    u32 settleMs = 2000;       // once the first server of the cluster is back
                               // (the first heartbeat, or a new process after
                               // the cluster was lost, while no other beats),
                               // wait this long for the others before electing
                               // (no wait once the one node known to hold
                               // every decided write is back)
    u32 leaseMs = 2000;        // a server's master lease (the server's VORN_MASTER_LEASE_MS)
    u32 leaseMarginMs = 1000;  // added to it: a late acknowledgement, timer slack
    u32 startSpanMs = 300000;  // a node that leaves the cluster this soon after
                               // joining may have failed its start
    u16 writeMode = 1;         // 1 write back, 2 write through
    u64 startWorkFeature = 0;  // 0: each server takes its own
};

struct NodeRecord {
    bool seen = false;
    bool alive = false;
    bool joined = false;  // configured into the current cluster
    bool held = false;    // stopped by a command; not brought back
    u64 lastHbMs = 0;
    u64 lastContactMs = 0;  // the last heartbeat acknowledged or operation sent: it renews the lease
    u64 hbCount = 0;
    u32 status = 0;
    u32 epoch = 0;
    u32 role = 0;
    u32 schema = 0;
    u64 startTime = 0;
    u64 lastOp = 0;
    s32 lastResult = -1;
    u64 retryAtMs = 0;  // a node that failed a step is not tried again before
    bool restarted = false;
    bool epochZero = false;     // joined, yet its heartbeats report epoch 0
    u64 epochZeroSinceMs = 0;   // since then
    u64 joinedAtMs = 0;
    u32 startFailures = 0;      // starts failed in a row
    u32 startEndedEpoch = 0;    // the epoch whose start of work it reports ended
    // Heard from since the cluster was last lost: a process that was killed
    // may still count as alive for up to lossMs, but it sends nothing more.
    bool backSinceLoss = false;
};

constexpr u32 kMaxStartFailures = 3;
constexpr u32 kMaxResends = 3;

class MonitorCore {
public:
    MonitorCore(const MonitorOptions &options, MonitorLink *link);

    // Takes up what an earlier monitor of these servers kept, before the
    // first heartbeat: only its current nodes may lead, its master first.
    // A state naming none of these servers as current is ignored (false).
    bool restore(const KeptState &state);
    KeptState keptState();

    void onHeartbeat(u16 node, const MON_VORN_HEARTBEAT_S &hb, u64 nowMs);
    void onResult(u16 node, u64 resultOpcode, const MON_VORN_OP_RESULT_S &result, u64 nowMs);
    // The transport's word that an operation of this epoch never reached its
    // server (no acknowledgement in time): a synchronise or configure goes
    // again after retryMs, at most kMaxResends times; any other, or one sent
    // that often, counts failed at once rather than after its time-out.
    void onSendLost(u16 node, u64 opcode, u32 epoch, u64 nowMs);
    // Import lock: 0 granted / released, -1 refused.
    s32 onLock(u16 node, u32 procId, u32 timeoutMs, u64 nowMs);
    s32 onUnlock(u16 node, u32 procId, u64 nowMs);
    // One step of the monitor's work.
    void tick(u64 nowMs);
    // The pause between steps: it ends early when a node came back or an
    // awaited result came in, so the step that follows is taken at once as
    // a monitor driven by its messages would. True when news ended it.
    bool waitForNews(u32 maxMs);
    // A command line; the reply's first line is "ok" or "error: ...".
    std::string command(const std::string &line, u64 nowMs);

    std::vector<std::string> statusLines(u64 nowMs);
    MON_VORN_CLS_INFO_S clusterInfo();
    NodeRecord node(u16 id);
    bool busy();

private:
    enum class Step { NONE, SYNC, CONF, RETURN_CONF, EXPAND, SHRINK, COMMAND, PROMOTE_CONF };
    struct Pending {
        Step step = Step::NONE;
        u64 opcode = 0;
        u64 resultOpcode = 0;
        u32 targets = 0;
        std::array<s32, kMaxServerNodes> results{};
        u64 deadlineMs = 0;
        MON_VORN_CLS_INFO_S info{};
        u16 returning = kNoNode;
        bool promoting = false;  // the node joined before and becomes the slave
        // Of a configure, per target: its heartbeats have shown, since it was
        // sent, a start of work not ended in the step's epoch or another role
        // than the one given (so a later end is this configure's), and the
        // step's epoch taken (so a later epoch 0 is its failure).
        std::array<bool, kMaxServerNodes> startSeen{};
        std::array<bool, kMaxServerNodes> epochSeen{};
        // An operation that never reached its target: when it goes again
        // (0: not due), and how often it went again.
        std::array<u64, kMaxServerNodes> resendAtMs{};
        std::array<u32, kMaxServerNodes> resends{};
    };
    struct Command {
        u64 opcode;
        u32 targets;
    };

    void refreshAlive(u64 nowMs);
    void readLostAnswer(u16 node);
    void resendDue(u64 nowMs);
    bool masterLost(u64 nowMs) const;
    u32 candidates(u64 nowMs) const;
    void loseNodes(u32 lost, u64 nowMs);
    bool electAndSync(u64 nowMs);
    bool bringBack(u64 nowMs);
    bool promote(u64 nowMs);
    u16 standbyToPromote() const;
    bool runCommand(u64 nowMs);
    void finish(u64 nowMs);
    void start(Step step, u64 opcode, u32 targets, const MON_VORN_CLS_INFO_S &info, u64 nowMs);
    u32 timeoutOf(u64 opcode) const;
    MON_VORN_CLS_INFO_S infoFor(u32 nodeMap, u16 slave) const;
    u32 aliveMap() const;
    u32 joinedMap() const;
    u32 backMap() const;
    bool settled(u64 nowMs) const;
    void setJoined(u16 node, bool joined, u64 nowMs);
    u32 failedStarts(u64 nowMs);
    void slaveBroughtUp();
    void announce(u32 onlineMap);
    void logf(const char *format, ...) __attribute__((format(printf, 2, 3)));
    KeptState stateToKeep() const;
    void keepIfChanged();
    void tickLocked(u64 nowMs);

    MonitorOptions opt_;
    MonitorLink *link_;
    std::mutex mu_;
    std::condition_variable news_;
    bool hasNews_ = false;
    std::array<NodeRecord, kMaxServerNodes> nodes_{};
    u32 epoch_ = 0;
    u16 master_ = kNoNode;
    u16 slave_ = kNoNode;
    // The nodes known to hold every decided write. Before the first
    // configure there is no history: every server counts.
    u32 current_ = 0;
    bool waitingForCurrent_ = false;  // the wait has been logged
    // A joined standby chosen to replace a lost slave: it takes the role by a
    // configure, then an expand takes it into the master's groups.
    u16 promote_ = kNoNode;
    u16 writeMode_ = 1;
    u64 retryAtMs_ = 0;
    // A lost master may still believe in its lease until then: no new master
    // is named before.
    u64 leaseFenceMs_ = 0;
    u16 leaseHolder_ = 0xFFFF;  // the lost master the fence waits for
    // When the first server came back since the cluster was lost (or since
    // the monitor started); 0 while none has.
    u64 firstBackMs_ = 0;
    Pending pending_;
    KeptState kept_;  // as last handed to the link
    std::deque<Command> commands_;
    std::array<u16, VORN_PROCESS_BUTT> lockHolder_{kNoNode, kNoNode};
    std::array<u64, VORN_PROCESS_BUTT> lockExpiryMs_{};
};

// The result opcode of a monitor operation (0: none is sent).
u64 resultOpcodeOf(u64 opcode);
// The epoch of an election at this time: never 0.
u32 electionEpoch(u64 nowMs);

}  // namespace vornmonitor

#endif
