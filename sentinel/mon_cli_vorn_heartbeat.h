// The heartbeat thread and the lease check. A registered server on a node
// below 8 reports a heartbeat to the monitor master about every 60 ms; when
// 500 heartbeats in a row go unacknowledged the lease is lost: the server's
// informLease slot is told, and the master is looked up again.
#ifndef VORN_SENTINEL_MON_CLI_VORN_HEARTBEAT_H
#define VORN_SENTINEL_MON_CLI_VORN_HEARTBEAT_H

#include "platform/types.h"

#include "outside/notifyproxy/notifyproxy.h"

// Event 22 of the event proxy: the cluster changed; only the cluster master
// (glbMasterNid of EVENT_CLUSTER_CHANGE_S) is read here.
constexpr u32 EVENT_BROADCAST_CLUSTER_CHANGE = EVENT_PROXY_ID_CLUSTER_CHANGE;

s32 initClsMonCliHbModule();
s32 exitClsMonCliHbModule();
u16 getClsMonCliMaster();
void setClsMonCliMaster(u16 masterId);
bool getMonIsNeedReportHb();
void setMonIsNeedReportHb(bool need);
// Starts the heartbeat thread; -1 when it could not be created.
s32 clsMonVornReportHeartBeat();
// True while a heartbeat thread runs.
bool isClsMonHeartbeatThreadRunning();
// Waits until the heartbeat thread has ended (after unregistration).
void waitClsMonHeartbeatThreadExit();
void procSysNodeChgEvent(u32 eventId, void *param, u32 paramLen);
// 0 sent, 1 nothing to send, -1 failure.
s32 collectAndSendHeartbeatInfo();
void notifyIllegalState();

#endif
