// The cluster-monitor adaptor: the server's operation set (configure, stop, synchronise, expand, shrink,
// heartbeat and the rest) and the node-change event.
#ifndef VORN_SERVER_CORE_MON_ADAPTOR_H
#define VORN_SERVER_CORE_MON_ADAPTOR_H

#include "platform/types.h"
#include "server/core/cls_info.h"
#include "server/core/mon_feature.h"
#include "server/core/mon_types.h"
#include "server/core/monitor_client_ops.h"

constexpr u32 VORN_NODE_CHANGE_EVENT = 22;
constexpr u32 EVENT_VORN_MASTER_CHANGE = 145;
constexpr s32 VORN_PAXOS_SHRINKING = 407;

s32 initVornServMonAdaptor();
s32 finiVornServMonAdaptor();
s32 initVornServSysEventHandle();
s32 finiVornServSysEventHandle();
// Fills the 21 slots of the operation set.
void fillVornServOperSet(MON_VORN_OPER_SET_S *set);

s32 registerVornFeature(VornFeatureStartFunc start);
s32 addConfOperSuccResult(u64 bits);
void resetConfOperSuccResult();
s32 monGetVornOperDetail(u64 opcode, u64 *detail);

s32 setVornStateNormal();

// The operation slots.
s32 monConfVornServ(void *data, u32 length);
s32 monStopVornServ(void *data, u32 length);
s32 monShrinkVornServ(void *data, u32 length);
s32 monExpandVornServ(void *data, u32 length);
s32 monSyncVornServ(void *data, u32 length);
s32 monGetVornServHbInfo(MON_VORN_HEARTBEAT_S *heartbeat);
s32 monLeaseIllegalVornServ(bool leaseLegal);
s32 repairDbFile(void *data, u32 length);
s32 procRepairMdFs(void *data, u32 length);
s32 monCheckVornServ(void *data, u32 length);
s32 monStartCycleReqCtrl(void *data, u32 length);
s32 monStopCycleReqCtrl(void *data, u32 length);
s32 vornStartFeature(void *data, u32 length);
s32 vornStartSeparation(void *data, u32 length);
// The write-mode switch and the RAID update, through storage; a backup when
// every database has reached its consensus version (a standby node skips it).
s32 monWriteBack(void *data, u32 length);
s32 monWriteThrough(void *data, u32 length);
s32 monUpdateRaid(void *data, u32 length);
s32 vornBackupDb(void *data, u32 length);
s32 monCheckDiskActive(void *data, u32 length);
// Operation 41: the restart of database instances a client asked for (data
// is its message, which the database manager takes and answers).
s32 monRestartDbInst(void *data, u32 length);
s32 vornSetSeparation(void *data, u32 length);
s32 simulateMonSendConfServMsg();
s32 monStartWorkVornServ();
// The start of work of the current epoch has ended (or begins again); the
// heartbeat tells the monitor, for which the status reads "normal" throughout.
void noteStartOfWorkEnded(bool ended);
void vornServerProcNodeChange(u32 eventId, void *data, u32 length);

#endif
