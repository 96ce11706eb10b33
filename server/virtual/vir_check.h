// Interception of the client requests that name a virtual database: a
// filter per opcode (on the front end's receive thread) takes the request
// over into a check record; the check thread checks it against the
// manager's status and the registry and starts its first event, answers it
// at once, or parks it in the conflict queue, from which the conflict thread
// re-admits it every 200 ms, up to 40 times.
#ifndef VORN_SERVER_VIRTUAL_VIR_CHECK_H
#define VORN_SERVER_VIRTUAL_VIR_CHECK_H

#include "platform/types.h"

struct VirDbCheckReq {
    u16 opcode;
    void *clientMsg;
    u32 msgLen;
    char dbType[32];
    s32 dbId;
    char dbName[32];
    s32 retryCnt;
};

constexpr u32 VORN_VIR_CHECK_QUEUE_LEN = 10000;
constexpr u32 VORN_VIR_CONFLICT_QUEUE_LEN = 1024;
constexpr s32 VORN_VIR_CHECK_RETRY_MAX = 40;
// A subscription that names its database by publication name.
constexpr s32 VORN_VIR_SUB_BY_NAME = 888888;
// The subscription names its database by name: the id says so, or it
// carries a publication name other than the default one.
bool isVirSubByName(s32 dbId, const char *pubName);
// Check results of subscriptions of a virtual database that does not exist:
// a registration is answered with ack object 10 holding 10, a deletion with
// ack object 14 holding 0 (nothing is left to delete).
constexpr s32 VORN_VIR_SUB_NOT_EXIST = 10;
constexpr s32 VORN_VIR_DEL_SUB_NOT_EXIST = 15;

// The front end's question for every admitted request: a non-zero result
// is answered there; 0 with *taken set means the message is now this
// layer's.
s32 checkMsgOperateVirDb(void *msg, u32 msgLen, u32 opcode, bool *taken);
s32 processVirDbCheckOps(VirDbCheckReq *req);
// A virtual database of the name: 2 when created, 87 while being created or
// deleted, else 0.
s32 virDbNameTaken(const char *name);
void submitVirDbOperEvent(VirDbCheckReq *req);
// One pass of the check thread over one record: false when none was queued.
bool startCheckOpsFromVirDbCheckQueue();
// One pass of the conflict thread: the records moved back.
u32 moveVirDbConflictsToCheckQueue();

s32 initVirDbCheckModule();
s32 exitVirDbCheckModule();
// For tests: the queues without their threads.
s32 initVirDbCheckQueuesOnly();

#endif
