#include "tools/vorn_monitor/monitor_core.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <sstream>

namespace vornmonitor {

namespace {

constexpr u32 kDefaultSchema = 20170937;
constexpr u32 kEpochModulus = 4294967280u;
constexpr u32 kFailedNodePauses = 5;  // a node that failed waits this many retry pauses
constexpr u32 kMasterRole = 1;        // the role a serving master gives in its heartbeat
constexpr u32 kSlaveRole = 2;
constexpr u32 kStandbyRole = 3;

u32 bit(u16 node) { return 1u << node; }

// The lowest node of the map, or kNoNode.
u16 lowestOf(u32 nodeMap)
{
    for (u16 n = 0; n < kMaxServerNodes; ++n) {
        if ((nodeMap & bit(n)) != 0) {
            return n;
        }
    }
    return kNoNode;
}

bool readyOrNormal(u32 status) { return status == MON_VORN_STATE_READY || status == MON_VORN_STATE_NORMAL; }

// Operations a command may ask for: those the monitor sends to servers.
bool isMonitorOperation(u64 opcode)
{
    static const u64 ops[] = {1, 2, 3, 4, 5, 20, 22, 24, 26, 27, 31, 33, 35, 37, 39};
    for (u64 op : ops) {
        if (op == opcode) {
            return true;
        }
    }
    return false;
}

const char *stepName(int step)
{
    static const char *names[] = {"idle", "sync", "conf", "return-conf", "expand", "shrink", "command", "promote-conf"};
    return names[step];
}

}  // namespace

u64 resultOpcodeOf(u64 opcode)
{
    // The server never answers a stop, though the protocol names its result.
    return opcode == CLS_MON_OPER_STOP_SERVER ? 0 : getMonCliRetOpcode(opcode);
}

u32 electionEpoch(u64 nowMs) { return static_cast<u32>(nowMs % kEpochModulus) + 1; }


MonitorCore::MonitorCore(const MonitorOptions &options, MonitorLink *link)
    : opt_(options), link_(link), writeMode_(options.writeMode)
{
    opt_.serverNodes &= (1u << kMaxServerNodes) - 1;
    current_ = opt_.serverNodes;
}

void MonitorCore::logf(const char *format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    (void)vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    link_->log(text);
}

u32 MonitorCore::aliveMap() const
{
    u32 map = 0;
    for (u16 n = 0; n < kMaxServerNodes; ++n) {
        map |= nodes_[n].alive ? bit(n) : 0;
    }
    return map;
}

u32 MonitorCore::joinedMap() const
{
    u32 map = 0;
    for (u16 n = 0; n < kMaxServerNodes; ++n) {
        map |= nodes_[n].joined ? bit(n) : 0;
    }
    return map;
}

// A node that joins starts with a clean record of its epoch: the heartbeats
// it sent before its configure said 0.
void MonitorCore::setJoined(u16 node, bool joined, u64 nowMs)
{
    NodeRecord &r = nodes_[node];
    r.joined = joined;
    r.epochZero = false;
    r.joinedAtMs = joined ? nowMs : r.joinedAtMs;
}

u32 MonitorCore::backMap() const
{
    u32 map = 0;
    for (u16 n = 0; n < kMaxServerNodes; ++n) {
        map |= nodes_[n].backSinceLoss ? bit(n) : 0;
    }
    return map;
}

// Servers that start together, or come back together after the cluster was
// lost, are elected together: the election waits until every server that is
// not held is back, or the settle time has passed since the first came back.
// A first election of some of them would be followed by a second once the
// others come back, and a start cut short runs its steps again. When no
// server has come back (the master alone was lost), or the first back found
// another already beating (one node's return: a paused master), the others
// elect at once. Nor is there a wait once the one node known to hold every
// decided write is back: nobody else can lead, and the others join it by a
// configure as they come.
bool MonitorCore::settled(u64 nowMs) const
{
    u32 expected = opt_.serverNodes;
    for (u16 n = 0; n < kMaxServerNodes; ++n) {
        expected &= nodes_[n].held ? ~bit(n) : ~0u;
    }
    u32 back = backMap() & aliveMap();
    bool allBack = (back & expected) == expected;
    u32 leaders = current_ & expected;
    bool soleLeaderBack = leaders != 0 && (leaders & (leaders - 1)) == 0 && (back & leaders) == leaders;
    // Compared by addition: a heartbeat taken after the tick read its clock
    // is later than nowMs, and the wait must not be skipped for it.
    return allBack || soleLeaderBack || firstBackMs_ == 0 || nowMs >= firstBackMs_ + opt_.settleMs;
}

u32 MonitorCore::candidates(u64 nowMs) const
{
    u32 map = 0;
    for (u16 n = 0; n < kMaxServerNodes; ++n) {
        const NodeRecord &r = nodes_[n];
        if ((opt_.serverNodes & bit(n)) != 0 && r.alive && !r.held && readyOrNormal(r.status) &&
            r.retryAtMs <= nowMs) {
            map |= bit(n);
        }
    }
    return map;
}

MON_VORN_CLS_INFO_S MonitorCore::infoFor(u32 nodeMap, u16 slave) const
{
    MON_VORN_CLS_INFO_S info;
    memset(&info, 0, sizeof(info));
    info.masterNid = master_;
    info.slaveNid = slave;
    info.nodeMap = nodeMap;
    info.epoch = epoch_;
    u32 schema = 0;
    for (u16 n = 0; n < kMaxServerNodes; ++n) {
        u32 s = nodes_[n].schema;
        if ((nodeMap & bit(n)) != 0 && s != 0 && (schema == 0 || s < schema)) {
            schema = s;
        }
    }
    info.schema = schema != 0 ? schema : kDefaultSchema;
    info.writeMode = writeMode_;
    info.initFlag = (opt_.startWorkFeature & VORN_FEATURE_SEPARATION_DEPLOYMENT_MODE) != 0 ? 0 : 1;
    VORN_DIRTY_FLAG_VALID_S dirty = link_->dirtyFlags();
    memcpy(&info.vornDirtyFalg, &dirty, sizeof(dirty));
    info.startWorkFeature = opt_.startWorkFeature;
    return info;
}

void MonitorCore::announce(u32 onlineMap)
{
    for (u16 n = 0; n < kMaxServerNodes; ++n) {
        if ((onlineMap & bit(n)) != 0) {
            link_->sendClusterChange(n, onlineMap, opt_.monitorNode);
        }
    }
}

void MonitorCore::onHeartbeat(u16 node, const MON_VORN_HEARTBEAT_S &hb, u64 nowMs)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (node >= kMaxServerNodes || (opt_.serverNodes & bit(node)) == 0) {
        return;
    }
    NodeRecord &r = nodes_[node];
    bool newProcess = r.seen && r.startTime != 0 && hb.startTime != r.startTime;
    // With no cluster and no other server heard since it was lost, a node
    // heard again after its silence or as a new process is the first of the
    // cluster coming back: the election waits a while for the others. A node
    // back while another already beats is one node's return (a master that
    // was paused), and waits for nobody.
    u32 othersBack = backMap() & aliveMap() & ~bit(node);
    if (master_ == kNoNode && firstBackMs_ == 0 && othersBack == 0 && (!r.alive || newProcess)) {
        firstBackMs_ = nowMs;
    }
    if (newProcess) {
        logf("node %u restarted (start time %llu, was %llu)", node, static_cast<unsigned long long>(hb.startTime),
             static_cast<unsigned long long>(r.startTime));
        r.restarted = true;
        // An operation sent to the gone process will not be answered by the
        // new one: counted failed now, as for a node that stopped beating,
        // rather than awaited for the operation's whole time-out.
        if (pending_.step != Step::NONE && (pending_.targets & bit(node)) != 0 && pending_.results[node] == 0) {
            pending_.results[node] = MON_VORN_OP_RESULT_FAILED;
        }
        if (node == leaseHolder_ && master_ == kNoNode && leaseFenceMs_ > nowMs) {
            // The lost master's process is gone, and its lease with it.
            leaseFenceMs_ = nowMs;
            logf("node %u was the lost master: no process of it holds a lease now", node);
        }
    }
    if (!r.alive) {
        logf("node %u heartbeats (status %u, epoch %u)", node, hb.status, hb.epoch);
    }
    if (!r.alive || newProcess || hb.status != r.status) {
        hasNews_ = true;
        news_.notify_all();
    }
    r.seen = true;
    r.backSinceLoss = true;
    r.startEndedEpoch = hbStartEndedEpoch(hb);
    r.alive = true;
    r.lastHbMs = nowMs;
    ++r.hbCount;
    r.status = hb.status;
    r.epoch = hb.epoch;
    r.role = hb.role;
    r.schema = hb.schemaVersion;
    r.startTime = hb.startTime;
    // One heartbeat of epoch 0 may have been collected before the configure
    // it crossed; only a lasting 0 says the node left the cluster.
    if (!r.joined || hb.epoch != 0) {
        r.epochZero = false;
    } else if (!r.epochZero) {
        r.epochZero = true;
        r.epochZeroSinceMs = nowMs;
    }
    readLostAnswer(node);
    if (hb.role == kMasterRole && node != master_) {
        // A deposed master: its lease must lapse, so it hears nothing back.
        return;
    }
    r.lastContactMs = nowMs;
    link_->sendHeartbeatAck(node, master_, slave_);
}

void MonitorCore::onResult(u16 node, u64 resultOpcode, const MON_VORN_OP_RESULT_S &result, u64 nowMs)
{
    (void)nowMs;
    std::lock_guard<std::mutex> lock(mu_);
    if (node >= kMaxServerNodes) {
        return;
    }
    nodes_[node].lastResult = static_cast<s32>(result.opResult);
    logf("node %u result %llu: %d (detail %llu)", node, static_cast<unsigned long long>(resultOpcode),
         static_cast<int>(result.opResult), static_cast<unsigned long long>(result.opResultDetailMap));
    if (pending_.step == Step::NONE || resultOpcode != pending_.resultOpcode || (pending_.targets & bit(node)) == 0 ||
        pending_.results[node] != 0) {
        return;
    }
    // An empty result counts as a failure.
    pending_.results[node] = result.opResult == MON_VORN_OP_RESULT_EMPTY ? MON_VORN_OP_RESULT_FAILED
                                                                          : static_cast<s32>(result.opResult);
    hasNews_ = true;
    news_.notify_all();
}

void MonitorCore::onSendLost(u16 node, u64 opcode, u32 epoch, u64 nowMs)
{
    std::lock_guard<std::mutex> lock(mu_);
    Pending &p = pending_;
    if (node >= kMaxServerNodes || p.step == Step::NONE || p.opcode != opcode || p.info.epoch != epoch ||
        (p.targets & bit(node)) == 0 || p.results[node] != 0) {
        return;
    }
    bool again = (opcode == CLS_MON_OPER_SYNC || opcode == CLS_MON_OPER_CONF_SERVER) && p.resends[node] < kMaxResends;
    logf("node %u: operation %llu did not reach it: %s", node, static_cast<unsigned long long>(opcode),
         again ? "sent again" : "failed");
    if (again) {
        p.resendAtMs[node] = nowMs + opt_.retryMs;
        return;
    }
    p.results[node] = MON_VORN_OP_RESULT_FAILED;
    hasNews_ = true;
    news_.notify_all();
}

void MonitorCore::resendDue(u64 nowMs)
{
    Pending &p = pending_;
    for (u16 n = 0; n < kMaxServerNodes; ++n) {
        if ((p.targets & bit(n)) == 0 || p.resendAtMs[n] == 0 || nowMs < p.resendAtMs[n] || p.results[n] != 0) {
            continue;
        }
        p.resendAtMs[n] = 0;
        ++p.resends[n];
        nodes_[n].lastContactMs = nowMs;
        if (link_->sendOperation(n, p.opcode, p.info) != 0) {
            p.results[n] = MON_VORN_OP_RESULT_FAILED;
        }
    }
}

bool MonitorCore::waitForNews(u32 maxMs)
{
    std::unique_lock<std::mutex> lock(mu_);
    bool news = news_.wait_for(lock, std::chrono::milliseconds(maxMs), [this] { return hasNews_; });
    hasNews_ = false;
    return news;
}

s32 MonitorCore::onLock(u16 node, u32 procId, u32 timeoutMs, u64 nowMs)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (procId >= VORN_PROCESS_BUTT) {
        return -1;
    }
    u16 holder = lockHolder_[procId];
    if (holder != kNoNode && holder != node && nowMs < lockExpiryMs_[procId]) {
        logf("lock %u refused to node %u: held by node %u", procId, node, holder);
        return -1;
    }
    lockHolder_[procId] = node;
    lockExpiryMs_[procId] = nowMs + timeoutMs;
    logf("lock %u granted to node %u for %u ms", procId, node, timeoutMs);
    return 0;
}

s32 MonitorCore::onUnlock(u16 node, u32 procId, u64 nowMs)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (procId >= VORN_PROCESS_BUTT) {
        return -1;
    }
    u16 holder = lockHolder_[procId];
    if (holder != kNoNode && holder != node && nowMs < lockExpiryMs_[procId]) {
        logf("unlock %u refused to node %u: held by node %u", procId, node, holder);
        return -1;
    }
    lockHolder_[procId] = kNoNode;
    lockExpiryMs_[procId] = 0;
    logf("lock %u released by node %u", procId, node);
    return 0;
}

void MonitorCore::refreshAlive(u64 nowMs)
{
    for (u16 n = 0; n < kMaxServerNodes; ++n) {
        NodeRecord &r = nodes_[n];
        // The tick reads its clock before it takes the lock, so a heartbeat
        // taken meanwhile carries a later time: that node is fresh, not lost.
        u64 silentMs = nowMs > r.lastHbMs ? nowMs - r.lastHbMs : 0;
        bool alive = r.seen && silentMs <= opt_.lossMs;
        if (r.alive && !alive) {
            logf("node %u: no heartbeat for %llu ms", n, static_cast<unsigned long long>(silentMs));
        }
        r.alive = alive;
    }
}

namespace {

// Whether a heartbeat's role is the one a configure gives the node.
bool roleFits(u16 node, const MON_VORN_CLS_INFO_S &info, u32 role)
{
    if (node == info.masterNid) {
        return role == kMasterRole;
    }
    if (node == info.slaveNid) {
        return role == kSlaveRole;
    }
    return role == kStandbyRole || role == kSlaveRole;
}

}  // namespace

// An answer can be lost on its way back while its sender goes on
// heartbeating (a partition that heals, a dropped frame): a step would then
// wait out its whole time-out, minutes without a master. The heartbeats
// tell what became of the operation. A synchronise is taken once the
// target reports the step's epoch. A configure has succeeded once the
// target reports the start of work of that epoch ended in the role given,
// after it was seen otherwise since the send (else the report may be its
// earlier configure's); it has failed when the epoch it took falls back to 0.
void MonitorCore::readLostAnswer(u16 node)
{
    Pending &p = pending_;
    if (p.step == Step::NONE || (p.targets & bit(node)) == 0 || p.results[node] != 0) {
        return;
    }
    const NodeRecord &r = nodes_[node];
    u32 epoch = p.info.epoch;
    s32 result = 0;
    if (p.opcode == CLS_MON_OPER_SYNC) {
        result = r.epoch == epoch ? MON_VORN_OP_RESULT_SUCCESS : 0;
    } else if (p.opcode == CLS_MON_OPER_CONF_SERVER) {
        bool ended = r.startEndedEpoch == epoch && roleFits(node, p.info, r.role);
        p.startSeen[node] = p.startSeen[node] || !ended;
        p.epochSeen[node] = p.epochSeen[node] || (p.startSeen[node] && r.epoch == epoch);
        if (p.startSeen[node] && ended) {
            result = MON_VORN_OP_RESULT_SUCCESS;
        } else if (p.epochSeen[node] && r.epoch == 0) {
            result = MON_VORN_OP_RESULT_FAILED;
        }
    }
    if (result == 0) {
        return;
    }
    p.results[node] = result;
    logf("node %u: no answer to operation %llu came, but its heartbeat shows it %s in epoch %u", node,
         static_cast<unsigned long long>(p.opcode), result == MON_VORN_OP_RESULT_SUCCESS ? "done" : "failed", epoch);
    hasNews_ = true;
    news_.notify_all();
}

// The master has left the cluster: silent, a new process, or reporting
// epoch 0 for as long as a silent node takes to be lost.
bool MonitorCore::masterLost(u64 nowMs) const
{
    if (master_ == kNoNode) {
        return false;
    }
    const NodeRecord &r = nodes_[master_];
    return r.joined && (!r.alive || r.restarted || (r.epochZero && nowMs >= r.epochZeroSinceMs + opt_.lossMs));
}

u32 MonitorCore::timeoutOf(u64 opcode) const
{
    static const struct {
        u64 opcode;
        u32 MonitorOptions::*ms;
    } rows[] = {
        {CLS_MON_OPER_CONF_SERVER, &MonitorOptions::confTimeoutMs},
        {CLS_MON_OPER_EXPAND_SERVER, &MonitorOptions::expandTimeoutMs},
        {CLS_MON_OPER_SYNC, &MonitorOptions::syncTimeoutMs},
    };
    for (const auto &row : rows) {
        if (row.opcode == opcode) {
            return opt_.*row.ms;
        }
    }
    return opt_.opTimeoutMs;
}

void MonitorCore::start(Step step, u64 opcode, u32 targets, const MON_VORN_CLS_INFO_S &info, u64 nowMs)
{
    pending_ = Pending{};
    pending_.step = step;
    pending_.opcode = opcode;
    pending_.resultOpcode = resultOpcodeOf(opcode);
    pending_.targets = targets;
    pending_.deadlineMs = nowMs + timeoutOf(opcode);
    pending_.info = info;
    logf("%s: operation %llu to nodes 0x%x (epoch %u, master %u, slave %u, nodemap 0x%x, write mode %u)",
         stepName(static_cast<int>(step)), static_cast<unsigned long long>(opcode), targets, info.epoch,
         info.masterNid, info.slaveNid, info.nodeMap, info.writeMode);
    for (u16 n = 0; n < kMaxServerNodes; ++n) {
        if ((targets & bit(n)) == 0) {
            continue;
        }
        nodes_[n].lastOp = opcode;
        nodes_[n].lastResult = -1;
        // A node that already reports this configure's outcome may report
        // its earlier one: only a change seen from now on counts.
        pending_.startSeen[n] =
            nodes_[n].startEndedEpoch != info.epoch || !roleFits(n, info, nodes_[n].role);
        nodes_[n].lastContactMs = nowMs;
        if (link_->sendOperation(n, opcode, info) != 0) {
            logf("node %u: operation %llu not sent", n, static_cast<unsigned long long>(opcode));
            pending_.results[n] = MON_VORN_OP_RESULT_FAILED;
        } else if (pending_.resultOpcode == 0) {
            pending_.results[n] = MON_VORN_OP_RESULT_SUCCESS;  // nothing more will come
        }
    }
}

bool MonitorCore::electAndSync(u64 nowMs)
{
    // A node not heard since the cluster was lost may be a killed process
    // still within its loss time: its new process, if any, is a new node.
    u32 cands = candidates(nowMs) & backMap();
    if (cands == 0 || !settled(nowMs)) {
        return false;
    }
    // A node that may lack a decided write must not lead: its first
    // configure would make its copy the cluster's, and the write would be lost.
    u32 eligible = cands & current_;
    if (eligible == 0) {
        if (!waitingForCurrent_) {
            logf("MON_ELECT: no live node holds every decided write (candidates 0x%x, current 0x%x): waiting",
                 cands, current_);
            waitingForCurrent_ = true;
        }
        return false;
    }
    waitingForCurrent_ = false;
    // The first election makes the monitor's own node master, the node the
    // nodes are configured with as the cluster's, when it can lead; else the
    // lowest node leads.
    u16 master = epoch_ == 0 && (eligible & bit(opt_.monitorNode)) != 0 ? opt_.monitorNode : lowestOf(eligible);
    // The lost master, back in time, leads again (after a restart of every
    // node the cluster keeps its roles); else its slave takes over.
    if (slave_ != kNoNode && (eligible & bit(slave_)) != 0) {
        master = slave_;
    }
    if (leaseHolder_ < kMaxServerNodes && (eligible & bit(leaseHolder_)) != 0) {
        master = leaseHolder_;
    }
    u32 others = cands & ~bit(master);
    u16 slave = (others & current_) != 0 ? lowestOf(others & current_) : lowestOf(others);
    u32 epoch = electionEpoch(nowMs);
    epoch_ = epoch == epoch_ ? epoch % kEpochModulus + 1 : epoch;
    master_ = master;
    slave_ = slave;
    promote_ = kNoNode;
    for (auto &r : nodes_) {
        r.joined = false;
    }
    logf("MON_ELECT: master %u, slave %u, epoch %u, nodemap 0x%x", master_, slave_, epoch_, cands);
    start(Step::SYNC, CLS_MON_OPER_SYNC, cands, infoFor(cands, slave_), nowMs);
    return true;
}

void MonitorCore::loseNodes(u32 lost, u64 nowMs)
{
    // A master seen with a new start time is a new process: the one that held
    // the lease is gone, and nothing of it is left to wait for.
    bool masterRestarted = master_ != kNoNode && (lost & bit(master_)) != 0 && nodes_[master_].restarted;
    if (master_ != kNoNode && (lost & bit(master_)) != 0) {
        // The cluster is lost: only what is heard from now on is known to
        // live, but a node seen as a new process is back already.
        firstBackMs_ = 0;
        for (u16 n = 0; n < kMaxServerNodes; ++n) {
            NodeRecord &r = nodes_[n];
            r.backSinceLoss = (lost & bit(n)) != 0 && r.restarted;
            firstBackMs_ = r.backSinceLoss ? nowMs : firstBackMs_;
        }
    }
    for (u16 n = 0; n < kMaxServerNodes; ++n) {
        if ((lost & bit(n)) != 0) {
            nodes_[n].joined = false;
            nodes_[n].restarted = false;
            logf("node %u lost", n);
            // The master's log outlives it; any other node misses the
            // writes decided without it once it is shrunk out.
            if (n != master_) {
                current_ &= ~bit(n);
            }
        }
    }
    announce(aliveMap());
    if (master_ != kNoNode && (lost & bit(master_)) != 0) {
        leaseHolder_ = master_;
        if (masterRestarted) {
            leaseFenceMs_ = nowMs;
            logf("master %u lost: it restarted, so no process of it holds a lease: electing again now", master_);
        } else {
            leaseFenceMs_ = nodes_[master_].lastContactMs + opt_.leaseMs + opt_.leaseMarginMs;
            logf("master %u lost: electing again once its lease has lapsed (in %lld ms)", master_,
                 static_cast<long long>(leaseFenceMs_ > nowMs ? leaseFenceMs_ - nowMs : 0));
        }
        master_ = kNoNode;
        promote_ = kNoNode;
        for (auto &r : nodes_) {
            r.joined = false;
        }
        return;
    }
    // The shrink names no new slave: a standby ignores a shrink, so it can
    // take the slave role only from a configure, and the master's groups gain
    // a member only by an expand, never by a shrink.
    if (slave_ != kNoNode && (lost & bit(slave_)) != 0) {
        slave_ = kNoNode;
        promote_ = standbyToPromote();
        if (promote_ != kNoNode) {
            logf("slave lost: node %u to be configured as slave", promote_);
        }
    } else if (promote_ != kNoNode && (lost & bit(promote_)) != 0) {
        promote_ = standbyToPromote();
    }
    u32 remaining = joinedMap();
    start(Step::SHRINK, CLS_MON_OPER_SHRINK_SERVER, remaining, infoFor(remaining, slave_), nowMs);
}

u16 MonitorCore::standbyToPromote() const
{
    for (u16 n = 0; n < kMaxServerNodes; ++n) {
        if (nodes_[n].joined && n != master_) {
            return n;
        }
    }
    return kNoNode;
}

bool MonitorCore::promote(u64 nowMs)
{
    if (promote_ == kNoNode || slave_ != kNoNode || (candidates(nowMs) & bit(promote_)) == 0) {
        return false;
    }
    // In the current epoch and with the current master, as a returning node.
    start(Step::PROMOTE_CONF, CLS_MON_OPER_CONF_SERVER, bit(promote_), infoFor(joinedMap(), promote_), nowMs);
    pending_.returning = promote_;
    pending_.promoting = true;
    return true;
}

bool MonitorCore::bringBack(u64 nowMs)
{
    u32 back = candidates(nowMs) & ~joinedMap();
    for (u16 n = 0; n < kMaxServerNodes; ++n) {
        if ((back & bit(n)) == 0) {
            continue;
        }
        u32 newMap = joinedMap() | bit(n);
        u16 slave = slave_ != kNoNode ? slave_ : n;
        // First the node joins the current epoch and master, then everyone expands.
        start(Step::RETURN_CONF, CLS_MON_OPER_CONF_SERVER, bit(n), infoFor(newMap, slave), nowMs);
        pending_.returning = n;
        return true;
    }
    return false;
}

bool MonitorCore::runCommand(u64 nowMs)
{
    if (commands_.empty()) {
        return false;
    }
    Command cmd = commands_.front();
    commands_.pop_front();
    if (cmd.opcode == CLS_MON_OPER_STOP_SERVER) {
        MON_VORN_CLS_INFO_S empty;
        memset(&empty, 0, sizeof(empty));
        for (u16 n = 0; n < kMaxServerNodes; ++n) {
            if ((cmd.targets & bit(n)) != 0) {
                nodes_[n].held = true;
                nodes_[n].lastOp = cmd.opcode;
                (void)link_->sendOperation(n, cmd.opcode, empty);
                logf("node %u stopped and held", n);
            }
        }
        u32 lost = cmd.targets & joinedMap();
        if (lost != 0) {
            loseNodes(lost, nowMs);
        }
        return true;
    }
    start(Step::COMMAND, cmd.opcode, cmd.targets, infoFor(joinedMap(), slave_), nowMs);
    return true;
}

void MonitorCore::finish(u64 nowMs)
{
    Pending done = pending_;
    pending_ = Pending{};
    u32 ok = 0;
    for (u16 n = 0; n < kMaxServerNodes; ++n) {
        if ((done.targets & bit(n)) != 0 && done.results[n] == MON_VORN_OP_RESULT_SUCCESS) {
            ok |= bit(n);
        }
    }
    u32 failed = done.targets & ~ok;
    for (u16 n = 0; n < kMaxServerNodes; ++n) {
        // A node that restarted meanwhile answered for a process that is
        // gone: its new one has failed nothing yet and is not held back
        // (every node started again at once would otherwise wait out the
        // pause after the first election). Nor is a node lost before the
        // step ended (a joining node killed during the expand that takes it
        // in): it failed nothing, and its next process rejoins at once.
        if ((failed & bit(n)) != 0 && done.step != Step::COMMAND && !nodes_[n].restarted && nodes_[n].alive) {
            nodes_[n].retryAtMs = nowMs + static_cast<u64>(opt_.retryMs) * kFailedNodePauses;
        }
    }
    logf("%s done: succeeded 0x%x, failed 0x%x", stepName(static_cast<int>(done.step)), ok, failed);
    switch (done.step) {
        case Step::SYNC:
            if (failed == 0) {
                start(Step::CONF, CLS_MON_OPER_CONF_SERVER, done.targets, done.info, nowMs);
            } else {
                master_ = kNoNode;
                retryAtMs_ = nowMs + opt_.retryMs;
            }
            break;
        case Step::CONF:
            for (u16 n = 0; n < kMaxServerNodes; ++n) {
                setJoined(n, (ok & bit(n)) != 0, nowMs);
            }
            if (master_ == kNoNode || (ok & bit(master_)) == 0) {
                logf("master %u could not be configured: electing again", master_);
                master_ = kNoNode;
                for (auto &r : nodes_) {
                    r.joined = false;
                }
                retryAtMs_ = nowMs + opt_.retryMs;
            } else {
                // A slave configured with a new master holds the writes it
                // missed only once that master's start has brought it up,
                // and the configure is answered before the databases start:
                // it stays known current only if it already was, or the
                // master's failing start would make its old copy the
                // cluster's at the next election.
                u32 slaveBit = slave_ != kNoNode ? bit(slave_) & current_ : 0;
                current_ = ok & (bit(master_) | slaveBit);
                logf("MON_CONF: cluster configured, epoch %u, master %u, slave %u, nodemap 0x%x", epoch_, master_,
                     slave_, ok);
            }
            break;
        case Step::RETURN_CONF:
        case Step::PROMOTE_CONF:
            // Not the slave yet: until the master has taken it into its
            // groups it holds none of the writes decided meanwhile.
            if (ok != 0 && master_ != kNoNode) {
                start(Step::EXPAND, CLS_MON_OPER_EXPAND_SERVER, done.info.nodeMap, done.info, nowMs);
                pending_.returning = done.returning;
                pending_.promoting = done.step == Step::PROMOTE_CONF;
            }
            break;
        case Step::EXPAND: {
            bool taken = done.returning != kNoNode && (ok & bit(done.returning)) != 0 && master_ != kNoNode &&
                         (ok & bit(master_)) != 0;
            if (taken && done.info.slaveNid == done.returning) {
                slave_ = done.returning;
                promote_ = kNoNode;
                current_ |= bit(done.returning);
            }
            if (taken && done.promoting) {
                logf("MON_EXPAND: node %u is slave, nodemap 0x%x", done.returning, joinedMap());
            } else if (taken) {
                setJoined(done.returning, true, nowMs);
                logf("MON_EXPAND: node %u joined, nodemap 0x%x", done.returning, joinedMap());
            } else if (done.promoting && master_ != kNoNode && nodes_[done.returning].joined) {
                // The master kept its old slave: configure and expand again.
                promote_ = done.returning;
                retryAtMs_ = nowMs + opt_.retryMs;
            }
            break;
        }
        case Step::SHRINK:
            (void)promote(nowMs);
            break;
        case Step::COMMAND:
        case Step::NONE:
            break;
    }
}

// The joined nodes whose heartbeats have reported epoch 0 for as long as a
// silent node takes to be lost: their start failed after they reported their
// configure done, or they ask for a new election. A node that fails its start
// again and again is held instead of being elected for ever.
u32 MonitorCore::failedStarts(u64 nowMs)
{
    u32 failed = 0;
    for (u16 n = 0; n < kMaxServerNodes; ++n) {
        NodeRecord &r = nodes_[n];
        // Compared by addition: a heartbeat taken after the tick read its
        // clock is later than nowMs.
        if (!r.joined || !r.alive || !r.epochZero || nowMs < r.epochZeroSinceMs + opt_.lossMs) {
            continue;
        }
        failed |= bit(n);
        // A node that served longer than a start can take before it left
        // did start: its count begins again.
        if (r.epochZeroSinceMs >= r.joinedAtMs + opt_.startSpanMs) {
            r.startFailures = 0;
        }
        ++r.startFailures;
        logf("node %u left the cluster: its heartbeats report epoch 0 (status %u) for %llu ms, its start failed "
             "(%u in a row)",
             n, r.status, static_cast<unsigned long long>(nowMs - r.epochZeroSinceMs), r.startFailures);
        if (r.startFailures >= kMaxStartFailures) {
            r.held = true;
            logf("node %u failed its start %u times in a row: held, not elected again before 'start %u'", n,
                 r.startFailures, n);
        } else {
            r.retryAtMs = nowMs + static_cast<u64>(opt_.retryMs) * kFailedNodePauses;
        }
    }
    return failed;
}

// A slave configured beside a new master holds every decided write once that
// master's start has brought it up. Each server reports the epoch whose start
// of work has ended; once the master and the slave both report the current
// one, the slave is current. The report outlives its sender: a master lost
// right after it still leaves its slave current.
void MonitorCore::slaveBroughtUp()
{
    if (master_ == kNoNode || slave_ == kNoNode || (current_ & bit(slave_)) != 0) {
        return;
    }
    const NodeRecord &m = nodes_[master_];
    const NodeRecord &s = nodes_[slave_];
    if (!m.joined || !s.joined || m.startEndedEpoch != epoch_ || s.startEndedEpoch != epoch_) {
        return;
    }
    current_ |= bit(slave_);
    logf("node %u holds every decided write: the start of master %u in epoch %u has ended", slave_, master_, epoch_);
}

KeptState MonitorCore::stateToKeep() const
{
    KeptState k;
    k.epoch = epoch_;
    k.master = master_ != kNoNode ? master_ : leaseHolder_;
    k.slave = slave_;
    k.current = current_;
    return k;
}

void MonitorCore::keepIfChanged()
{
    KeptState k = stateToKeep();
    if (k == kept_) {
        return;
    }
    kept_ = k;
    link_->keepState(k);
}

bool MonitorCore::restore(const KeptState &state)
{
    std::lock_guard<std::mutex> lock(mu_);
    u32 current = state.current & opt_.serverNodes;
    if (current == 0) {
        logf("kept state (epoch %u, current 0x%x) names none of the servers 0x%x as current: ignored", state.epoch,
             state.current, opt_.serverNodes);
        return false;
    }
    auto server = [this](u16 n) { return n < kMaxServerNodes && (opt_.serverNodes & bit(n)) != 0 ? n : kNoNode; };
    epoch_ = state.epoch;
    current_ = current;
    slave_ = server(state.slave);
    // The last master leads again when it is back and current; no process
    // of it outlived the monitor's stop, so there is no lease to wait for.
    leaseHolder_ = server(state.master);
    leaseFenceMs_ = 0;
    kept_ = stateToKeep();
    logf("kept state taken up: epoch %u, master %d, slave %d, current 0x%x", epoch_,
         leaseHolder_ == kNoNode ? -1 : leaseHolder_, slave_ == kNoNode ? -1 : slave_, current_);
    return true;
}

KeptState MonitorCore::keptState()
{
    std::lock_guard<std::mutex> lock(mu_);
    return stateToKeep();
}

void MonitorCore::tick(u64 nowMs)
{
    std::lock_guard<std::mutex> lock(mu_);
    tickLocked(nowMs);
    // Every change of the election or of who holds every decided write is
    // made by a step of the tick.
    keepIfChanged();
}

void MonitorCore::tickLocked(u64 nowMs)
{
    refreshAlive(nowMs);
    slaveBroughtUp();
    // Whatever step awaits its answers, the cluster without its master comes
    // first: a returning node's configure may be awaited for minutes.
    if (pending_.step != Step::NONE && masterLost(nowMs)) {
        logf("master %u lost while %s awaits its answers: the step is dropped", master_,
             stepName(static_cast<int>(pending_.step)));
        pending_ = Pending{};
    }
    if (pending_.step != Step::NONE) {
        resendDue(nowMs);
        bool all = true;
        for (u16 n = 0; n < kMaxServerNodes; ++n) {
            if ((pending_.targets & bit(n)) == 0) {
                continue;
            }
            if (pending_.results[n] == 0 && !nodes_[n].alive) {
                pending_.results[n] = MON_VORN_OP_RESULT_FAILED;  // it will not answer
            }
            all = all && pending_.results[n] != 0;
        }
        // An expand cannot take in a node that is gone, whatever the master
        // answers: it ends once that node is lost or seen restarted, and the
        // next step goes on at once. The master, whose groups wait for the
        // lost member, might answer only after the expand's whole time-out.
        u16 joiner = pending_.step == Step::EXPAND ? pending_.returning : kNoNode;
        bool joinerGone = joiner != kNoNode && (!nodes_[joiner].alive || nodes_[joiner].restarted);
        if (joinerGone && !all) {
            logf("expand: node %u is gone, not waiting for the other answers", joiner);
        }
        if (all || joinerGone || nowMs >= pending_.deadlineMs) {
            finish(nowMs);
        }
        return;
    }
    u32 lost = failedStarts(nowMs);
    for (u16 n = 0; n < kMaxServerNodes; ++n) {
        const NodeRecord &r = nodes_[n];
        if (r.joined && (!r.alive || r.restarted)) {
            lost |= bit(n);
        }
        nodes_[n].restarted = r.joined ? r.restarted : false;
    }
    if (lost != 0) {
        loseNodes(lost, nowMs);
        return;
    }
    if (nowMs < retryAtMs_) {
        return;
    }
    if (master_ == kNoNode) {
        if (nowMs >= leaseFenceMs_) {
            (void)electAndSync(nowMs);
        }
        return;
    }
    if (promote(nowMs) || bringBack(nowMs)) {
        return;
    }
    (void)runCommand(nowMs);
}

std::string MonitorCore::command(const std::string &line, u64 nowMs)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    std::vector<std::string> args;
    for (std::string a; in >> a;) {
        args.push_back(a);
    }
    // A node argument: a number 0 to 7, or "all" (the joined nodes).
    auto targetsOf = [&](size_t index, u32 *targets) -> bool {
        if (args.size() <= index || args[index] == "all") {
            *targets = joinedMap();
            return true;
        }
        char *end = nullptr;
        unsigned long n = strtoul(args[index].c_str(), &end, 10);
        if (end == args[index].c_str() || *end != '\0' || n >= kMaxServerNodes) {
            return false;
        }
        *targets = bit(static_cast<u16>(n));
        return true;
    };
    if (verb == "status") {
        std::string out = "ok\n";
        for (const std::string &l : statusLines(nowMs)) {
            out += l + "\n";
        }
        return out;
    }
    std::lock_guard<std::mutex> lock(mu_);
    u32 targets = 0;
    // An order for the serving nodes is refused, not queued, while it would
    // reach none: "ok" would claim a change nobody made.
    auto unserved = [&](u32 orderTargets) -> std::string {
        if (joinedMap() == 0) {
            return "error: no node serves: none has joined the cluster\n";
        }
        if ((orderTargets & joinedMap()) != orderTargets) {
            return "error: node " + std::to_string(lowestOf(orderTargets & ~joinedMap())) +
                   " does not serve: it has not joined the cluster\n";
        }
        return "";
    };
    bool order = (verb == "writemode" && args.size() == 1) || (verb == "backup" && args.empty()) ||
                 (verb == "stop" && args.size() <= 1 && (args.empty() || args[0] == "all"));
    if (order && joinedMap() == 0) {
        return unserved(0);
    }
    if (verb == "writemode" && args.size() == 1 && (args[0] == "back" || args[0] == "through")) {
        writeMode_ = args[0] == "back" ? 1 : 2;
        commands_.push_back({args[0] == "back" ? static_cast<u64>(CLS_MON_OPER_WRITE_BACK)
                                               : static_cast<u64>(CLS_MON_OPER_WRITE_THROUGH),
                             joinedMap()});
        return "ok\n";
    }
    if (verb == "backup" && args.empty()) {
        commands_.push_back({CLS_MON_OPER_BACKUP_DB, joinedMap()});
        return "ok\n";
    }
    if (verb == "stop" && args.size() <= 1 && targetsOf(0, &targets)) {
        commands_.push_back({CLS_MON_OPER_STOP_SERVER, targets});
        return "ok\n";
    }
    if (verb == "start" && args.size() <= 1) {
        if (!args.empty() && args[0] != "all" && !targetsOf(0, &targets)) {
            return "error: bad node\n";
        }
        for (u16 n = 0; n < kMaxServerNodes; ++n) {
            if (args.empty() || args[0] == "all" || (targets & bit(n)) != 0) {
                nodes_[n].held = false;
                nodes_[n].startFailures = 0;
            }
        }
        return "ok\n";
    }
    if (verb == "op" && (args.size() == 1 || args.size() == 2)) {
        char *end = nullptr;
        unsigned long long op = strtoull(args[0].c_str(), &end, 10);
        if (end == args[0].c_str() || *end != '\0' || !isMonitorOperation(op)) {
            return "error: not an operation the monitor sends: " + args[0] + "\n";
        }
        if (!targetsOf(1, &targets)) {
            return "error: bad node\n";
        }
        std::string refused = unserved(targets);
        if (!refused.empty()) {
            return refused;
        }
        commands_.push_back({op, targets});
        return "ok\n";
    }
    return "error: unknown command (status | writemode back|through | backup | stop [N|all] | start [N|all] | "
           "op OPCODE [N|all])\n";
}

std::vector<std::string> MonitorCore::statusLines(u64 nowMs)
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    char line[256];
    snprintf(line, sizeof(line),
             "cluster epoch=%u master=%d slave=%d nodemap=0x%x writemode=%u step=%s queued=%zu current=0x%x",
             epoch_, master_ == kNoNode ? -1 : master_, slave_ == kNoNode ? -1 : slave_, joinedMap(), writeMode_,
             stepName(static_cast<int>(pending_.step)), commands_.size(), current_);
    out.emplace_back(line);
    for (u16 n = 0; n < kMaxServerNodes; ++n) {
        if ((opt_.serverNodes & bit(n)) == 0) {
            continue;
        }
        const NodeRecord &r = nodes_[n];
        // The caller read its clock before the lock: a heartbeat stamped
        // since is of age 0, not a negative one.
        long long age = !r.seen ? -1LL : nowMs > r.lastHbMs ? static_cast<long long>(nowMs - r.lastHbMs) : 0LL;
        snprintf(line, sizeof(line),
                 "node %u alive=%d joined=%d held=%d status=%u role=%u epoch=%u heartbeats=%llu age_ms=%lld "
                 "started=%u lastop=%llu lastresult=%d",
                 n, r.alive ? 1 : 0, r.joined ? 1 : 0, r.held ? 1 : 0, r.status, r.role, r.epoch,
                 static_cast<unsigned long long>(r.hbCount), age, r.startEndedEpoch,
                 static_cast<unsigned long long>(r.lastOp), r.lastResult);
        out.emplace_back(line);
    }
    for (u32 p = 0; p < VORN_PROCESS_BUTT; ++p) {
        bool held = lockHolder_[p] != kNoNode && nowMs < lockExpiryMs_[p];
        snprintf(line, sizeof(line), "lock %u holder=%d", p, held ? lockHolder_[p] : -1);
        out.emplace_back(line);
    }
    return out;
}

MON_VORN_CLS_INFO_S MonitorCore::clusterInfo()
{
    std::lock_guard<std::mutex> lock(mu_);
    return infoFor(joinedMap(), slave_);
}

NodeRecord MonitorCore::node(u16 id)
{
    std::lock_guard<std::mutex> lock(mu_);
    return id < kMaxServerNodes ? nodes_[id] : NodeRecord{};
}

bool MonitorCore::busy()
{
    std::lock_guard<std::mutex> lock(mu_);
    return pending_.step != Step::NONE;
}

}  // namespace vornmonitor
