// The consensus protocol as steps: a protocol function reads an instance's
// protocol state and one input (a received message with its transport source,
// a time-out, a batch ready, a command) and appends what must follow to an
// output record. It takes no lock, sends nothing, arms no timer and calls no
// callback. Its log writes are effects: a step asks for one write in its
// output (PaxosWriteReq) and ends there; the driver makes it durable and hands
// the outcome back (paxosStepWritten), which goes on in the same output, so
// what depends on a write is appended only once the write is made. One driver
// (the worker, or the simulator of the tests, both through paxosRunStep) then
// applies the output in a fixed order: sends, timers, results. A message or a
// result therefore never leaves before the write it reports. A write may let
// the messages appended before it leave first (sendsFirst) when they claim
// nothing about it, so the network round and the write overlap.
// What the API reads under the library mutex (the node map, the end of a
// reconfiguration, an event waiting for it) is asked of the driver the same
// way, so a step takes no lock: the driver installs the new map, ends the
// reconfiguration or reads the hand-over under the mutex and hands back, and
// the step goes on with the new map in force.
// Its log reads go through a read-only view given with the step, and the
// server's answer to "stop resending?" is asked of the driver the same way
// (STOP_RETRY): the time-out is handled again with the answer.
#ifndef VORN_BALLOT_PAXOS_STEP_H
#define VORN_BALLOT_PAXOS_STEP_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "ballot/step/paxos_core.h"
#include "ballot/wire/paxos_serialize.h"

// What a step reads of its log, read-only. A step writes nothing there
// itself: its writes are requests in its output (PaxosWriteReq).
struct PaxosLogView {
    // Reads committed versions from..to into list (bounded per answer); *end the last read.
    int32_t (*readRange)(int32_t id, PAXOS_LIST_S *list, version_t from, version_t to, version_t *end);
    // Reads the stored accepted batch that may still need a decision (the
    // body is the caller's to free); 0 or the read error.
    uint32_t (*readUncommitted)(int32_t id, PAXOS_UNCOMMITTED_VALUE *value, version_t snapshot);
};

// Releases a value buffer a read of the log handed over.
extern "C" void paxosDBFreeLog(void *value);

struct PaxosSendOut {
    uint32_t nodeId;              // destination member
    uint16_t nid;                 // its transport node
    PAXOS_NODE_MSG_INFO_S dest;   // its full transport address
    std::vector<uint8_t> bytes;
};

enum class PaxosTimerCmd : uint8_t { START, STOP };

struct PaxosTimerOut {
    PaxosTimerCmd cmd;
    PAXOS_TIMER_TYPE_E type;
    int64_t ticks;               // 100 ms each
    PAXOS_MSG_OP_TIMEOUT_S rec;  // handed back as the time-out's input
};

enum class PaxosResultKind : uint8_t {
    PROPOSED,   // a value this leader proposed: its version and 0, 301, 302 (context given back)
    LEARNED,    // a committed value the server must apply (acceptor, catch-up)
    NEED_SYNC,  // this node is too far behind the log: the server must synchronise a snapshot
};

struct PaxosResultOut {
    PaxosResultKind kind;
    version_t version;
    uint32_t result;
    std::string value;
    void *context;
    void *buffer = nullptr;  // PROPOSED: the proposer's value buffer, the server's to free
};

// A write a step asks the driver for: the leader's accept log of its batch,
// its commit log with other members, the commit log of a one-member group; an
// acceptor's accept log of a BEGIN, or its commit of a COMMIT's batch.
enum class PaxosWriteKind : uint8_t {
    NONE,
    LEADER_ACCEPT,
    LEADER_COMMIT,
    SINGLE_COMMIT,
    ACCEPTOR_ACCEPT,
    ACCEPTOR_COMMIT,
    CATCHUP_LEARN,   // values a catch-up answer brought
    ACCEPTOR_EPOCH,  // a newer epoch a leader's message brought, before it is handled
    LEADER_EPOCH,    // a reconfiguring leader's new epoch, before COP
    RECOVERY_ACK_SETTLE,  // an acceptor's log into NVRAM and its epochs, before it confirms a recovery
    SINGLE_START_EPOCH,   // a lone leader's new epochs, before its first round
    RECOVERY_FIRST,       // a recovering leader's catch-up end: the log's lower first version,
    RECOVERY_BATCH,       // the kept batch it decided,
    RECOVERY_EPOCH,       // its epochs, before RECOVERY_COMMIT
    SINGLE_START_BATCH,   // the kept batch a lone leader's start decided
    // Not log writes: what the API must see changed, or a hand-over it made,
    // done by the driver under the library mutex.
    RECONF_MAP,        // a reconfiguring leader's new map, then the change ends
    RECONF_END,        // the end of a reconfiguration (result), with the event that waited for it
    ACTIVATE_MAP,      // an acceptor's map from ACTIVATE, before it answers
    RECONF_EVENT,      // whether a node-fault event waits, at a reconfiguration's time-out
    STOP_RETRY,        // whether the server wants a time-out's resends stopped
    SHRINK_MAP,        // a shrink's map outside a round
    SHRINK_MAP_ROUND,  // a shrink's map at the end of a round, then the leader goes on
    SHRINK_MAP_DOWN,   // a shrink's map after a failed round, then down with result
};

// The server's answer to "stop resending?", once the driver asked it.
enum class PaxosStopRetry : uint8_t { UNASKED, GO, STOP };

struct PaxosWriteReq {
    PaxosWriteKind kind = PaxosWriteKind::NONE;
    version_t first = 0;           // the batch's first version
    PAXOS_MSG_OP_BEGIN_S msg{};    // an acceptor's: the BEGIN or COMMIT (its body is batch)
    std::string batch{};           // the encoded batch, owned here past the message
    std::shared_ptr<PAXOS_LIST_S> values{};  // a COMMIT's decoded values
    bool containFirst = false;     // the commit also stores the log's first version
    bool sendsFirst = false;       // the messages appended so far claim nothing about this write: they may
                                   // leave before it is durable (the leader's BEGIN and COMMIT)
    PAXOS_NODE_INFO_S peer{};      // a catch-up's source
    bool peerHasMore = false;      // its answer ended before its last committed version
    uint16_t srcNid = 0;           // an epoch's message: its transport source (its bytes are batch),
    uint32_t answerOnFailure = 0;  // the answer it gets when the epoch cannot be written (0: none)
    bool clearsEpochFlush = false; // and whether the written epoch settles a pending epoch flush
    bool moveToNvram = false;      // the log moves from its disk directory into NVRAM first
    bool flushEpoch = false;       // the instance's accepted and last epochs are stored
    uint32_t code = 0;             // set by the driver: the store's failure code of an epoch write
    std::shared_ptr<PAXOS_NODEMAP_S> map{};  // a map to install (paxosOwnMap)
    uint32_t result = 0;           // a reconfiguration's result, or a failed round's code
    PAXOS_MSG_OP_TIMEOUT_S timeout{};  // the time-out an event check goes on with
    bool eventWaiting = false;     // set by the driver: a node-fault event waits
    PaxosStopRetry stopRetry = PaxosStopRetry::UNASKED;  // set by the driver, or carried to the next ask
};

// Takes what m holds (m is left empty) as a map a step hands the driver;
// what is never installed is freed with it.
std::shared_ptr<PAXOS_NODEMAP_S> paxosOwnMap(PAXOS_NODEMAP_S *m);

// What was written, for the checker and the tests (the writes are done).
struct PaxosWriteOut {
    uint32_t commitType;  // PAXOS_PACKET_TYPE_E, or PACKET_TYPE_EPOCH
    version_t first;
    uint32_t count;
    paxos_epoch_t epoch;
    std::string batch;  // the encoded batch of an accept log
};

// A message an instance builds for itself (pseudo answers of a shrink).
struct PaxosLocalOut {
    std::vector<uint8_t> bytes;
};

struct PaxosOutput {
    PaxosWriteReq write;  // asked for and not yet made durable: nothing else may follow it in the step
    std::vector<PaxosWriteOut> writes;
    std::vector<PaxosSendOut> sends;
    std::vector<PaxosTimerOut> timers;
    std::vector<PaxosResultOut> results;
    std::vector<PaxosLocalOut> locals;
    bool down = false;  // the instance goes down with downCode
    uint32_t downCode = 0;
    bool shrinkApplied = false;  // a pending shrink installed its map
    bool startDone = false;      // a leader's recovery ended with startCode
    uint32_t startCode = 0;
    bool reconfDone = false;     // a reconfiguration ended with reconfCode (its asker is the driver's to answer)
    uint32_t reconfCode = 0;
    PAXOS_INFORM_CALLBACK_S eventCallback{};  // an event that waited for it: answered 0
};

// One step's view: the instance, its log (read-only) and the output
// appended to; a time-out handled again after the driver asked the server
// carries the answer.
struct PaxosStep {
    PaxosCore *inst;
    const PaxosLogView *log;
    PaxosOutput *out;
    PaxosStopRetry stopRetry = PaxosStopRetry::UNASKED;
    // How many instances this process runs. A node starts its instances one
    // after another, each with disk work of its own, and a member's node does
    // the same with its copies: the more instances, the later a member's
    // instance may answer a new leader.
    uint32_t instances = 1;
};

// ---- Inputs ----
// A message received from transport node srcNid, or built locally (bLocal).
void paxosStepMessage(PaxosStep s, uint16_t srcNid, bool bLocal, const void *msg, uint32_t size);
// The leader between rounds: starts the next round when a batch is ready.
void paxosStepFinishRound(PaxosStep s);
// The values waiting at the leader, oldest first: when the leader is free and
// no batch waits, the front ones within the batch's bounds form the next
// batch (*taken of them, the proposer's no longer), and the round starts with
// it unless a reconfiguration asked for goes first.
void paxosStepPropose(PaxosStep s, const std::vector<PAXOS_PROPOSAL_S *> &waiting, uint32_t *taken);
// Forms a batch of the front waiting values within the bounds, their
// versions after ullBatchLastVersion; 0 with *out null when none wait, or the
// failure code with nothing taken.
uint32_t paxosFormBatch(PaxosCore *inst, const std::vector<PAXOS_PROPOSAL_S *> &waiting,
                        PAXOS_BATCH_RECORD_S **out, uint32_t *taken);
// The outcome of the write the last step asked for: the round goes on (its
// messages and timers appended after the write) or fails.
void paxosStepWritten(PaxosStep s, const PaxosWriteReq &req, bool ok);
// A timer of the given record expired.
void paxosStepTimeout(PaxosStep s, const PAXOS_MSG_OP_TIMEOUT_S &rec);
// Removes the members not in nodeIds (a shrink); 0, 1, 405, 406 or 407.
int32_t paxosStepShrink(PaxosStep s, const std::vector<uint32_t> &nodeIds, uint32_t leaderNodeId);
// A reconfiguration the server asked for: the step takes what next holds
// as the map to move to; the leader starts the change at its next round
// boundary, and its end is reported as reconfDone.
void paxosStepAskReconf(PaxosStep s, PAXOS_NODEMAP_S *next);
// A member failed while a shrink runs: pseudo answers for it (they never count).
void paxosStepNodeFault(PaxosStep s, uint32_t nodeId);
// A leader with other members starts its recovery (its log already agrees
// with the server's snapshot); the start result follows in a later output.
void paxosStepLeaderStart(PaxosStep s);
// A new run of the instance (the API's start, a process started again):
// what the last run held in memory of its round, recovery, membership change
// and shrink is forgotten, and it recovers from its log; snapshot is the
// version the server's snapshot holds as the run begins. Nothing is output.
void paxosStepReset(PaxosStep s, version_t snapshot);
// An instance starting in its role enters its first state (an acceptor waits
// for its leader, PAXOS_WAIT_MESSAGE_TICKS at most).
#define PAXOS_WAIT_MESSAGE_TICKS 200
void paxosStepStart(PaxosStep s);
// After its log is level with the snapshot, a leader recovers: alone at once
// (0 or the failure code), with other members by the collect round. Nothing
// for an acceptor.
uint32_t paxosStepLeaderRecover(PaxosStep s);

// ---- Helpers of the protocol files ----
bool paxosOutBuild(PaxosCore *inst, uint32_t msgType, void *input, std::vector<uint8_t> *bytes);
void paxosOutSendTo(PaxosStep s, const PAXOS_NODE_INFO_S &to, const std::vector<uint8_t> &bytes);
// Sends to every member of the current map other than this node whose
// answer of the phase has not been counted.
void paxosOutSendToUnacked(PaxosStep s, const std::vector<uint8_t> &bytes);
void paxosOutTimerStart(PaxosStep s, PAXOS_TIMER_TYPE_E type, int64_t ticks);
void paxosOutTimerAgain(PaxosStep s, const PAXOS_MSG_OP_TIMEOUT_S &rec, int64_t ticks);
void paxosOutTimerStop(PaxosStep s, PAXOS_TIMER_TYPE_E type);
void paxosOutDown(PaxosStep s, uint32_t code);
// Reports the values of a committed batch to the server as learnt, those
// above heldThrough (which its database holds already) only.
void paxosOutLearned(PaxosStep s, PAXOS_LIST_S *values, version_t heldThrough = 0);
// Asks the driver to make a write durable; the step ends after it.
void paxosOutWrite(PaxosStep s, PaxosWriteReq req);
// Keeps bytes as stLastMessage, the message resent by time-outs.
bool paxosKeepLastMessage(PaxosCore *inst, const std::vector<uint8_t> &bytes);
int32_t paxosMapIndexOf(const PAXOS_NODEMAP_S &m, uint32_t nodeId);
// Clears the answers of the current map but this node's own; false when this
// node is not in the map.
bool paxosAckSelfOnly(PaxosCore *inst);
// Members of a map needed for a quorum: all with strong consistency, else a majority.
uint32_t paxosQuorumOf(const PaxosCore *inst, uint32_t members);
uint32_t paxosGiveUpCode(const PaxosCore *inst);

#endif
