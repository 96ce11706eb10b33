/*
 * cluster_monitor, the kernel side of the cluster monitor (it elects the
 * database master and slave and drives the vorn_server nodes through the monitor
 * protocol): the records its configure, election, synchronisation, result and
 * heartbeat actions touch (by meaning), and the functions and data a patch
 * calls. The stand-in module is cluster_monitor.c.
 */
#ifndef CLUSTER_MONITOR_H
#define CLUSTER_MONITOR_H

#include "kernel_patches/env/kp_env.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Defines the vocabulary that the monitor's actions, the calls they make and the tests share. An
   action receives the state machine and a record, often a node map with a master and a slave, and
   answers through its result, the tables and further events. Nodes appear in two forms: as bits of
   a map and as indexes into tables of 8 entries, so an id taken from a map needs a check before it
   is used as an index. Tests steer the calls through g_cm and read them back from g_cmCallLog. The
   C linkage lets C++ tests use all of it. */
#define CLS_MON_MID 609
#define CLS_MON_LOG_CLASS 2
/* The largest u16, used because 0 is a real node. It fits no node map, and the map helpers ignore
   it. */
#define MON_NODE_NONE 0xFFFF
/* Valid indexes of the per-node tables are 0 to 7, although a u32 map can name nodes up to 31. */
#define MON_VORN_NODES 8

/* Events and operations of the monitor. */
enum {
	/* Events and operations are numbered by hand with gaps and share no value, so adding one does
	   not shift the others. */
	MON_EV_EXPAND = 7,
	MON_EV_SHRINK = 10,
	MON_EV_CONF = 13,
	MON_EV_MASTER_CONF_FAIL = 16,
	MON_OP_SYNC = 20,
	MON_EV_ELECT_SUCC = 24,
	MON_EV_MASTER_FAULT = 26,
	MON_OP_WRITE_MODE_A = 30,
	MON_OP_WRITE_MODE_B = 33,
};

/* MON_VORN_STATE_E */
enum { MON_VORN_EMPTY = 0, MON_VORN_READY = 1, MON_VORN_NORMAL = 2, MON_VORN_ABNORMAL = 3, MON_VORN_UPGRADE = 4 };
/* CLS_MON_OP_RESULT_E as the monitor meets it. */
enum {
	/* Zero, so that memory cleared with memset reads as having no result. */
	MON_OP_NONE = 0,
	MON_OP_SUCCESS = 1,
	MON_OP_FAIL = 2,
	MON_OP_WAIT = 3,
	MON_OP_TIMEOUT = 4,
	MON_OP_IGNORE = 5,
	MON_OP_SERVER_FAIL = 6, /* the server failed with its code 6: a master abnormality */
};

/* The payload of events and actions. */
typedef struct VORN_MON_EVENT_S {
	/* Bit n stands for node n: nodes 0 and 2 together give 5. */
	u32 nodeMap;
	/* A zeroed record names node 0 as master and slave, so MON_NODE_NONE has to be stored
	   explicitly where there is none. */
	u16 masterNid;
	u16 slaveNid;
} VORN_MON_EVENT_S;

typedef struct CLS_MON_STATE_MACHINE_S {
	u8 curState;
	u8 curEvent;
} CLS_MON_STATE_MACHINE_S;

/* Used once per node in g_nodeConfFailInfo and once for the whole monitor in g_monConfFailInfo.
   The trigger initialises it by position, so the order of the fields matters. */
typedef struct MON_CONF_FAIL_INFO_S {
	u64 lastFailTime;
	u32 failCnt;
	u64 gapTime;
} MON_CONF_FAIL_INFO_S;

typedef struct MON_VORN_HB_RECORD_S {
	u32 status; /* MON_VORN_STATE_E */
	u8 joined;
	u32 epoch;
	u32 schemaVersion;
} MON_VORN_HB_RECORD_S;

typedef struct MON_VORN_OPER_RESULT_S {
	u8 inUse;
	u32 opResult;
} MON_VORN_OPER_RESULT_S;

typedef struct VORN_ELECT_INFO_S {
	u32 epoch;
	u16 masterNid;
	u16 slaveNid;
	u8 initFlag;
} VORN_ELECT_INFO_S;

typedef struct SET_CONF_PARA_HANDLE_S {
	u64 errMask;
	/* The feature is passed by pointer, so a handler can change the caller's value. */
	s32 (*handler)(u32 nodeMap, u16 masterNid, u64 *startWorkFeature);
} SET_CONF_PARA_HANDLE_S;

typedef struct VORN_DIRTY_FLAG_VALID_S {
	u8 bytes[24];
} VORN_DIRTY_FLAG_VALID_S;

/* The heartbeat record of a server (fields this module reads). */
typedef struct MON_VORN_HEARTBEAT_S {
	/* Any u16 can arrive here, so it must be checked before it indexes a table. */
	u16 nid;
	u32 epoch;
	/* Copied into the status of the node's MON_VORN_HB_RECORD_S. */
	u32 status;
	u32 role;
	u32 schemaVersion;
	u32 engineId;
} MON_VORN_HEARTBEAT_S;

/* A 512-bit node bitmap; the monitor uses the first 32 bits. */
typedef struct CLS_NODE_BITMAP_S {
	/* Nodes 0 to 31 are the low half of bits[0], so node 12 is the value 1 << 12 there. */
	u64 bits[8];
} CLS_NODE_BITMAP_S;

/* Replaced by klp_cluster_monitor_conf. */
void recordVornMonFailSub(MON_CONF_FAIL_INFO_S *info);
void resetVornMonConfFailInfoOfNode(u16 nid);
void resetVornMonConfFailInfoAllNode(void);
void resetVornMonConfFailInfo(void);
bool isVornMonFailConfCntReachLimitOfNode(u16 nid);
bool isVornMonFailConfCntReachLimit(void);
s32 vornMonConfServ(CLS_MON_STATE_MACHINE_S *sm, VORN_MON_EVENT_S *rec);
void clearNodeConfFailInfo(u32 nodeMap);
s32 procVornConfFailRsp(CLS_MON_STATE_MACHINE_S *sm, VORN_MON_EVENT_S *rec);
s32 procVornConfSuccRsp(CLS_MON_STATE_MACHINE_S *sm, VORN_MON_EVENT_S *rec);
s32 procElectVORNServer(CLS_MON_STATE_MACHINE_S *sm);
void vornMonScheReqCheckFunc(void);
s32 procSyncInfoFail(CLS_MON_STATE_MACHINE_S *sm, VORN_MON_EVENT_S *rec);
s32 procSyncInfoSucc(CLS_MON_STATE_MACHINE_S *sm, VORN_MON_EVENT_S *rec);
s32 vornMonSendExpandServMsg(u32 nodeMap, u16 masterNid, u16 slaveNid);
s32 vornMonExpandServ(CLS_MON_STATE_MACHINE_S *sm, VORN_MON_EVENT_S *rec);
s32 procVornMonExpandResult(void *msg, u32 arg);
s32 checkCanVornExpand(CLS_MON_STATE_MACHINE_S *sm, VORN_MON_EVENT_S *rec);
s32 procVornExpandSucRsp(CLS_MON_STATE_MACHINE_S *sm, VORN_MON_EVENT_S *rec);
s32 vornMonitorInitHeartbeat(void);
/* Borrows hb, which the caller frees afterwards; judgeAndSendShrinkByHb works the same way. */
void procVornMonFailConfForStatWork(MON_VORN_HEARTBEAT_S *hb);
/* Takes over the query, so the caller must not free it. */
s32 procGetVORNServerMasterId(CLS_MON_STATE_MACHINE_S *sm, void *query);
s32 judgeAndSendShrinkByHb(MON_VORN_HEARTBEAT_S *hb);
/* Takes over hb, which has to come from allocClsMonMem for the live count to stay right. */
s32 procVornHeartbeat(CLS_MON_STATE_MACHINE_S *sm, MON_VORN_HEARTBEAT_S *hb);
s32 vornMonCheckAllJoinedAndNormal(void);
void notifyVornMonProcOperRet(u32 operation, void *context);
s32 procSyncInfoToVORNSrv(CLS_MON_STATE_MACHINE_S *sm, VORN_MON_EVENT_S *rec);

/* Called by the patch. */
s32 clsMonitorCheckNodeBitmap(u32 map, u16 nid);
void clsMonitorSetNodeBitmap(u32 *map, u16 nid);
void clsMonitorClearNodeBitmap(u32 *map, u16 nid);
void *allocClsMonMem(u32 size);
void freeClsMonMem(void *p);
/* After a 0 the record belongs to the queue and may no longer be touched. Any other result leaves
   it with the caller, who frees it with freeClsMonMem. rec may be NULL. */
s32 addVornMonServEvent(u32 event, VORN_MON_EVENT_S *rec);
s32 addVornEventByNid(u32 event, u16 nid);
s32 addVornEventByBitmap(u32 event, u32 nodeMap);
s32 initVornMonServOper(u32 operation, u32 timeoutMs);
s32 lockConfProcess(VORN_MON_EVENT_S *rec);
void unlockProcess(u32 which);
s32 getVornServiceMode(u64 *feature, u16 *writeMode, u8 *standbyFlag);
s32 getFruStatusAndDirtyFlags(u16 *writeMode, VORN_DIRTY_FLAG_VALID_S *flags);
bool isVornUpgrading(void);
s32 getNodeRaidValidFlagMap(u32 *map);
s32 getLastFailConfMap(u32 *map);
u64 getLastFailConfDetailByNid(u16 nid);
s32 vornMonSendConfServMsg(u16 masterNid, u32 nodeMap, u16 slaveNid, u16 writeMode, VORN_DIRTY_FLAG_VALID_S *flags,
			   u64 feature, u32 raidFlag, bool upgrading);
void clearStandbyNodeInMap(VORN_MON_EVENT_S *rec);
bool isNeedStartCycleCtrlReq(VORN_MON_EVENT_S *rec);
s32 startCycleReqCtrlOper(VORN_MON_EVENT_S *rec);
void stopCycleReqCtrlOper(void);
/* Zero means yes and -1 no, as in the other s32 checks by bitmap or node id. */
s32 checkMasterAndUnjoinedByBitmap(u32 nodeMap);
s32 checkSlaveByBitmap(u32 nodeMap);
void setVornNoSlaveId(void);
void recordNodeConfFail(u32 nodeMap);
void recordVornMonFail(void);
void vornMonJoinClusterByNodemap(u32 nodeMap);
s32 updateVornMasterID(u16 nid);
u16 getVornElectMasterId(void);
s32 addUpgradeEventWhenMasterServerJoind(void);
void clearCurentEventByNodemap(u32 nodeMap);
void setNeedConfNodeByNid(u16 nid);
s32 vornMonGetJoinedNodeBitmap(u32 *map);
void setOpBitmap(u32 nodeMap);
s32 sysMonitorCheckRole(u32 role);
void wakeupVornMonServProcReq(void);
void vornMonReportInvalidNode(u16 nid);
void checkVornUpgradeState(void);
bool isVornServiceModeValid(void);
s32 checkVornElectFilter(CLS_NODE_BITMAP_S *sysMap, u32 *onlineMap);
void vornMonGetReadyOrNormalServerNodemap(VORN_MON_EVENT_S *rec);
bool isSupportNvram(void);
void filterUnsupportNvramNode(CLS_NODE_BITMAP_S *map);
bool checkIsAbleToStartNvram(u32 nodeMap);
void vornMonitorElectRole(VORN_MON_EVENT_S *rec, u32 filter);
bool isSupportSepDeploy(void);
u8 isExistInitNodeByBitmap(u32 nodeMap);
u32 getMinSchemaByBitmap(u32 nodeMap);
void startSilentTimer(u32 kind);
void initVornMonOperRetByNid(u16 nid);
s32 sendVornMonOperMsg(u16 nid, u16 masterNid, u32 nodeMap, u16 slaveNid, u32 epoch, u32 opcode, u32 a, u32 b, u32 c, u32 d);
s32 vornMonProcOperServRet(u32 operation, void *msg, u32 arg);
u32 getOpbitmap(void);
void cleanOpBitmap(void);
void addExtendNodeRaidVaildFlag(u32 nodeMap);
s32 addVornUpgradeEvent(void);
void delayProcVornUpgradeEvent(u32 a, u32 b);
u32 getVornElectEpoch(void);
u16 getVornElectSlaveId(void);
u16 judgeVornFruStatus(void);
s32 vornMonSendSyncMasterToServ(u16 masterNid, u32 nodeMap, u16 slaveNid, u16 writeMode, u32 opcode, u64 feature);
/* Ownership of rec follows the same rule as in addVornMonServEvent. */
s32 delayAddVornMonServEvent(u32 event, VORN_MON_EVENT_S *rec, u32 delay);
void vornMonitorReelectSlave(VORN_MON_EVENT_S *rec);
/* nodeMap must come from allocClsMonMem or be NULL, and it is gone after the call whatever the
   result; this holds for the wait and fail variants too. */
s32 addMonServOperRetSuccEvent(u32 operation, u32 *nodeMap);
s32 addMonServOperRetWaitEvent(u32 operation, u32 *nodeMap);
s32 addMonServOperRetFailEvent(u32 operation, u32 *nodeMap);
void notifyWriteThoughEvent(u32 operation, void *context, u32 *nodeMap, u8 success);
s32 addClsMonVornServInfoToArch(void *archive, u16 masterNid);
/* Releases query only when it returns 0; archive is never released here. */
s32 postMonAckToSrcNode(void *query, void *archive);
s32 getCurrentMonitorNodeMap(CLS_NODE_BITMAP_S *map);
s32 vornMonCheckHeartbeatChanged(MON_VORN_HEARTBEAT_S *hb);
void clearVornMonServOperWhenNodeIsDown(u16 nid);
void vornMonUpdateHeartbeatByRecord(MON_VORN_HEARTBEAT_S *hb);
bool isNeedResponseHbAck(MON_VORN_HEARTBEAT_S *hb);
s32 vornMonitorSendHeartbeatAckMessage(u16 nid, u16 masterNid);
u32 getSchemaByNid(u16 nid);
s32 checkStandbyWork(void);
s32 vornMonCheckStandyJoin(MON_VORN_HEARTBEAT_S *hb);
bool isMasterReportFault(MON_VORN_HEARTBEAT_S *hb);
s32 vornMonReadyAndUnjoinedByNid(u16 nid);
s32 vornMonReadyOrAbnormalAndjoinedByNid(u16 nid);
s32 vornMonNormalAndJoinedAndShrinkEventByNid(u16 nid);
/* Answers 1 when it started an expansion and 0 when not, the reverse of the checks where 0 means
   yes. */
s32 judgeAndSendExpandByHb(u16 nid);
bool isVornMonConfInValidTimeOfNode(u16 nid);
void clearStandbyNodeInBitMap(CLS_NODE_BITMAP_S *map);
void vornMonInitHeartbeatRecord(void);

extern MON_CONF_FAIL_INFO_S g_nodeConfFailInfo[MON_VORN_NODES];
extern MON_CONF_FAIL_INFO_S g_monConfFailInfo;
extern MON_VORN_HB_RECORD_S g_monVornHbRecord[MON_VORN_NODES];
/* Guards g_monVornHbRecord. It must not be held when vornMonUpdateHeartbeatByRecord is called,
   since that function takes it itself and a spinlock is not recursive. */
extern spinlock_t g_monVornHbRecordLock;
extern MON_VORN_OPER_RESULT_S s_monVornOperResult[MON_VORN_NODES];
extern spinlock_t s_monServVornOperLock;
extern VORN_ELECT_INFO_S vornElectInfo;
extern SET_CONF_PARA_HANDLE_S setConfParaHanldTable[2];

/*
 * The stand-in's view for tests and the trigger: every call the patch makes into
 * the object is written to the call log as "name(args);", and the results the
 * calls give come from the settings below.
 */
extern char g_cmCallLog[8192];
void cm_reset(void);
/* Zero is the default for each field that cm_reset does not set itself, so a new field whose
   neutral value is not zero needs a line there. */
struct cm_settings {
	s32 eventResult;          /* addVornMonServEvent */
	s32 delayEventResult;     /* delayAddVornMonServEvent */
	s32 operResult;           /* initVornMonServOper */
	s32 lockResult;           /* lockConfProcess */
	s32 serviceModeResult;    /* getVornServiceMode */
	u64 feature;
	u16 writeMode;
	s32 fruResult;            /* getFruStatusAndDirtyFlags */
	bool upgrading;
	s32 raidResult;
	u32 raidMap;
	u32 lastFailMap;
	u64 failDetail[MON_VORN_NODES];
	s32 sendConfResult;
	bool needCycle;
	s32 startCycleResult;
	/* Both setting and outcome: vornMonJoinClusterByNodemap adds its nodes to it. */
	u32 joinedMap;            /* joined nodes */
	u16 electMaster;
	/* Overwritten with MON_NODE_NONE by setVornNoSlaveId, so it can differ from what a test has
	   set. */
	u16 electSlave;
	s32 sysRole;              /* sysMonitorCheckRole */
	bool serviceModeValid;
	s32 electFilterResult;
	u32 onlineMap;            /* checkVornElectFilter */
	u64 sysMap0;
	u32 readyMap;             /* vornMonGetReadyOrNormalServerNodemap */
	bool nvram;
	u64 nvramFilter;          /* bits kept by filterUnsupportNvramNode */
	bool nvramStartable;
	u16 electRoleMaster, electRoleSlave;
	bool sepDeploy;
	u8 initNode;
	/* Written by setOpBitmap, zeroed by cleanOpBitmap and answered by getOpbitmap. */
	u32 opBitmap;
	/* Signed and wider than a node id, which leaves -1 free to mean no node. */
	s32 sendOperFailNid;      /* sendVornMonOperMsg fails for this node (-1: none) */
	s32 procOperResult;
	s32 upgradeEventResult;
	s32 archInfoResult;
	s32 postAckResult;
	s32 currentMapResult;
	u64 currentMap0;
	bool hbChanged;
	bool needAck;
	u32 schema[MON_VORN_NODES];
	s32 standbyWork;
	s32 standbyJoin;
	bool masterFault;
	/* This and the next two are independent of joinedMap and do not follow a join, so a test has
	   to keep them consistent itself. */
	u32 readyUnjoined;        /* nodes ready and not joined */
	u32 readyOrAbnormalJoined;
	u32 normalJoinedShrink;
	u32 expandNodes;          /* judgeAndSendExpandByHb starts an expansion */
	bool gapPassed;           /* isVornMonConfInValidTimeOfNode */
	u32 standbyNodes;         /* cleared by clearStandbyNodeInMap / InBitMap */
	u16 reelectSlave;         /* vornMonitorReelectSlave: MON_NODE_NONE keeps */
	int allocFailures;        /* the next n allocClsMonMem calls fail */
	/* Blocks from allocClsMonMem not yet freed; back at 0 after an action when every record was
	   released exactly once. */
	int memLive;
};
extern struct cm_settings g_cm;

#ifdef __cplusplus
}
#endif

#endif
