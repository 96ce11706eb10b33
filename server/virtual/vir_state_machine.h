// The state machine of virtual databases: every step of a virtual
// database's life after its request was admitted is an event, run on the
// master by two operation threads (operation events and sub-operation
// events) through one constant transition table. The state is the status of
// the database's registry record.
#ifndef VORN_SERVER_VIRTUAL_VIR_STATE_MACHINE_H
#define VORN_SERVER_VIRTUAL_VIR_STATE_MACHINE_H

#include "outside/nodefabric/archive.h"
#include "platform/types.h"
#include "server/proto/seri_id.h"

enum VirDbEvent : u16 {
    VIR_EVT_INVALID = 0,
    VIR_EVT_INSERT_META = 1,
    VIR_EVT_INSERT_META_SUCC = 2,
    VIR_EVT_INSERT_META_FAIL = 3,
    VIR_EVT_CREATE_TABLES = 4,
    VIR_EVT_CREATE_TABLES_FAIL = 5,
    VIR_EVT_CREATE_TABLES_SUCC = 6,
    VIR_EVT_SET_META_STATUS = 7,
    VIR_EVT_SET_META_STATUS_FAIL = 8,
    VIR_EVT_SET_META_STATUS_SUCC = 9,
    VIR_EVT_DELETE_TABLES = 10,
    VIR_EVT_DELETE_TABLES_FAIL = 11,
    VIR_EVT_DELETE_TABLES_SUCC = 12,
    VIR_EVT_DELETE_META = 13,
    VIR_EVT_DELETE_META_FAIL = 14,
    VIR_EVT_DELETE_META_SUCC = 15,
    VIR_EVT_OPEN = 16,
    VIR_EVT_CLOSE = 17,
    VIR_EVT_READ = 18,
    VIR_EVT_READ_SUCC = 19,
    VIR_EVT_READ_FAIL = 20,
    VIR_EVT_WRITE = 21,
    VIR_EVT_WRITE_SUCC = 22,
    VIR_EVT_WRITE_FAIL = 23,
    VIR_EVT_REG_SUB = 24,
    VIR_EVT_REG_SUB_SUCC = 25,
    VIR_EVT_REG_SUB_FAIL = 26,
    VIR_EVT_DEL_SUB = 27,
    VIR_EVT_DEL_SUB_SUCC = 28,
    VIR_EVT_DEL_SUB_FAIL = 29,
    VIR_EVT_SYNC_SUB = 30,
    VIR_EVT_SYNC_SUB_SUCC = 31,
    VIR_EVT_SYNC_SUB_FAIL = 32,
    VIR_EVT_RECOVER = 33,
    VIR_EVT_FINISH = 34,
    VIR_EVT_MAX = 34,
};

struct VirDbOperContext {
    s32 virDbId;
    // The client's request, to be answered at the end; NULL once answered
    // (every answer consumes it) and for a context made by the recovery.
    void *clientMsg;
    u32 msgLen;
    VornSeriId seriId;
    u16 event;
    s32 result;
    ARCHIVE_OBJ_S *ackArchive;
};

using VirDbAction = s32 (*)(VirDbOperContext *ctx);

struct VirDbStateRule {
    u16 event;
    s32 (*condition)(VirDbOperContext *ctx);
    VirDbAction action;
    u32 nextState;
};

struct VirDbStateTrans {
    u32 state;
    u32 ruleNum;
    const VirDbStateRule *rules;
};

constexpr u32 VORN_VIR_STATE_NUM = 5;
// The next "state" of a rule whose action removes the record: no state is
// written after it.
constexpr u32 VORN_VIR_STATE_GONE = VORN_VIR_STATE_NUM;
extern const VirDbStateTrans g_virDbStateTransTable[VORN_VIR_STATE_NUM];

constexpr u32 VORN_VIR_OPER_QUEUE_LEN = 2048;
constexpr u32 VORN_VIR_SUB_OPER_QUEUE_LEN = 10000;

s32 virDbEventTrigger(s32 virDbId, u16 event, VirDbOperContext *ctx);
s32 getStatObjState(s32 virDbId, u32 *state);
s32 updateVirDbStateObjStatus(s32 virDbId, u32 state);
// Removes the record and frees the context: 0, or -1 without a context.
s32 procFiniVirDbStateObj(VirDbOperContext *ctx);

VirDbOperContext *createVirDbOperContext(void *msg, u32 msgLen, s32 virDbId, u16 event);
void freeVirDbOperContext(VirDbOperContext *ctx);
s32 addVirDbOperEvent(s32 virDbId, u16 event, VirDbOperContext *ctx);
bool isSubOperEvent(u16 event);

// Answers of an operation to its client: each consumes the message and
// clears it from the context; without a message they only log.
void virAnswerError(VirDbOperContext *ctx, s32 code);
void virAnswerOk(VirDbOperContext *ctx);
// The last step of an operation that succeeded: OK to the client and the
// context released; -1 for no context.
s32 virFinishOk(VirDbOperContext *ctx);
// An ack object of the opcode holding the code.
void virAnswerResult(VirDbOperContext *ctx, s32 code, u64 opcode);
// Posts the archive as the answer (it stays the caller's): the post's result.
s32 virAnswerArchive(VirDbOperContext *ctx, ARCHIVE_OBJ_S *answer);

// The lock of one virtual database's state: the engine holds it across the
// read, the action and the write of the state, and the delete check while
// it writes DELETING. Taken before the registry's lock, never after it.
void lockVirDbState(s32 virDbId);
void unlockVirDbState(s32 virDbId);

s32 initVirDbOperHandleModule();
s32 exitVirDbOperHandleModule();
// For tests: runs every queued event on the calling thread until both
// queues are empty (the module must be initialised without its threads).
u32 runQueuedVirDbEvents();
s32 initVirDbOperQueuesOnly();

#endif
