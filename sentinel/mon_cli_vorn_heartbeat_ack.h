// The lease counter: heartbeat attempts since the monitor last acknowledged
// one (or configured or synchronised this server).
#ifndef VORN_SENTINEL_MON_CLI_VORN_HEARTBEAT_ACK_H
#define VORN_SENTINEL_MON_CLI_VORN_HEARTBEAT_ACK_H

#include "platform/types.h"

constexpr u32 CLS_MON_LEASE_LIMIT = 500;

s32 initHeartbeatAckModule();
s32 finiHeartbeatAckModule();
u32 getLeaseIllegalCnt();
void increaseLeaseIllegalCnt();
void clearLeaseIllegalCnt();
// The heartbeatAck handler: clears the lease counter.
s32 monCliProcHeartBeatAck(void *data, u32 dataLen);

#endif
