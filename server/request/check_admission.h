// Admission of client requests: the check queue and thread, the three check
// processors, the conflict retry, and the hand-on to consensus or to direct
// execution.
#ifndef VORN_SERVER_REQUEST_CHECK_ADMISSION_H
#define VORN_SERVER_REQUEST_CHECK_ADMISSION_H

#include "server/request/check_engine.h"
#include "server/core/thread_processor.h"

constexpr u32 VORN_CHECK_QUEUE_LEN = 6144;
constexpr u32 VORN_CONFLICT_QUEUE_LEN = 2048;
constexpr s32 VORN_CONFLICT_RETRY_MAX = 160;

void vornServSetTranServSN(ServTrans *trans);
bool isOpsNeedPaxos(ServTrans *trans);
bool isCreateOrDeleteDD(ServTrans *trans);
s32 flushViewDbAfterCheck(s32 dbId);
// How often the conflict thread re-admits (50 ms; tests shorten it).
void setVornConflictIntervalMs(u32 ms);
// Releases a transaction record with its message and archive.
void freeServTrans(ServTrans *trans);

#endif
