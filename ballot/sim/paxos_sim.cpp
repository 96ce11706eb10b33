/*
 * Runs a cluster of engine instances over real log files under a simulated clock, so that a run
 * can be driven event by event. A proposed value waits at the leader until step() hands it over;
 * otherwise step() takes the earliest queued message or timer. Each of these goes through run(),
 * which executes one engine step with a store that can be told to fail, and then apply(), which
 * turns the step's output into queued messages, timers and reports. The registered checks follow,
 * and the first failure is kept and stops further stepping. Nodes are killed, stopped, recreated
 * and started again around this loop.
 */
#include "ballot/sim/paxos_sim.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "ballot/lib/paxos_instance_setup.h"
#include "ballot/lib/paxos_mem.h"
#include "ballot/step/paxos_step_rounds.h"
#include "ballot/store/paxos_db_adapter.h"
#include "ballot/store/paxos_db_lock.h"
#include "ballot/store/paxos_db_record.h"
#include "ballot/wire/paxos_serialize_tlv.h"
#include "ballot/worker/paxos_instance_manage_worker.h"
#include "ballot/worker/paxos_step_driver.h"
#include "ballot/worker/paxos_step_store.h"
#include "ballot/worker/paxos_worker_requests.h"

namespace ballot_sim {

namespace {

// Engine instance id -> its simulated node, for the server callbacks the
// library calls directly (replays at start, snapshot questions).
std::map<int32_t, SimNode *> g_byId;
// The node whose step runs, for the store wrappers that make writes fail.
SimNode *g_current = nullptr;
// A simulator takes as many consecutive cluster ids as it has nodes, so two simulators in one
// program don't share any.
uint32_t g_nextCluster = 7000;

// Decides whether the write at hand fails, and counts it. With skipWrites 2 and failWrites 1, the
// first two writes pass, the third fails and the fourth passes again. Skips are used up only while
// a failure is pending, and outside a step nothing fails.
bool failing()
{
    if (g_current == nullptr || g_current->failWrites == 0) {
        return false;
    }
    if (g_current->skipWrites > 0) {
        g_current->skipWrites--;
        return false;
    }
    g_current->failWrites--;
    return true;
}

// In this wrapper and the ones below, a failing write is turned away before the real store is
// called, so it leaves nothing in the log.
bool simLeaderAccept(PAXOS_ENGINE_INSTANCE_S *inst)
{
    return !failing() && paxosDefaultStoreOps().leaderWriteAcceptLog(inst);
}
bool simAcceptorAccept(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_MSG_OP_BEGIN_S *b)
{
    return !failing() && paxosDefaultStoreOps().acceptorWriteAcceptLog(inst, b);
}
bool simLeaderCommit(PAXOS_ENGINE_INSTANCE_S *inst)
{
    return !failing() && paxosDefaultStoreOps().leaderWriteCommitLog(inst);
}
bool simWriteBatch(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_LIST_S *values, uint32_t len, uint32_t type, bool first)
{
    return !failing() && paxosDefaultStoreOps().writeBatch(inst, values, len, type, first);
}
uint32_t simUpdateEpoch(PAXOS_ENGINE_INSTANCE_S *inst, paxos_epoch_t a, paxos_epoch_t l)
{
    return failing() ? static_cast<uint32_t>(PAXOS_ERROR_WRITE_DB_FAILED) : paxosDefaultStoreOps().updateEpoch(inst, a, l);
}

uint32_t simSetFirst(PAXOS_ENGINE_INSTANCE_S *inst, version_t first)
{
    return failing() ? static_cast<uint32_t>(PAXOS_ERROR_WRITE_DB_FAILED)
                     : paxosDefaultStoreOps().setFirstCommitted(inst, first);
}

// The server's answer to "stop resending?".
bool simNeedStopRetry(PaxosCore *)
{
    return g_current != nullptr && g_current->stopRetry;
}

// The entries are matched by position. Those taken straight from the default store neither fail on
// request nor use up a skip.
const PaxosStoreOps kSimStore = {
    simLeaderAccept, simAcceptorAccept, simLeaderCommit, simWriteBatch, simUpdateEpoch,
    paxosDefaultStoreOps().installMap, simNeedStopRetry, simSetFirst,
    paxosDefaultStoreOps().procEventPending, paxosDefaultStoreOps().endReconf, paxosDefaultStoreOps().moveLogToNvram,
};

// Enters a value in the node's database. A version already present counts as applied twice even if
// the value is the same, and the newer value replaces the old. firstTwice is set only while the
// count is still 0, so it keeps the first such version.
void record(SimNode *n, version_t v, const std::string &value)
{
    if (n->applied.count(v) != 0) {
        n->firstTwice = n->appliedTwice++ == 0 ? v : n->firstTwice;
    }
    n->applied[v] = value;
}

// The value is released here whatever the result, so the database keeps its own copy. Only result
// 0 is entered.
int32_t cbLearned(int32_t id, version_t v, uint32_t result, void *value, uint32_t size, void *)
{
    auto it = g_byId.find(id);
    if (it != g_byId.end() && result == 0) {
        record(it->second, v, std::string(static_cast<char *>(value), size));
    }
    paxosFreeProposal(value);
    return 0;
}

// Answers with the highest version in the node's database: 5 for versions 1, 2 and 5, and 0 for an
// empty database or an unknown id.
int32_t cbSnapshot(int32_t id, version_t *v)
{
    auto it = g_byId.find(id);
    const SimNode *n = it == g_byId.end() ? nullptr : it->second;
    *v = n == nullptr || n->applied.empty() ? 0 : n->applied.rbegin()->first;
    return 0;
}

// Values a run hands back as it ends. A restart here stands for a new
// process: the old one's reports never reach the server, which only frees
// the value.
int32_t cbHandBack(int32_t, version_t, uint32_t, void *value, uint32_t, void *)
{
    paxosFree(value);
    return 0;
}

// A result a live node's server hears (its start's, its reconfiguration's),
// kept in the node's pair of fields.
template <bool SimNode::*reported, uint32_t SimNode::*code>
int32_t cbResult(int32_t id, uint32_t result, void *)
{
    auto it = g_byId.find(id);
    // kill() and the destructor clear alive before the run is stopped, so what the old run still
    // reports doesn't touch the node's fields.
    if (it != g_byId.end() && it->second->alive) {
        it->second->*reported = true;
        it->second->*code = result;
    }
    return 0;
}

const INFORM_CALLBACK cbStarted = cbResult<&SimNode::started, &SimNode::startCode>;
const INFORM_CALLBACK cbReconfigured = cbResult<&SimNode::reconfigured, &SimNode::reconfCode>;

// A stop's answer, and a node-fault event's: nothing the checks look at.
int32_t cbAnswered(int32_t, uint32_t, void *)
{
    return 0;
}

// For proposals still waiting at a node. Once a batch has taken one, its buffer belongs to the
// batch and only the outer structure may be freed, as leaderBatch() does.
void freeProposal(void *p)
{
    auto *prop = static_cast<PAXOS_PROPOSAL_S *>(p);
    paxosFree(prop->value.buffer);
    paxosFree(prop);
}

}  // namespace

// Creates and starts the nodes one after the other, node 0 as leader. With 3 members and 1 spare,
// nodes 0 to 2 get a map of three nodes, while node 3 gets a map of all four and starts as an
// acceptor. A failure ends the loop and leaves its text in error_.
Sim::Sim(uint32_t members, const std::string &dir, uint64_t seed, uint32_t spares, bool nvram, bool sqlite, bool strong)
    : dir_(dir), nodes_(members + spares), nvram_(nvram), sqlite_(sqlite)
{
    uint32_t all = members + spares;
    std::string rules = "seed " + std::to_string(seed) + "\n";
    std::string err;
    FaultRules::parse(rules, faults_, err);
    uint32_t cluster = g_nextCluster;
    g_nextCluster += all;
    std::vector<PAXOS_NODE_INFO_S> infos(all);
    for (uint32_t i = 0; i < all; i++) {
        // Node ids count from 1 and nids from 0, so node 2 has id 3 and nid 2; the two must not be
        // mixed up in lookups.
        nodes_[i].nodeId = i + 1;
        nodes_[i].nid = static_cast<uint16_t>(i);
        infos[i] = {{static_cast<uint16_t>(i), 2, PAXOS_MODULE_PID}, i + 1};
    }
    for (uint32_t i = 0; i < all && ok(); i++) {
        PAXOS_INIT_PARAM_S map{cluster + i, i < members ? members : all, infos.data(), &infos[i], &infos[0],
                               i == 0 ? LEADER : ACCEPTOR};
        std::string nodeDir = dir_ + "/node" + std::to_string(i);
        mkdir(nodeDir.c_str(), 0700);
        if (!makeInstance(i, map, nodeDir, strong && i < members)) {
            return;
        }
        start(i);
    }
}

// Node i's instance as the server creates one: its callbacks, its map and a
// store whose log lives in logDir.
bool Sim::makeInstance(uint32_t i, const PAXOS_INIT_PARAM_S &map, const std::string &logDir, bool strong)
{
    SimNode &n = nodes_[i];
    if (table_.create(&n.id) != 0) {
        fail("create");
        return false;
    }
    // Entered before the store is set up, because the callbacks find their node through this map
    // and may be called during a start.
    g_byId[n.id] = &n;
    PAXOS_CALLBACK_S cb{};
    cb.proposeCallbackNeedFree = cbLearned;
    cb.getSnapshotVersion = cbSnapshot;
    cb.getRealSnapshotVersion = cbSnapshot;
    cb.proposeCallbackNoNeedFree = cbHandBack;
    paxosInstanceSetCallbacks(engine(i), cb);
    if (paxosInstanceConf(engine(i), map) != 0) {
        fail("conf");
        return false;
    }
    // The string is held by pointer, so its characters keep their address when the vector grows.
    // The store is given that address, not a copy made here.
    logPaths_.push_back(std::make_unique<std::string>(logDir + "/paxos_db"));
    n.logDir = logDir;
    PAXOS_INIT_SET_PARAM_S set{};
    set.logPath = logPaths_.back()->data();
    set.save2Disk = true;
    set.sync = false;
    set.fileBufSize = 200;
    set.fileFillupSize = 200;
    set.setSafeLogRegionSize = 100;
    set.setFileSplitNum = 200;
    set.dbChoseSqlite = sqlite_;
    set.consistent = strong;
    if (nvram_) {
        std::string nvramDir = logDir + "/nvram";
        mkdir(nvramDir.c_str(), 0700);
        // The vector stays empty in a simulator without NVRAM; stop() and logInNvram() tell the
        // two cases apart by its size.
        nvramPaths_.resize(size());
        nvramPaths_[i] = std::make_unique<std::string>(nvramDir + "/paxos_db");
        set.nvramLogPath = nvramPaths_[i]->data();
        set.bIsNvramInst = true;
    }
    if (paxosInstanceInitStore(engine(i), set) != 0) {
        fail("init");
        return false;
    }
    return true;
}

Sim::~Sim()
{
    paxosIoFaultClear();  // the instance ids serve the next simulator
    for (uint32_t i = 0; i < size(); i++) {
        SimNode &n = nodes_[i];
        // A negative id marks a node without an instance, such as one whose renewal failed after
        // the old instance was destroyed.
        if (n.id < 0) {
            continue;
        }
        n.alive = false;
        // The run has to end before the instance is destroyed, since stop() still works on it and
        // looks it up by its id.
        stop(i);
        for (PAXOS_PROPOSAL_S *p : n.waiting) {
            freeProposal(p);
        }
        n.waiting.clear();
        table_.destroy(n.id);
        g_byId.erase(n.id);
    }
}

// False also covers a simulator without NVRAM and a store with no open file, so it doesn't prove
// that the log is on disk.
bool Sim::logInNvram(uint32_t i) const
{
    const PAXOS_DB_INSTANCE_INFO_S *db = paxosDBGetInstance(nodes_[i].id);
    if (i >= nvramPaths_.size() || db == nullptr || db->fileConnAll[0].fileConn == nullptr ||
        db->fileConnAll[0].fileConn->logFilePath == nullptr) {
        return false;
    }
    // Where the file that takes the writes lives: the NVRAM directory's prefix.
    std::string file = db->fileConnAll[0].fileConn->logFilePath;
    return file.compare(0, nvramPaths_[i]->size(), *nvramPaths_[i]) == 0;
}

// Looks the instance up by the node's current id on each call. renew() destroys the instance and
// may change the id, so a pointer or a core() reference must not be kept across it.
PAXOS_ENGINE_INSTANCE_S *Sim::engine(uint32_t i) const
{
    return table_.get(nodes_[i].id);
}

const PaxosCore &Sim::core(uint32_t i) const
{
    return *engine(i);
}

// Keeps the first failure only; the time and the step number tell where in the run it arose.
void Sim::fail(const std::string &what)
{
    if (error_.empty()) {
        error_ = what + " (at " + std::to_string(now_) + " ms, step " + std::to_string(steps_) + ")";
    }
}

// A run of node i as the server starts one and its worker carries it out:
// the API's start, the store opened, the start in its role, each step run
// and applied by the simulator.
void Sim::start(uint32_t i)
{
    SimNode &n = nodes_[i];
    PAXOS_ENGINE_INSTANCE_S *inst = engine(i);
    int32_t begun;
    {
        // The lock covers the request alone and is released before the store is opened and the
        // first steps run.
        paxos_db::GlobalLock lock;
        begun = paxosWorkerBeginRun(inst, cbStarted, nullptr);
    }
    // Depends on the begin alone: a run whose store then fails to open has still begun, and stop()
    // must end it.
    n.running = begun == 0;
    uint32_t opened = begun == 0 ? paxosWorkerOpen(inst) : 0;
    if (begun != 0 || opened != 0) {
        fail("node " + std::to_string(i) + " cannot start (begin " + std::to_string(begun) + ", open " +
             std::to_string(opened) + ")");
        return;
    }
    bool leader = core(i).stNodemapInfo.role == LEADER;
    bool roleInitDone = false;
    // The start's own steps go through run() too, so their messages, timers and results are
    // applied and checked like those of later steps.
    uint32_t r = paxosStartInstance(inst, &roleInitDone,
                                    [this, i](const std::function<void(PaxosStep)> &step) { run(i, step); });
    // Only a leader's failed start fails the simulation here.
    if (leader && r != 0) {
        fail("leader preparation " + std::to_string(r));
    }
}

// The end of node i's run as the worker ends one when asked to stop: what it
// held handed back or let go, its store closed.
void Sim::stop(uint32_t i)
{
    SimNode &n = nodes_[i];
    // Makes a second stop harmless: callers often stop a node themselves and then call relaunch(),
    // which stops it again.
    if (!n.running) {
        return;
    }
    PAXOS_ENGINE_INSTANCE_S *inst = engine(i);
    // The next process finds an NVRAM instance's log back on disk.
    if (i < nvramPaths_.size()) {
        // The move needs the open store, so it comes before the request and the clean-up that
        // close it.
        PaxosStoreWriteGuard guard(inst);
        if (paxosDBNvramToDisk(n.id) != 0) {
            fail("node " + std::to_string(i) + " cannot move its NVRAM log to disk");
        }
    }
    {
        paxos_db::GlobalLock lock;
        paxosRequestStop(n.id, inst, cbAnswered, nullptr);  // a run whose store never opened has stopped already
    }
    paxosActionAfterThreadStop(inst);
    n.running = false;
}

// The one way a step of the engine is executed here. The node's id, its store and its output all
// belong to this call, and apply() may call run() again for what the step left to do.
void Sim::run(uint32_t i, const std::function<void(PaxosStep)> &fn)
{
    PaxosOutput out;
    // Set for the length of the step, so the store wrappers and the answer to a resend question
    // use this node's settings.
    g_current = &nodes_[i];
    paxosRunStep(PaxosStep{engine(i), &paxosDefaultLogView(), &out, PaxosStopRetry::UNASKED, nodes_[i].instances},
                 kSimStore, fn);
    // Cleared before apply(), because that can run further steps, which set and clear it
    // themselves.
    g_current = nullptr;
    paxosTakeViewAfterStep(engine(i));
    if (onOutput) {
        // The observer sees the output before apply() moves bytes out of it and frees result
        // buffers.
        onOutput(*this, i, out);
    }
    apply(i, out);
    check();
}

// Carries out a step's output in a fixed order: messages, timers, results, the step's end, a
// go-down, a restart after a synchronisation, and last the messages to itself. Messages to others
// are only queued, so no other node runs inside this call.
void Sim::apply(uint32_t i, PaxosOutput &out)
{
    SimNode &n = nodes_[i];
    bool needSync = false;
    for (PaxosSendOut &s : out.sends) {
        uint32_t kind = paxosMsgCommandOf(s.bytes.data());
        // Counted before blocks and faults are looked at, so sent() includes messages that never
        // arrive.
        sent_[kind]++;
        // Kind 0 in a block stands for all kinds. When both a block for this kind and a general
        // one exist, the pass count of the specific one decides, and only that count goes down.
        if (blocked_.count({n.nid, s.nid, kind}) != 0 || blocked_.count({n.nid, s.nid, 0}) != 0) {
            auto pass = passes_.find({n.nid, s.nid, blocked_.count({n.nid, s.nid, kind}) != 0 ? kind : 0});
            if (pass == passes_.end() || pass->second == 0) {
                continue;
            }
            pass->second--;
        }
        FaultDecision d = faults_.decide(n.nid, s.nid, PAXOS_MODULE_PID);
        if (d.drop || d.partitioned) {
            continue;
        }
        for (uint32_t c = 0; c < d.copies; c++) {
            // A message takes at least 1 ms. At 100 ms, with a delay of 5, reordering and two
            // copies, the copies fall due at 108 and 109. The sequence number settles the order of
            // messages due at the same time.
            uint64_t due = now_ + 1 + d.delayMs + (d.reorder ? 2 : 0) + c;
            queue_.push_back(SimMessage{due, seq_++, n.nid, s.nid, kind, s.bytes});
        }
    }
    for (const PaxosTimerOut &t : out.timers) {
        if (t.cmd == PaxosTimerCmd::START) {
            // A tick is 100 ms, so 3 ticks started at 1000 ms expire at 1300. There is one timer
            // for each type: a new start replaces the pending one.
            n.timers[t.type] = SimTimer{now_ + static_cast<uint64_t>(t.ticks) * 100, t.rec};
        } else {
            n.timers.erase(t.type);
        }
    }
    for (const PaxosResultOut &r : out.results) {
        switch (r.kind) {
            case PaxosResultKind::PROPOSED: {
                // The report uses the string in r.value, so the buffer can go at once.
                free(r.buffer);
                SimReport &rep = report(r.value);
                // Counts the answers a value has had, so a value answered twice shows as 2 while
                // the other fields hold the latest answer.
                rep.count++;
                rep.version = r.version;
                rep.result = r.result;
                if (r.result == 0) {
                    record(&n, r.version, r.value);
                }
                break;
            }
            case PaxosResultKind::LEARNED: {
                // The server refuses a value at or below the version its
                // database had when the instance started (that database holds
                // it already): only a value it took before counts as twice.
                auto had = n.applied.find(r.version);
                if (had != n.applied.end() && r.version <= core(i).ullLastSnapshotVersion && had->second == r.value) {
                    break;
                }
                record(&n, r.version, r.value);
                break;
            }
            case PaxosResultKind::NEED_SYNC: {
                // The server's snapshot synchronisation: the leader's database
                // is copied, then the instance starts again after it.
                const SimNode &src = nodes_[leader_];
                for (const auto &kv : src.applied) {
                    // Only versions the node lacks are copied, and not through record(), so the
                    // copy never counts as applying a version twice.
                    if (n.applied.count(kv.first) == 0) {
                        n.applied[kv.first] = kv.second;
                    }
                }
                // The restart waits until the results have all been worked through, since it would
                // replace the run they came from.
                needSync = true;
                break;
            }
        }
    }
    // The start's and a reconfiguration's results, and a go-down, as the
    // worker hands them to the server.
    paxosApplyStepEnd(engine(i), out);
    // The first go-down stops the node: timers are dropped, and deliver() and step() pass it over
    // until relaunch() clears the mark. Further reports are only counted.
    if (out.down && !n.down) {
        n.down = true;
        n.downCode = out.downCode;
        n.downReports++;
        n.timers.clear();
        // What the instance still holds comes back as never proposed.
        for (PAXOS_PROPOSAL_S *p : n.waiting) {
            // The context leads back to the proposed value. A proposal without an entry is freed
            // without a report.
            auto it = contexts_.find(p->asycContext);
            if (it != contexts_.end()) {
                SimReport &rep = report(it->second);
                rep.count++;
                rep.result = PAXOS_NOT_YET_CONSULT;
                rep.version = PAXOS_VERSION_NONE;
            }
            freeProposal(p);
        }
        n.waiting.clear();
    } else if (out.down) {
        n.downReports++;
    }
    // The leader is the source of the copy, so it is not restarted for one.
    if (needSync && i != leader_) {
        // restart() does nothing for a node that is alive and not down, so the mark has to go
        // first.
        n.alive = false;
        n.timers.clear();
        restart(i);
    }
    for (PaxosLocalOut &l : out.locals) {
        // Moved into a local that lives until the nested step has read it. A message to itself is
        // handled at once, outside the queue, so blocks, faults and delays don't apply to it.
        std::vector<uint8_t> bytes = std::move(l.bytes);
        run(i, [&](PaxosStep s) {
            paxosStepMessage(s, n.nid, true, bytes.data(), static_cast<uint32_t>(bytes.size()));
        });
    }
}

// Creates the report on first use and notes the value as changed. All changes to a report go
// through here, so the list names a value again each time it is touched.
SimReport &Sim::report(const std::string &value)
{
    reportChanges_.push_back(value);
    return reports_[value];
}

// Only queues the value at the leader; a later step() hands it to the engine. If the leader is
// dead or down, or its queue is full, the value is answered at once with PAXOS_NOT_YET_CONSULT and
// no version.
void Sim::propose(const std::string &value)
{
    auto *p = static_cast<PAXOS_PROPOSAL_S *>(paxosMalloc(sizeof(PAXOS_PROPOSAL_S)));
    p->value.size = static_cast<uint32_t>(value.size());
    // An empty value still gets a buffer of one byte, while its size stays 0.
    p->value.buffer = paxosMalloc(p->value.size == 0 ? 1 : p->value.size);
    memcpy(p->value.buffer, value.data(), value.size());
    // The context is a running number in the shape of a pointer and must never be dereferenced.
    // Two proposals of the same text still get different contexts.
    p->asycContext = reinterpret_cast<void *>(nextContext_++);
    contexts_[p->asycContext] = value;
    SimNode &leader = nodes_[leader_];
    if (leader.down || !leader.alive || leader.waiting.size() >= PAXOS_PROPOSAL_QUEUE_SIZE) {
        SimReport &rep = report(value);
        rep.count++;
        rep.result = PAXOS_NOT_YET_CONSULT;
        rep.version = PAXOS_VERSION_NONE;
        freeProposal(p);
        return;
    }
    leader.waiting.push_back(p);
}

bool Sim::setFaults(const std::string &rules)
{
    // Parsed into a separate object, so a text with an error leaves the present rules in force.
    FaultRules next;
    std::string err;
    if (FaultRules::parse(rules, next, err) != 0) {
        return false;
    }
    faults_ = next;
    return true;
}

// Blocks one direction only; the way back needs its own call. block(0, 1, 0, 2) lets the next two
// messages of whatever kind from nid 0 to nid 1 through and drops the rest. Repeating a block sets
// its pass count anew.
void Sim::block(uint16_t from, uint16_t to, uint32_t kind, uint32_t after)
{
    blocked_.insert({from, to, kind});
    passes_[{from, to, kind}] = after;
}

void Sim::unblockAll()
{
    blocked_.clear();
    passes_.clear();
}

// Only cuts the node off: it gets no more messages or timers. Its run stays open until stop(), and
// its waiting values stay until a relaunch or the destructor frees them.
void Sim::kill(uint32_t i)
{
    SimNode &n = nodes_[i];
    n.alive = false;
    n.timers.clear();
}

void Sim::failIo(uint32_t node, PaxosIoFault fault, uint32_t skip, PaxosIoFile file)
{
    paxosIoFaultArm(nodes_[node].id, fault, skip, file);
}

// Does nothing for a node that is alive and not down, so a healthy node keeps its run and its
// waiting values.
void Sim::restart(uint32_t i)
{
    SimNode &n = nodes_[i];
    if (n.alive && !n.down) {
        return;
    }
    relaunch(i);
}

// The node's process is replaced: its run ends (what the old process held is
// gone and it reports nothing more) and a new one starts in the role its map
// names.
void Sim::relaunch(uint32_t i)
{
    SimNode &n = nodes_[i];
    n.alive = false;
    n.timers.clear();
    for (PAXOS_PROPOSAL_S *p : n.waiting) {
        // Freed without a report: whoever proposed the value hears nothing, as when a process
        // dies.
        freeProposal(p);
    }
    n.waiting.clear();
    stop(i);
    n.alive = true;
    n.down = false;
    n.downCode = 0;
    n.downReports = 0;
    // Reset after the old run has ended and before the new one begins, because start() can already
    // bring the new result in.
    n.started = false;
    n.startCode = 0;
    start(i);
}

// Goes further than restart(): the instance itself is destroyed and created again, so the engine
// keeps only what its log holds. The node's database in applied stays. A failed renewal leaves the
// node dead.
void Sim::restartProcess(uint32_t i)
{
    SimNode &n = nodes_[i];
    kill(i);
    stop(i);
    if (renew(i, n.logDir)) {
        relaunch(i);
    }
}

// Changes the version in memory only. apply() measures learned values against it, so a replay
// above v of something already in the database then counts as applied twice.
void Sim::lowerSnapshot(uint32_t i, version_t v)
{
    engine(i)->ullLastSnapshotVersion = v;
}

// Node i's instance is destroyed and created again over the log in logDir,
// with the map it has (or the one given), as the server does at a start of
// work and for a database it was handed a copy of.
bool Sim::renew(uint32_t i, const std::string &logDir, const PAXOS_NODEMAP_S *given)
{
    SimNode &n = nodes_[i];
    const PAXOS_NODEMAP_S &m = given != nullptr ? *given : core(i).stNodemapInfo;
    // Everything needed from the old instance is copied before it is destroyed, because m can
    // refer to a map inside it. The own and leader entries are found by index, so that the new map
    // points into the copy.
    std::vector<PAXOS_NODE_INFO_S> infos(m.nodeInfo, m.nodeInfo + m.totalNodeNum);
    int32_t self = paxosMapIndexOf(m, m.selfInfo->uiNodeId);
    int32_t lead = paxosMapIndexOf(m, m.leaderInfo->uiNodeId);
    PAXOS_INIT_PARAM_S map{m.clusterId, m.totalNodeNum, infos.data(), &infos[self], &infos[lead], m.role};
    bool strong = core(i).bStrongConsistent;
    table_.destroy(n.id);
    g_byId.erase(n.id);
    // If creating the new instance fails, this tells the destructor that there is none to stop or
    // destroy.
    n.id = -1;
    return makeInstance(i, map, logDir, strong);
}

// Gives all members new instances with empty log directories and a copy of the leader's database,
// then starts them. The database and the member list are taken first, since both come from the
// leader that is about to be replaced. Spares are left alone.
void Sim::replace()
{
    std::map<version_t, std::string> copy = nodes_[leader_].applied;
    std::vector<uint32_t> mem = members();
    for (uint32_t i : mem) {
        kill(i);
        stop(i);
    }
    replacements_++;
    for (uint32_t i : mem) {
        // The counter makes the directory new each time, so node 1 gets node1_copy1 first and
        // node1_copy2 at the next replacement.
        std::string logDir = dir_ + "/node" + std::to_string(i) + "_copy" + std::to_string(replacements_);
        mkdir(logDir.c_str(), 0700);
        if (!renew(i, logDir)) {
            return;
        }
        nodes_[i].applied = copy;
        nodes_[i].renewals++;
    }
    // The acceptors first, so the leader's COLLECT finds them waiting.
    std::stable_partition(mem.begin(), mem.end(), [this](uint32_t i) { return i != leader_; });
    for (uint32_t i : mem) {
        restart(i);
    }
}

void Sim::reconfigure(const std::vector<uint32_t> &keep)
{
    int32_t r = tryReconfigure(keep);
    if (r != 0) {
        fail("reconfigure refused: " + std::to_string(r));
    }
}

// Asks the leader to change the membership to the nodes in keep. A nonzero answer is the refusal;
// 0 means only that the request was taken, and the outcome comes later through cbReconfigured.
int32_t Sim::tryReconfigure(const std::vector<uint32_t> &keep)
{
    PAXOS_ENGINE_INSTANCE_S *inst = engine(leader_);
    const PaxosCore &leader = *inst;
    std::vector<PAXOS_NODE_INFO_S> infos;
    for (uint32_t i : keep) {
        infos.push_back(PAXOS_NODE_INFO_S{{nodes_[i].nid, 2, PAXOS_MODULE_PID}, nodes_[i].nodeId});
    }
    // A copy, so the request doesn't point into the map of the instance that is to change it.
    PAXOS_NODE_INFO_S self = *leader.stNodemapInfo.selfInfo;
    PAXOS_INIT_PARAM_S param{leader.stNodemapInfo.clusterId, static_cast<uint32_t>(infos.size()), infos.data(), &self,
                             &self, LEADER};
    // As the server asks the API, and the worker hands the request to the
    // leader's step: the change starts at its next round boundary.
    nodes_[leader_].reconfigured = false;
    int32_t r;
    {
        paxos_db::GlobalLock lock;
        r = paxosRequestReconf(nodes_[leader_].id, inst, param, cbReconfigured, nullptr);
    }
    if (r != 0) {
        return r;
    }
    paxosTakeReconfRequest(inst, [this](const std::function<void(PaxosStep)> &step) { run(leader_, step); });
    // An active leader gets a propose step at once, even with nothing waiting: step() starts one
    // only when there are waiting values, so an idle leader would not get to the change by itself.
    if (leader.enPaxosState == PAXOS_STATE_ACTIVE) {
        leaderBatch();
    }
    return 0;
}

// Restarts node i as an acceptor with the leader's map, adding the node if it is missing: a map of
// ids 1, 2, 3 and a node with id 4 give four entries. The node keeps its cluster id, its instance
// and its log. The leader's own map isn't changed.
void Sim::join(uint32_t i)
{
    const PAXOS_NODEMAP_S &lm = core(leader_).stNodemapInfo;
    std::vector<PAXOS_NODE_INFO_S> infos(lm.nodeInfo, lm.nodeInfo + lm.totalNodeNum);
    if (paxosMapIndexOf(lm, nodes_[i].nodeId) < 0) {
        infos.push_back(PAXOS_NODE_INFO_S{{nodes_[i].nid, 2, PAXOS_MODULE_PID}, nodes_[i].nodeId});
    }
    // Serves only to look up the two indexes in the copied list.
    PAXOS_NODEMAP_S m{};
    m.nodeInfo = infos.data();
    m.totalNodeNum = static_cast<uint32_t>(infos.size());
    int32_t self = paxosMapIndexOf(m, nodes_[i].nodeId);
    int32_t lead = paxosMapIndexOf(m, nodes_[leader_].nodeId);
    kill(i);
    stop(i);
    PAXOS_INIT_PARAM_S map{core(i).stNodemapInfo.clusterId, m.totalNodeNum, infos.data(), &infos[self],
                           &infos[lead], ACCEPTOR};
    if (paxosInstanceConf(engine(i), map) != 0) {
        fail("join: conf of node " + std::to_string(i));
        return;
    }
    relaunch(i);
}

// A node that isn't running has no open store to work on and reports 0. The checks are called here
// because no step runs that would do it.
uint32_t Sim::removeLogs(uint32_t i)
{
    uint32_t removed = 0;
    if (nodes_[i].running && paxosRemoveLogAsyncCount(nodes_[i].id, &removed) != 0) {
        fail("node " + std::to_string(i) + " cannot remove its old log files");
    }
    check();
    return removed;
}

bool Sim::copyDatabase(uint32_t i, uint32_t from)
{
    SimNode &n = nodes_[i];
    const std::map<version_t, std::string> &copy = nodes_[from].applied;
    // Sizes are compared by the number of versions, and only a larger database replaces a smaller
    // one.
    if (i == from || copy.size() <= n.applied.size()) {
        return false;
    }
    bool wasRunning = n.alive && n.running;
    n.alive = false;
    n.timers.clear();
    stop(i);
    // Replaced between the stop and the new start, so the start already reads the copied
    // database's highest version through cbSnapshot(). A node that was dead keeps the copy but is
    // not started.
    n.applied = copy;
    if (wasRunning) {
        relaunch(i);
    }
    check();
    return true;
}

// A node-fault event reaches node i through the API's entry.
int32_t Sim::nodeFault(uint32_t i, uint32_t failed)
{
    PAXOS_NODE_INFO_S info{{nodes_[failed].nid, 2, PAXOS_MODULE_PID}, nodes_[failed].nodeId};
    bool answerNow = false;
    int32_t r;
    {
        paxos_db::GlobalLock lock;
        r = paxosRequestClusterEvent(nodes_[i].id, engine(i), info, PAXOS_NODE_FAULT_EVENT, cbAnswered, nullptr,
                                     &answerNow);
    }
    return r;
}

// Makes next the leader of the members listed in only, or of all of them if the list is empty.
// With anew, the living ones get new instances over their old logs instead of a new map in the old
// instance. Members that were dead are configured but not started.
void Sim::elect(uint32_t next, const std::vector<uint32_t> &only, bool anew)
{
    std::vector<uint32_t> mem = members();
    const PAXOS_NODEMAP_S &current = core(leader_).stNodemapInfo;
    // The entries are copied out, because the instance that owns the current map may be configured
    // anew or destroyed below.
    std::vector<PAXOS_NODE_INFO_S> infos;
    for (uint32_t k = 0; k < current.totalNodeNum; k++) {
        const PAXOS_NODE_INFO_S &e = current.nodeInfo[k];
        bool listed = only.empty();
        for (uint32_t i : only) {
            listed = listed || nodes_[i].nodeId == e.uiNodeId;
        }
        if (listed) {
            infos.push_back(e);
        }
    }
    PAXOS_NODEMAP_S m{};  // the map every member gets, over the copy
    m.nodeInfo = infos.data();
    m.totalNodeNum = static_cast<uint32_t>(infos.size());
    int32_t leaderIdx = paxosMapIndexOf(m, nodes_[next].nodeId);
    // Settled before a node is touched, so a wrong choice leaves the cluster running as it was.
    if (leaderIdx < 0) {
        fail("elect: node " + std::to_string(next) + " is not a member");
        return;
    }
    // Noted before kill() clears the mark, which would otherwise leave nobody to start again.
    std::vector<uint32_t> alive;
    for (uint32_t i : mem) {
        // The monitor stops every member before it configures it; one left
        // out of the new map stays stopped.
        if (nodes_[i].alive && paxosMapIndexOf(m, nodes_[i].nodeId) >= 0) {
            alive.push_back(i);
        }
        kill(i);
        stop(i);
    }
    for (uint32_t i : mem) {
        int32_t self = paxosMapIndexOf(m, nodes_[i].nodeId);
        if (self < 0) {
            continue;
        }
        PAXOS_INIT_PARAM_S map{core(i).stNodemapInfo.clusterId, static_cast<uint32_t>(infos.size()), infos.data(),
                               &infos[self], &infos[leaderIdx], i == next ? LEADER : ACCEPTOR};
        if (anew && std::find(alive.begin(), alive.end(), i) != alive.end()) {
            if (!renew(i, nodes_[i].logDir, &map)) {
                return;
            }
            continue;
        }
        if (paxosInstanceConf(engine(i), map) != 0) {
            fail("elect: conf of node " + std::to_string(i));
            return;
        }
    }
    // Changed only after the members have been configured; core(leader_) and members() read the
    // old leader's map until then.
    leader_ = next;
    // The acceptors first, so the new leader's COLLECT finds them waiting.
    std::stable_partition(alive.begin(), alive.end(), [next](uint32_t i) { return i != next; });
    for (uint32_t i : alive) {
        restart(i);
    }
}

// Runs the shrink step directly on the living nodes in keep, with no message between them. The
// result is the leader's own; it stays -1 if the leader is dead or not in keep.
int32_t Sim::shrink(const std::vector<uint32_t> &keep)
{
    std::vector<uint32_t> ids;
    for (uint32_t k : keep) {
        ids.push_back(nodes_[k].nodeId);
    }
    int32_t leaderResult = -1;
    for (uint32_t i = 0; i < size(); i++) {
        if (!nodes_[i].alive || std::find(keep.begin(), keep.end(), i) == keep.end()) {
            continue;
        }
        run(i, [&](PaxosStep s) {
            int32_t r = paxosStepShrink(s, ids, nodes_[leader_].nodeId);
            if (i == leader_) {
                leaderResult = r;
            }
        });
    }
    return leaderResult;
}

// Puts a message straight into the queue, due in 1 ms. Blocks, fault rules and the sent counts
// don't see it.
void Sim::inject(uint16_t from, uint16_t to, const std::vector<uint8_t> &bytes)
{
    queue_.push_back(SimMessage{now_ + 1, seq_++, from, to, paxosMsgCommandOf(bytes.data()), bytes});
}

uint64_t Sim::sent(uint32_t kind) const
{
    auto it = sent_.find(kind);
    return it == sent_.end() ? 0 : it->second;
}

// Sends node to a message built from a copy of node from's state, made to look newer than what the
// receiver has. If the receiver has committed 7 and accepted epoch 3, the message carries the
// value at version 8 with epoch 103.
void Sim::forge(uint32_t from, uint32_t to, uint32_t kind, const std::string &value)
{
    PaxosCore f = core(from);  // a copy: the message is built from it, the node is untouched
    const PaxosCore &t = core(to);
    version_t v = t.ullLastCommitted + 1;
    VERSION_PROPOSAL_S vp{v, {static_cast<uint32_t>(value.size()), const_cast<char *>(value.data())}};
    PAXOS_LIST_S *list = paxosListCreate();
    paxosListAppend(list, &vp);
    PAXOS_BATCH_RECORD_S rec{};
    rec.uiBatchNum = 1;
    paxosEncodeCodecProposals(list, &rec.stBatchProposal.buffer, &rec.stBatchProposal.size);
    // No release function is given, since the list's one element lives on the stack.
    paxosListDestroy(list, nullptr);
    // rec is local as well, so the copy must not be used after this function.
    f.stBatchRecord = &rec;
    f.ullLastCommitted = t.ullLastCommitted;
    f.uiAcceptedEpoch = t.uiAcceptedEpoch + 100;
    std::vector<uint8_t> bytes;
    paxosOutBuild(&f, kind, nullptr, &bytes);
    paxosFree(rec.stBatchProposal.buffer);
    if (!bytes.empty()) {
        inject(nodes_[from].nid, nodes_[to].nid, bytes);
    }
}

int Sim::indexOfNid(uint16_t nid) const
{
    for (uint32_t i = 0; i < size(); i++) {
        if (nodes_[i].nid == nid) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The receiver's state counts when the message arrives, not when it was sent: a node restarted in
// time still gets what was sent while it was dead.
void Sim::deliver(const SimMessage &m)
{
    int i = indexOfNid(m.to);
    if (i < 0 || !nodes_[i].alive || nodes_[i].down) {
        return;
    }
    run(static_cast<uint32_t>(i), [&](PaxosStep s) {
        paxosStepMessage(s, m.from, false, m.bytes.data(), static_cast<uint32_t>(m.bytes.size()));
    });
}

void Sim::fire(uint32_t i, int type)
{
    // The record is copied and the timer erased before the step, because the step may start the
    // same type again and a later erase would remove the new timer.
    PAXOS_MSG_OP_TIMEOUT_S rec = nodes_[i].timers[type].rec;
    nodes_[i].timers.erase(type);
    run(i, [&](PaxosStep s) { paxosStepTimeout(s, rec); });
}

// As the worker does: the waiting values go to the propose step, and the ones
// it took into its batch are no longer waiting.
void Sim::leaderBatch()
{
    SimNode &n = nodes_[leader_];
    run(leader_, [&n](PaxosStep s) {
        uint32_t taken = 0;
        paxosStepPropose(s, n.waiting, &taken);
        // Before the output is applied: a go-down hands back only the rest.
        size_t k = std::min<size_t>(taken, n.waiting.size());
        // With 5 waiting and 3 taken, the first three structures are freed here without their
        // buffers, and two proposals stay in the queue.
        for (size_t j = 0; j < k; j++) {
            paxosFree(n.waiting[j]);  // its value now belongs to the batch
        }
        n.waiting.erase(n.waiting.begin(), n.waiting.begin() + static_cast<long>(k));
    });
}

// Carries out one event and returns true, or returns false after a failure or when nothing is due
// by limitMs. A leader that is ready and has values waiting comes first and takes no simulated
// time. Then the earliest message or timer follows, with the message first if both are due
// together.
bool Sim::step(uint64_t limitMs)
{
    if (!ok()) {
        return false;
    }
    const PaxosCore *leader = &core(leader_);
    if (nodes_[leader_].alive && !nodes_[leader_].down && leader->enPaxosState == PAXOS_STATE_ACTIVE &&
        leader->bIsLeaderRecoveryFinished &&
        !nodes_[leader_].waiting.empty()) {
        steps_++;
        leaderBatch();
        return true;
    }
    auto msg = std::min_element(queue_.begin(), queue_.end(), [](const SimMessage &a, const SimMessage &b) {
        return a.due != b.due ? a.due < b.due : a.seq < b.seq;
    });
    // The largest number stands for having no message or timer, so an empty side never wins
    // against a real one.
    uint64_t msgDue = msg != queue_.end() ? msg->due : UINT64_MAX;
    int timerNode = -1;
    int timerType = -1;
    uint64_t timerDue = UINT64_MAX;
    for (uint32_t i = 0; i < size(); i++) {
        if (!nodes_[i].alive || nodes_[i].down) {
            continue;
        }
        for (const auto &t : nodes_[i].timers) {
            // With equal times the first one found stays, so the lower node index goes first and
            // the order is the same in each run.
            if (t.second.due < timerDue) {
                timerDue = t.second.due;
                timerNode = static_cast<int>(i);
                timerType = t.first;
            }
        }
    }
    uint64_t next = std::min(msgDue, timerDue);
    if (next > limitMs) {
        // Waiting in vain still uses up the time, but a limit already past doesn't turn the clock
        // back.
        now_ = std::max(now_, limitMs);
        return false;
    }
    steps_++;
    now_ = std::max(now_, next);
    if (msgDue <= timerDue) {
        // Taken out of the queue before delivery, because the receiver's step can add messages and
        // make the iterator invalid.
        SimMessage m = std::move(*msg);
        queue_.erase(msg);
        deliver(m);
    } else {
        fire(static_cast<uint32_t>(timerNode), timerType);
    }
    return true;
}

// Handles what falls due up to and including the limit. From 500 ms, runFor(200) ends with the
// clock at 700, unless a failure stops it earlier.
void Sim::runFor(uint64_t ms)
{
    uint64_t limit = now_ + ms;
    while (step(limit)) {
    }
}

// Steps until no message is under way and the leader is either gone or active with nothing
// waiting. Pending timers don't keep it going. The bound of 200000 steps ends a run that never
// becomes quiet.
void Sim::settle()
{
    for (int guard = 0; guard < 200000 && ok(); guard++) {
        const PaxosCore *leader = &core(leader_);
        bool idle = nodes_[leader_].down || !nodes_[leader_].alive || (leader->enPaxosState == PAXOS_STATE_ACTIVE &&
                                       nodes_[leader_].waiting.empty());
        if (queue_.empty() && idle) {
            return;
        }
        // Allows the clock to jump up to an hour to the next event; if there is none in that time,
        // the hour has passed and the wait ends.
        if (!step(now_ + 3600000)) {
            return;
        }
    }
}

// Reads from the node's store, not from applied, so a check can compare the two. The store's
// buffer is copied and then freed here.
bool Sim::storedValue(uint32_t i, version_t v, std::string *value) const
{
    PAXOS_VALUE_INFO_S info{};
    if (paxosDBGetKey(nodes_[i].id, "", std::to_string(v).c_str(), &info) != 0) {
        return false;
    }
    value->assign(static_cast<char *>(info.value), info.len);
    paxosDBFreeLog(info.value);
    return true;
}

// Reads the accepted but uncommitted batch from the store. When there is none, the result is false
// and the outputs keep their old contents; the body is released either way.
bool Sim::storedAccept(uint32_t i, version_t *pending, paxos_epoch_t *epoch, std::string *batch) const
{
    PAXOS_UNCOMMITTED_VALUE u{};
    if (paxosReadUncommittedValue(nodes_[i].id, &u, 0) != 0 || !u.bHasUncommittedValue) {
        paxosDBFreeLog(u.tlvBatchBody);
        return false;
    }
    *pending = u.ullPendingVersion;
    *epoch = u.uiPendingEpoch;
    batch->assign(static_cast<char *>(u.tlvBatchBody), u.uiTlvBatchLen);
    paxosDBFreeLog(u.tlvBatchBody);
    return true;
}

// Gives node indexes in the order of the leader's map, so a spare appears only once that map names
// it.
std::vector<uint32_t> Sim::members() const
{
    std::vector<uint32_t> out;
    const PAXOS_NODEMAP_S &m = core(leader_).stNodemapInfo;
    for (uint32_t k = 0; k < m.totalNodeNum; k++) {
        for (uint32_t i = 0; i < size(); i++) {
            if (nodes_[i].nodeId == m.nodeInfo[k].uiNodeId) {
                out.push_back(i);
            }
        }
    }
    return out;
}

// A check returns an empty text if all is well, and otherwise what is wrong.
void Sim::addCheck(const std::string &name, SimCheck check)
{
    checks_.emplace_back(name, std::move(check));
}

// Called after each step, nested ones included, so a failure is dated to the step that caused it.
// The first check that complains ends the round.
void Sim::check()
{
    for (const auto &c : checks_) {
        std::string what = c.second(*this);
        if (!what.empty()) {
            fail(c.first + ": " + what);
            return;
        }
    }
}

}  // namespace ballot_sim
