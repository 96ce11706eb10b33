// The cluster-monitor adaptor: the cluster information the monitor hands over,
// the server's operation set (configure, stop, synchronise, expand, shrink,
// heartbeat and the rest) and the node-change event.
#ifndef VORN_SERVER_CORE_MON_ADAPTOR_H
#define VORN_SERVER_CORE_MON_ADAPTOR_H

#include "platform/types.h"
#include "server/core/mon_types.h"

constexpr u16 VORN_MON_CLIENT_MODULE_ID = 1073;
constexpr u32 VORN_NODE_CHANGE_EVENT = 22;
constexpr u32 EVENT_VORN_MASTER_CHANGE = 145;
constexpr u32 VORN_FEATURE_SLOT_NUM = 32;
constexpr u32 VORN_NODE_BITMAP_BYTES = 64;
constexpr s32 VORN_PAXOS_SHRINKING = 407;

typedef s32 (*VornFeatureStartFunc)(void);
struct VornFeatureSlot {
    u8 used;
    VornFeatureStartFunc start;
};

s32 initVornServMonAdaptor();
s32 finiVornServMonAdaptor();
s32 initVornServSysEventHandle();
s32 finiVornServSysEventHandle();
// Fills the 21 slots of the operation set.
void fillVornServOperSet(MON_VORN_OPER_SET_S *set);

s32 getVornClsMasterId(u16 *nid);
s32 getVornClsSlaveId(u16 *nid);
s32 getVornClsEpoch(u32 *epoch);
u16 getVornClsFruStatus();
void setVornClsFruStatus(u16 writeMode);
s32 getVornClsNodeMap(u8 bitmap[VORN_NODE_BITMAP_BYTES]);
s32 getVornClsNodeNum(u16 *num);
s32 getVornClsNodeBitmap(s32 *bitmap);
s32 getVornFaultNodeMap(u8 bitmap[VORN_NODE_BITMAP_BYTES]);
s32 getVornClsWorkMap(u8 bitmap[VORN_NODE_BITMAP_BYTES]);
s32 getVornWorkNodeNum(u32 kind, u16 *num);
void getDirtyFlag(VORN_DIRTY_FLAG_VALID_S *out);
s32 getRaidFlag(u32 *flag);
s32 getUpgradeStatus(s16 *status);
void setUpgradeStatus(u16 status);
void getServerStartWorkFeature(u64 *features);
void setServerStartWorkFeature(u64 features);
void vornServMonRestEpoch();
MON_VORN_CLS_INFO_S *getLastClsInfo();
// A copy of the current cluster information.
void getVornClsInfoCopy(MON_VORN_CLS_INFO_S *out);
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
s32 monCheckDiskActive(void *data, u32 length);
// Operation 41: the restart of database instances a client asked for (data
// is its message, which the database manager takes and answers).
s32 monRestartDbInst(void *data, u32 length);
s32 vornSetSeparation(void *data, u32 length);
s32 simulateMonSendConfServMsg();
s32 monStartWorkVornServ();
void vornServerProcNodeChange(u32 eventId, void *data, u32 length);

#endif
