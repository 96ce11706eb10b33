// Handlers of the protocol steps, one file per round: the leader's normal
// consult, the acceptor's, catch-up, time-outs and resends, shrinking.
#ifndef VORN_BALLOT_PAXOS_STEP_ROUNDS_H
#define VORN_BALLOT_PAXOS_STEP_ROUNDS_H

#include "ballot/step/paxos_step.h"
#include "outside/nodefabric/archive.h"

typedef enum PAXOS_CHECK_RESULT_E {
    PAXOS_CHECK_RESULT_PASSED = 0,
    PAXOS_CHECK_RESULT_FAILED = 1,
    PAXOS_CHECK_RESULT_NO_NEED_COMMIT = 2,
    PAXOS_CHECK_RESULT_NEED_CATCH_UP = 3,
    PAXOS_CHECK_RESULT_ERROR = 4,
    PAXOS_CHECK_RESULT_WAIT_WRITE = 5,  // a write was asked for; the message is handled once it is made
} PAXOS_CHECK_RESULT_E;

// The archive a message reader leaves: the blobs of the decoded record point
// into it, so it lives as long as the handler uses the record.
struct PaxosArchiveSlot {
    ARCHIVE_OBJ_S *obj = nullptr;
    PaxosArchiveSlot() = default;
    PaxosArchiveSlot(const PaxosArchiveSlot &) = delete;
    PaxosArchiveSlot &operator=(const PaxosArchiveSlot &) = delete;
    ~PaxosArchiveSlot()
    {
        if (obj != nullptr) {
            freeArchiveObj(obj);
        }
    }
};

// A received message as the handlers see it: its bytes and transport source.
struct PaxosStepMsg {
    uint16_t srcNid;
    bool bLocal;
    const void *msg;
    uint32_t size;
};

// Leader, normal consult (paxos_leader_rounds.cpp).
uint32_t paxosBegin(PaxosStep s);
void paxosHandleAccept(PaxosStep s, const PaxosStepMsg &m);
void paxosHandleCommitAck(PaxosStep s, const PaxosStepMsg &m);
// The outcome of the leader's own accept or commit log: the round goes on or fails.
void paxosLeaderWritten(PaxosStep s, const PaxosWriteReq &req, bool ok);
// Ends the round with a failure code: every value gets 301, or 302 once BEGIN
// went out or the accept log was written; the instance goes down once.
void paxosStepRoundFailed(PaxosStep s, uint32_t code);
// A shrink waiting for the round's end installs its map: true when the
// driver was asked to (the step ends; then names how it goes on, result the
// code a failed round goes down with).
bool paxosCheckShrinking(PaxosStep s, PaxosWriteKind then, uint32_t result = 0);
// The leader goes on between rounds with its map in force: a reconfiguration
// asked for starts, else the waiting batch's round.
void paxosFinishRoundGoOn(PaxosStep s);
int32_t paxosCheckStateAtCommitACK(const PaxosCore *inst);

// Acceptor, normal consult (paxos_acceptor_consult.cpp).
// Messages that change what an acceptor stores come only from the leader of
// its map, judged by the transport's source node.
bool paxosMsgFromLeader(const PaxosCore *inst, const PaxosStepMsg &m, const char *what);
void paxosHandleBegin(PaxosStep s, const PaxosStepMsg &m);
void paxosHandleCommit(PaxosStep s, const PaxosStepMsg &m);
// A message of a newer epoch from the leader is handled once that epoch is
// durable here: the step asks for the write with the message, which is
// handled again when it is written (the epochs then agree). If the write
// fails the message gets answerOnFailure (a message type, 0 for none).
void paxosRaiseEpochFirst(PaxosStep s, const PaxosStepMsg &m, paxos_epoch_t epoch, uint32_t answerOnFailure,
                          bool clearsEpochFlush);
// The outcome of an acceptor's accept log, commit or epoch: answered when durable.
void paxosAcceptorWritten(PaxosStep s, const PaxosWriteReq &req, bool ok);
// Answers the leader (input: what the message's writer takes, if anything)
// and waits for its next message.
void paxosAcceptorSendMsg(PaxosStep s, uint32_t msgType, void *input = nullptr);

// Catch-up (paxos_catchup.cpp).
void paxosCatchup(PaxosStep s, const PAXOS_NODE_INFO_S &to);
void paxosHandleCatchup(PaxosStep s, const PaxosStepMsg &m);
// The outcome of a catch-up answer's commit: learnt and asked again, or the catch-up fails.
void paxosCatchupWritten(PaxosStep s, const PaxosWriteReq &req, bool ok);
void paxosHandleCatchupAck(PaxosStep s, const PaxosStepMsg &m);
void paxosChangeToWaitMessage(PaxosStep s);
int32_t paxosCheckStateAtCatchupAck(const PaxosCore *inst);

// Time-outs and resends (paxos_timeout_resend.cpp).
void paxosHandleTimeoutRecord(PaxosStep s, const PAXOS_MSG_OP_TIMEOUT_S &rec);
void paxosHandleTimeoutMsg(PaxosStep s, const PaxosStepMsg &m);
// Resends the kept message (stLastMessage) to every member that has not answered.
void paxosResendLastMessage(PaxosStep s);
// Whether the server wants the resends of time-out r stopped, during a
// leader's start only (always when always is set). The driver asks the
// server: without its answer yet, the question goes out (STOP_RETRY), the
// caller ends its step and r is handled again with the answer (true).
bool paxosStopRetryAsked(PaxosStep s, const PAXOS_MSG_OP_TIMEOUT_S &r, bool *stop, bool always = false);
void paxosStopRetryAnswered(PaxosStep s, const PaxosWriteReq &req, bool ok);

// Shrinking (paxos_shrink.cpp).
void paxosConstructPseudoMsg(PaxosStep s);
// The shrink's map is in force: the answers are counted again over it, then
// the step goes on as the request named.
void paxosShrinkMapInstalled(PaxosStep s, const PaxosWriteReq &req, bool ok);

// Leader recovery: the collect round and value choice
// (paxos_recovery_collect.cpp), catch-up planning (paxos_recovery_catchup.cpp),
// commit and end (paxos_recovery_commit.cpp); the acceptor's answers
// (paxos_recovery_acceptor.cpp).
uint32_t paxosCollect(PaxosStep s, paxos_epoch_t oldEpoch);
void paxosHandleLast(PaxosStep s, const PaxosStepMsg &m);
uint32_t paxosCheckNormalCluster(PaxosCore *inst);
// Ends a recovery with a failure: memory released, timers stopped, the code
// reported once as the start result.
void paxosRecoveryFailed(PaxosStep s, uint32_t code);
void paxosHandleCollectTimeOut(PaxosStep s, const PAXOS_MSG_OP_TIMEOUT_S &r);
void paxosLeaderLastEnd(PaxosStep s);
void paxosCheckRecoveryCatchupEnd(PaxosStep s, uint32_t previousCatchupResult);
void paxosHandleRecoveryCatchupTimeOut(PaxosStep s, const PAXOS_MSG_OP_TIMEOUT_S &r);
void paxosHandleRecoveryCatchupEnd(PaxosStep s);
// The outcome of each write of the catch-up end, in turn; then RECOVERY_COMMIT.
void paxosRecoveryWritten(PaxosStep s, const PaxosWriteReq &req, bool ok);
// Asks for the direct commit of the surviving batch when recovery marked it
// (bCommitUnCommittedValue); *asked tells whether the write was asked for (the
// step ends there) or there was nothing to commit. A one-member leader's log
// that ends before the batch moves on to just before it. 0, 1 (the batch does
// not decode into its versions) or 104.
uint32_t paxosAskUncommittedCommit(PaxosStep s, PaxosWriteKind kind, bool *asked);
// The outcome of that commit: its values handed to the server as learnt and
// the candidate dropped (0), or the log's end put back (104).
uint32_t paxosUncommittedWritten(PaxosStep s, const PaxosWriteReq &req, bool ok);
void paxosEndRecovery(PaxosStep s);
// The commit-ack time-out while RECOVERY_COMMIT waits for its quorum.
void paxosHandleRecoveryCommitTimeOut(PaxosStep s, const PAXOS_MSG_OP_TIMEOUT_S &r);
void paxosHandleCollect(PaxosStep s, const PaxosStepMsg &m);

// Start steps (paxos_single_node_recovery.cpp). The first hands the server
// one bounded run of the committed values its snapshot lacks (*more: another
// run follows); the second is a one-member leader's recovery, whose success
// ends with the start result and the first round.
uint32_t paxosStepPrepareRecovery(PaxosStep s, bool *more);
uint32_t paxosStepSingleNodeRecovery(PaxosStep s);
paxos_epoch_t paxosGenerateNewEpoch(PaxosCore *inst, paxos_epoch_t a, paxos_epoch_t b);

// Reconfiguration (paxos_reconf.cpp).
void paxosStepStartReconf(PaxosStep s);
uint32_t paxosBeginCOP(PaxosStep s, paxos_epoch_t greaterEpoch);
// The outcome of the leader's new epoch: COP goes out, or the reconfiguration ends.
void paxosReconfWritten(PaxosStep s, const PaxosWriteReq &req, bool ok);
// The driver's hand-backs of a reconfiguration: the leader's new map in
// force, the change ended (the leader goes on between rounds), an acceptor's
// map in force (it answers ACTIVATE), and whether an event waits (the
// time-out goes on).
void paxosReconfMapInstalled(PaxosStep s, const PaxosWriteReq &req, bool ok);
void paxosReconfEnded(PaxosStep s, const PaxosWriteReq &req, bool ok);
void paxosActivateMapInstalled(PaxosStep s, const PaxosWriteReq &req, bool ok);
void paxosReconfEventRead(PaxosStep s, const PaxosWriteReq &req, bool ok);
void paxosProcessReconfResult(PaxosStep s, uint32_t result);
void paxosHandleCOP(PaxosStep s, const PaxosStepMsg &m);
void paxosHandleCOPAck(PaxosStep s, const PaxosStepMsg &m);
void paxosHandleActivate(PaxosStep s, const PaxosStepMsg &m);
void paxosHandleActivateAck(PaxosStep s, const PaxosStepMsg &m);
void paxosHandleReconfTimeOut(PaxosStep s, const PAXOS_MSG_OP_TIMEOUT_S &r);
void paxosHandleRecoveryCommit(PaxosStep s, const PaxosStepMsg &m);
// The outcome of an acceptor's settling before it confirms a recovery.
void paxosRecoveryAckWritten(PaxosStep s, const PaxosWriteReq &req, bool ok);
// The outcome of a lone leader's epoch write at its start: its rounds begin either way.
void paxosSingleStartWritten(PaxosStep s, const PaxosWriteReq &req, bool ok);
// The outcome of a lone leader's commit of its stored batch at its start: the
// start goes on, or ends with the failure code.
void paxosSingleBatchWritten(PaxosStep s, const PaxosWriteReq &req, bool ok);

#endif
