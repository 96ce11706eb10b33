/*
 * klp_cluster_monitor_conf: how the cluster monitor copes with database servers
 * that fail to come up. Configure failures are counted with growing retry
 * gaps; nodes whose configure or synchronise failed with the server's code 6,
 * and joined nodes that restart, enter a recovery record; within a window they
 * are configured again, after it they are isolated (left out of elections,
 * synchronisation and the all-joined check) or shrunk out. Heartbeats carry a
 * schema check, and the master id is answered only for a joined, normal master.
 *
 * Heartbeats are handled only for node ids 0 to 7, the ids the heartbeat table
 * holds; the monitor map names ids up to 31.
 */
#include "kernel_patches/outside/cluster_monitor/cluster_monitor.h"
#include "kernel_patches/outside/kservices/kservices.h"
#include "kernel_patches/env/kp_bind.h"
#include "kernel_patches/env/kp_ratelimit.h"

/* Handlers of the monitor's state machine each take an event record, do one step and queue the
   next event: election leads to synchronisation, that to configure, and the result either joins
   the nodes or records a failure. Heartbeats feed the same queue with configure, shrink and
   master-fault events. The recovery record in g_monConfServInfo links these paths: failures fill
   it, the map filters and the heartbeat handler consult it, and a periodic check moves its status
   on. A handler owns its event record and either frees it or passes it to the next event. */
#define CM_BINDINGS(X)                                                               \
	X(clsMonitorCheckNodeBitmap) X(clsMonitorSetNodeBitmap) X(clsMonitorClearNodeBitmap) \
	X(allocClsMonMem) X(freeClsMonMem) X(addVornMonServEvent) X(addVornEventByNid)     \
	X(addVornEventByBitmap) X(initVornMonServOper) X(lockConfProcess) X(unlockProcess) \
	X(getVornServiceMode) X(getFruStatusAndDirtyFlags) X(isVornUpgrading)             \
	X(getNodeRaidValidFlagMap) X(getLastFailConfMap) X(getLastFailConfDetailByNid)     \
	X(vornMonSendConfServMsg) X(clearStandbyNodeInMap) X(isNeedStartCycleCtrlReq)      \
	X(startCycleReqCtrlOper) X(stopCycleReqCtrlOper) X(checkMasterAndUnjoinedByBitmap) \
	X(checkSlaveByBitmap) X(setVornNoSlaveId) X(recordNodeConfFail) X(recordVornMonFail) \
	X(vornMonJoinClusterByNodemap) X(updateVornMasterID) X(getVornElectMasterId)       \
	X(addUpgradeEventWhenMasterServerJoind) X(clearCurentEventByNodemap)              \
	X(setNeedConfNodeByNid) X(vornMonGetJoinedNodeBitmap) X(setOpBitmap)               \
	X(sysMonitorCheckRole) X(wakeupVornMonServProcReq) X(vornMonReportInvalidNode)     \
	X(checkVornUpgradeState) X(isVornServiceModeValid) X(checkVornElectFilter)         \
	X(vornMonGetReadyOrNormalServerNodemap) X(isSupportNvram) X(filterUnsupportNvramNode) \
	X(checkIsAbleToStartNvram) X(vornMonitorElectRole) X(isSupportSepDeploy)           \
	X(isExistInitNodeByBitmap) X(getMinSchemaByBitmap) X(startSilentTimer)             \
	X(initVornMonOperRetByNid) X(sendVornMonOperMsg) X(vornMonProcOperServRet)         \
	X(getOpbitmap) X(cleanOpBitmap) X(addExtendNodeRaidVaildFlag) X(addVornUpgradeEvent) \
	X(delayProcVornUpgradeEvent) X(getVornElectEpoch) X(getVornElectSlaveId)           \
	X(judgeVornFruStatus) X(vornMonSendSyncMasterToServ) X(delayAddVornMonServEvent)   \
	X(vornMonitorReelectSlave) X(addMonServOperRetSuccEvent) X(addMonServOperRetWaitEvent) \
	X(addMonServOperRetFailEvent) X(notifyWriteThoughEvent) X(addClsMonVornServInfoToArch) \
	X(postMonAckToSrcNode) X(getCurrentMonitorNodeMap) X(vornMonCheckHeartbeatChanged) \
	X(clearVornMonServOperWhenNodeIsDown) X(vornMonUpdateHeartbeatByRecord)            \
	X(isNeedResponseHbAck) X(vornMonitorSendHeartbeatAckMessage) X(getSchemaByNid)     \
	X(checkStandbyWork) X(vornMonCheckStandyJoin) X(isMasterReportFault)               \
	X(vornMonReadyAndUnjoinedByNid) X(vornMonReadyOrAbnormalAndjoinedByNid)            \
	X(vornMonNormalAndJoinedAndShrinkEventByNid) X(judgeAndSendExpandByHb)             \
	X(isVornMonConfInValidTimeOfNode) X(clearStandbyNodeInBitMap)                      \
	X(vornMonInitHeartbeatRecord) X(g_nodeConfFailInfo) X(g_monConfFailInfo)           \
	X(g_monVornHbRecord) X(g_monVornHbRecordLock) X(s_monVornOperResult)               \
	X(s_monServVornOperLock) X(vornElectInfo) X(setConfParaHanldTable)
/* Expands the list above, so a symbol newly reached through KP() needs an entry in CM_BINDINGS. */
KP_BINDINGS(CM_BINDINGS);

#define CM_LOG(level, ...) DBG_Log(CLS_MON_MID, (level), __func__, __LINE__, CLS_MON_LOG_CLASS, __VA_ARGS__)
/* The bitmap check answers 0 for a node that is in the map, so the comparison turns it into a true
   value. */
#define CM_IN(map, nid) (KP(clsMonitorCheckNodeBitmap)((map), (nid)) == 0)
#define CM_FREE(rec) KP(freeClsMonMem)(rec)

#define CONF_FAIL_RESET_GAP 10000
/* Compared with a greater-than, so the limit is reached at the 20th failure. */
#define CONF_FAIL_LIMIT 19
#define RECOVER_RETRY_WINDOW_MS 5000
#define RECOVER_WINDOW_WORKING_MS 5000
#define RECOVER_WINDOW_STARTING_MS 300000
/* The counter must exceed this, so it climbs from 0 to 10 over ten calls and the 11th call runs
   the check. */
#define RECOVER_CHECK_TICKS 9
/* This is 2^32 - 16, so the remainder plus one still fits in 32 bits. */
#define ELECT_EPOCH_MODULUS 4294967280ULL
#define ELECT_ANY 0xFFFFFFFFu
#define OPER_EXPAND 7
#define OPER_EXPAND_OPCODE 3
#define OPER_SYNC_OPCODE 5
#define SILENT_AFTER_ELECT 10
#define SILENT_AFTER_SYNC 100
#define CONF_TIMEOUT_MS 600000
#define EXPAND_TIMEOUT_MS 180000
#define SYNC_TIMEOUT_MS 180000
#define SYNC_RETRY_DELAY 1000
#define HB_TABLE_NODES MON_VORN_NODES

/* The recovery record. */
enum { RECOVER_NONE = 0, RECOVER_ISOLATING = 1, RECOVER_SERVER_BACK = 2, RECOVER_DONE = 3 };
/* Shared by the event handlers, the heartbeat path and the periodic check. The status goes from
   none to isolating when a filter drops nodes, to server back when a node is normal and joined,
   and to done when the record is empty. */
typedef struct MON_CONF_SERV_INFO_S {
	/* One bit per node under recovery. */
	u32 recoverBitmap;
	/* Milliseconds, with 0 meaning that no window is running. One start time serves all recorded
	   nodes. */
	u64 recoverBeginTime;
	u32 recoverStatus;
	spinlock_t lock;
} MON_CONF_SERV_INFO_S;

MON_CONF_SERV_INFO_S g_monConfServInfo = { .lock = __SPIN_LOCK_UNLOCKED(g_monConfServInfo.lock) };
/* Calls of vornMonScheReqCheckFunc since the last recovery check. */
s32 count;

/* Recovery record: one locked access a call. */
#define RECOVER_ACCESSORS(type, field, get, set)                                     \
	type get(void)                                                               \
	{                                                                            \
		type v;                                                              \
		spin_lock(&g_monConfServInfo.lock);                                  \
		v = g_monConfServInfo.field;                                         \
		spin_unlock(&g_monConfServInfo.lock);                                \
		return v;                                                            \
	}                                                                            \
	void set(type v)                                                             \
	{                                                                            \
		spin_lock(&g_monConfServInfo.lock);                                  \
		g_monConfServInfo.field = v;                                         \
		spin_unlock(&g_monConfServInfo.lock);                                \
	}
/* Each line generates one getter and setter pair. A new field needs its own line to be reached
   under the lock. */
RECOVER_ACCESSORS(u32, recoverBitmap, getServRecoverBitmap, setServRecoverBitmap)
RECOVER_ACCESSORS(u64, recoverBeginTime, getServRecoverBeginTime, setServRecoverBeginTime)
RECOVER_ACCESSORS(u32, recoverStatus, getServRecoverStatus, setServRecoverStatus)

/* Configure failure records. */
static void conf_fail_reset(MON_CONF_FAIL_INFO_S *info)
{
	info->lastFailTime = 0;
	info->failCnt = 0;
	/* A reset record starts with this gap, which recordVornMonFailSub leaves as it is for the
	   first 16 failures. */
	info->gapTime = CONF_FAIL_RESET_GAP;
}

/* Works on a node's record as well as on the monitor-wide one, and changes the gap according to
   the number of failures before this one. */
void recordVornMonFailSub(MON_CONF_FAIL_INFO_S *info)
{
	u32 n = info->failCnt;

	/* From a reset record the gap stays 10000, drops to 5000 at the 17th failure, then grows by
	   60000 at each of the 22nd to 25th, reaching 245000. From the 27th it grows by 300000 until
	   it has passed 3599999, so it stops at 3845000. Counts of 20 and 25 fall between the ranges
	   and leave it alone. */
	if (n >= 16 && n <= 19)
		info->gapTime = 5000;
	else if (n >= 21 && n <= 24)
		info->gapTime += 60000;
	else if (n >= 26 && info->gapTime <= 3599999)
		info->gapTime += 300000;
	/* Raised only after the ranges were tested, since they are written for the old count. */
	info->failCnt = n + 1;
	info->lastFailTime = ZULT_GetMilliSecond();
	CM_LOG(DBG_LOG_DBG, "MON_CONF: record fail,fail cnt:%u,last time:%llu.gap time:%llu", info->failCnt,
	       info->lastFailTime, info->gapTime);
}

void resetVornMonConfFailInfoOfNode(u16 nid)
{
	/* The id indexes the failure table, so an id outside it is reported and nothing is written. */
	if (nid >= MON_VORN_NODES) {
		KP(vornMonReportInvalidNode)(nid);
		return;
	}
	conf_fail_reset(&KP(g_nodeConfFailInfo)[nid]);
}

void resetVornMonConfFailInfoAllNode(void)
{
	u16 nid;
	for (nid = 0; nid < MON_VORN_NODES; ++nid)
		conf_fail_reset(&KP(g_nodeConfFailInfo)[nid]);
	CM_LOG(DBG_LOG_ERR, "Clear all node");
}

/* This record is separate from the per-node ones. It counts the failures in which the elected
   master could not be configured. */
void resetVornMonConfFailInfo(void)
{
	conf_fail_reset(&KP(g_monConfFailInfo));
}

/* An id outside the table counts as below the limit. */
bool isVornMonFailConfCntReachLimitOfNode(u16 nid)
{
	if (nid >= MON_VORN_NODES) {
		CM_LOG(DBG_LOG_ERR, "Invalid nodeid:%u.", nid);
		return false;
	}
	return KP(g_nodeConfFailInfo)[nid].failCnt > CONF_FAIL_LIMIT;
}

bool isVornMonFailConfCntReachLimit(void)
{
	return KP(g_monConfFailInfo).failCnt > CONF_FAIL_LIMIT;
}

void clearNodeConfFailInfo(u32 nodeMap)
{
	/* Walks the table's ids, so bits for higher nodes in the map are ignored. */
	u16 nid;
	for (nid = 0; nid < MON_VORN_NODES; ++nid)
		if (CM_IN(nodeMap, nid))
			resetVornMonConfFailInfoOfNode(nid);
}

/* Node state from the heartbeat table and the operation-result table. */
s32 vornMonNormalAndjoinedByNid(u16 nid)
{
	s32 rc = -1;
	if (nid >= HB_TABLE_NODES)
		return -1;
	/* Status and join flag are read under one hold of the lock, so both describe the same
	   heartbeat. */
	spin_lock(&KP(g_monVornHbRecordLock));
	if (KP(g_monVornHbRecord)[nid].status == MON_VORN_NORMAL && KP(g_monVornHbRecord)[nid].joined)
		rc = 0;
	spin_unlock(&KP(g_monVornHbRecordLock));
	return rc;
}

/* Takes the operation lock itself, so it must not be called while that lock is held, as it is
   during the scan in notifyVornMonProcOperRet. An id outside the table reads as no result. */
u32 getMonVornOperRetByNid(u16 nid)
{
	u32 v;
	if (nid >= MON_VORN_NODES)
		return MON_OP_NONE;
	spin_lock(&KP(s_monServVornOperLock));
	v = KP(s_monVornOperResult)[nid].opResult;
	spin_unlock(&KP(s_monServVornOperLock));
	return v;
}

/* Recovery. */
void monConfServFailInfoRecord(u16 nid)
{
	u32 bitmap = getServRecoverBitmap();
	KP(clsMonitorSetNodeBitmap)(&bitmap, nid);
	setServRecoverBitmap(bitmap);
	/* Only the first failure starts the window. A node recorded later joins the running one
	   instead of extending it. */
	if (getServRecoverBeginTime() == 0)
		setServRecoverBeginTime(ZULT_GetMilliSecond());
}

void monMasterFailInfoRecord(u32 nodeMap)
{
	u16 nid;
	for (nid = 0; nid < MON_VORN_NODES; ++nid) {
		/* Of the nodes in the failed map only those whose server itself reported the failure are
		   recorded. Time-outs and other failures do not put a node under recovery. */
		if (!CM_IN(nodeMap, nid) || getMonVornOperRetByNid(nid) != MON_OP_SERVER_FAIL)
			continue;
		CM_LOG(DBG_LOG_INFO, "MON_CONF:master abnormal, node id(%u), online bitmap(%u).", nid, nodeMap);
		monConfServFailInfoRecord(nid);
	}
}

void execVornShrinkNode(u16 nid)
{
	/* Two maps with opposite meaning: the shrink event carries the nodes that stay, the operation
	   map the node that leaves. With nodes 0 to 2 joined and node 2 leaving, they are 3 and 4. */
	u32 shrink = 0, op = 0;
	KP(vornMonGetJoinedNodeBitmap)(&shrink);
	KP(clsMonitorClearNodeBitmap)(&shrink, nid);
	KP(addVornEventByBitmap)(MON_EV_SHRINK, shrink);
	CM_LOG(DBG_LOG_INFO, "MON_SHRINK:receive hb,send shrink event, shrink bitmap(%u), node(%u).", shrink, nid);
	KP(clsMonitorSetNodeBitmap)(&op, nid);
	KP(setOpBitmap)(op);
}

void retryMonConfServerEvent(u16 nid)
{
	u64 begin = getServRecoverBeginTime();
	/* The comparison is strict: a window begun at 1000 still configures at 6000 and shrinks at
	   6001. A begin time of 0 means no window, so the node is configured. */
	if (begin != 0 && ZULT_GetMilliSecond() - begin > RECOVER_RETRY_WINDOW_MS) {
		execVornShrinkNode(nid);
		/* A node that was shrunk out starts with a clean failure count if it comes back. */
		resetVornMonConfFailInfoOfNode(nid);
		return;
	}
	KP(addVornEventByNid)(MON_EV_CONF, nid);
}

bool isVornStartWorkFinish(void)
{
	u64 map[8];
	/* A node without this role does not look at the manager map and answers that start-up is over,
	   which selects the short window. */
	if (!KP(sysMonitorCheckRole)(1)) {
		CM_LOG(DBG_LOG_DBG, "Local nid is not sysctrl master, start work finish.");
		return true;
	}
	if (getNormalManagerNodeMap(map) != 0) {
		CM_LOG(DBG_LOG_ERR, "Get online normal manager node map failed.");
		return false;
	}
	/* An empty map, like a failed query, counts as still starting, so callers wait the long window
	   before isolating a node. */
	if ((u32)map[0] == 0) {
		CM_LOG(DBG_LOG_ERR, "Current online normal manager node map (%u).", (u32)map[0]);
		return false;
	}
	return true;
}

/* The recovery began, a node 0 to 7 is under it, and the window (shorter once
 * the cluster works) has passed. */
static bool recover_window_passed(u32 bitmap)
{
	u64 begin = getServRecoverBeginTime();
	u64 window;
	u16 nid;
	bool any = false;

	/* Without this test the whole clock value would be taken as elapsed time and the window would
	   seem long past. */
	if (begin == 0)
		return false;
	for (nid = 0; nid < MON_VORN_NODES; ++nid)
		any = any || CM_IN(bitmap, nid);
	if (!any)
		return false;
	/* Five seconds once the cluster works, five minutes while it is starting, when servers may
	   need longer to come up. */
	window = isVornStartWorkFinish() ? RECOVER_WINDOW_WORKING_MS : RECOVER_WINDOW_STARTING_MS;
	return ZULT_GetMilliSecond() - begin > window;
}

/* Takes every recorded node out of the map once the window has passed. With map 6 and record 2 the
   result is 4, and the status turns to isolating. */
void filterUnjoinNodeBitmap(u32 *nodeMap)
{
	u32 bitmap = getServRecoverBitmap();
	/* If the candidates are exactly the recorded nodes, removing them would leave nobody to elect
	   or synchronise, so the map stays whole. */
	if (*nodeMap == bitmap) {
		CM_LOG(DBG_LOG_INFO, "MON_CONF:all node server conf fail, nodeBitmap(%u).", bitmap);
		return;
	}
	if (recover_window_passed(bitmap)) {
		*nodeMap &= ~bitmap;
		/* Turns on the periodic check, and makes procVornHeartbeat ignore the recorded nodes. */
		setServRecoverStatus(RECOVER_ISOLATING);
	}
}

/* Used for the all-joined check. Unlike filterUnjoinNodeBitmap it leaves the recovery status
   alone, and it takes out the lowest recorded node only. */
void filterIsolateNodeBitmap(u32 *nodeMap)
{
	u32 bitmap = getServRecoverBitmap();
	u16 nid;

	if (*nodeMap == bitmap) {
		CM_LOG(DBG_LOG_INFO, "MON_FILTER:all node server conf fail, nodeBitmap(%u).", bitmap);
		return;
	}
	if (!recover_window_passed(bitmap))
		return;
	for (nid = 0; nid < MON_VORN_NODES; ++nid) {
		if (CM_IN(bitmap, nid)) {
			KP(clsMonitorClearNodeBitmap)(nodeMap, nid);
			CM_LOG(DBG_LOG_INFO, "MON_FILTER: filterIsolateNodeBitmap, nodeBitmap(%u).", *nodeMap);
			return;
		}
	}
}

bool isNeedRecoverNode(void)
{
	u32 status;
	if (!KP(sysMonitorCheckRole)(1)) {
		CM_LOG(DBG_LOG_DBG, "Local nid is not sysctrl master, no need recover server.");
		return false;
	}
	status = getServRecoverStatus();
	/* Only these two states have something to follow up. None and done both leave the periodic
	   check idle. */
	return status == RECOVER_ISOLATING || status == RECOVER_SERVER_BACK;
}

void vornMonConfServCheckFunc(void)
{
	u32 bitmap;
	bool recovering = false, back = false;
	u16 nid;

	if (!isNeedRecoverNode()) {
		/* A finished recovery falls back to none here on the next check, as does the status on a
		   node that is not the master. */
		setServRecoverStatus(RECOVER_NONE);
		return;
	}
	bitmap = getServRecoverBitmap();
	for (nid = 0; nid < MON_VORN_NODES; ++nid) {
		recovering = recovering || CM_IN(bitmap, nid);
		back = back || vornMonNormalAndjoinedByNid(nid) == 0;
	}
	if (!recovering) {
		/* The record has emptied, so the window is closed and a later failure starts a new one. */
		setServRecoverBeginTime(0);
		setServRecoverStatus(RECOVER_DONE);
	} else if (back) {
		/* From here heartbeats of recorded nodes are handled again, because
		   isVornServerAbnormalNodeReconf holds them off only while isolating. */
		setServRecoverStatus(RECOVER_SERVER_BACK);
	}
}

void vornMonScheReqCheckFunc(void)
{
	/* The wake-up happens on each call. Only the recovery check is thinned out by the counter. */
	KP(wakeupVornMonServProcReq)();
	if (count > RECOVER_CHECK_TICKS) {
		count = 0;
		vornMonConfServCheckFunc();
	} else {
		count++;
	}
}

/* A node that is normal and joined again leaves the recovery record. */
static void recover_release_node(u32 *bitmap, u16 nid)
{
	/* Changes the caller's copy too, so that a loop releasing several nodes does not write an old
	   bit back. */
	KP(clsMonitorClearNodeBitmap)(bitmap, nid);
	setServRecoverBitmap(*bitmap);
	/* Stops the window for nodes still recorded as well. The next recorded failure starts it
	   again. */
	setServRecoverBeginTime(0);
}

void clearConfSuccNodeId(VORN_MON_EVENT_S *rec)
{
	u32 bitmap = getServRecoverBitmap();
	u16 nid;

	for (nid = 0; nid < MON_VORN_NODES; ++nid) {
		if (!CM_IN(bitmap, nid))
			continue;
		if (vornMonNormalAndjoinedByNid(nid) == 0) {
			recover_release_node(&bitmap, nid);
			CM_LOG(DBG_LOG_INFO, "MON_CONF: fault nodeBitmap(%u), need recover nodeMap(%u).", bitmap, rec->nodeMap);
		}
		/* A recorded node that was not part of this configure is marked to be configured in its
		   own turn. */
		if (!CM_IN(rec->nodeMap, nid))
			KP(setNeedConfNodeByNid)(nid);
	}
}

void clearExpandSuccNodeId(void)
{
	u32 bitmap = getServRecoverBitmap();
	u16 nid;

	CM_LOG(DBG_LOG_INFO, "MON_EXPAND_SUC: nodeBitmap(%u).", bitmap);
	for (nid = 0; nid < MON_VORN_NODES; ++nid)
		if (CM_IN(bitmap, nid) && vornMonNormalAndjoinedByNid(nid) == 0)
			recover_release_node(&bitmap, nid);
}

/* Configure. */
static s32 conf_fail_before_send(VORN_MON_EVENT_S *rec)
{
	/* The elected master cannot be configured: the monitor elects again. */
	if (KP(checkMasterAndUnjoinedByBitmap)(rec->nodeMap) == 0)
		KP(addVornMonServEvent)(MON_EV_MASTER_CONF_FAIL, NULL);
	/* The record is gone after this, so callers may only log, unlock or return. */
	CM_FREE(rec);
	return -1;
}

/* The handlers of the last configure errors may change the feature: each entry
 * at most once, for the first failed node whose error it handles. */
static void conf_adjust_feature(VORN_MON_EVENT_S *rec, u64 *feature)
{
	u32 fail_map = 0;
	int e;

	KP(getLastFailConfMap)(&fail_map);
	/* With no earlier failure the feature stays as the service mode gave it. */
	if (fail_map == 0)
		return;
	for (e = 0; e < 2; ++e) {
		const SET_CONF_PARA_HANDLE_S *entry = &KP(setConfParaHanldTable)[e];
		u16 nid;
		for (nid = 0; nid < MON_VORN_NODES; ++nid) {
			u64 detail;
			s32 ret = 0;
			if (!CM_IN(fail_map, nid))
				continue;
			detail = KP(getLastFailConfDetailByNid)(nid);
			CM_LOG(DBG_LOG_INFO, "MON_CONF: before set process errMap:%llu, feature%llu.node:%u", detail, *feature, nid);
			if (detail == 0 || (detail & entry->errMask) != 0)
				continue;
			if (entry->handler != NULL)
				ret = entry->handler(rec->nodeMap, rec->masterNid, feature);
			/* The handler's return value is only logged, so a failing handler does not stop the
			   configure. */
			CM_LOG(DBG_LOG_INFO, "MON_CONF: after set process errMap:%llu, feature%llu.ret:%d", detail, *feature, ret);
			break;
		}
	}
}

/* Collects the parameters, takes the configure lock, opens the operation record and sends. A
   return of 0 means the message went out; whether the nodes were configured is told later to
   procVornConfSuccRsp or procVornConfFailRsp. */
s32 vornMonConfServ(CLS_MON_STATE_MACHINE_S *sm, VORN_MON_EVENT_S *rec)
{
	VORN_DIRTY_FLAG_VALID_S dirty;
	u64 feature = 0;
	u16 write_mode = 0;
	u8 standby = 0;
	u32 raid = 0;
	bool upgrading;

	if (rec == NULL) {
		CM_LOG(DBG_LOG_ERR, "MON_CONF: Msg is NULL,not normal,state(%u).", sm->curState);
		return -1;
	}
	KP(clearStandbyNodeInMap)(rec);
	if (KP(isNeedStartCycleCtrlReq)(rec) && KP(startCycleReqCtrlOper)(rec) != 0) {
		CM_FREE(rec);
		return -1;
	}
	if (KP(getVornServiceMode)(&feature, &write_mode, &standby) != 0) {
		conf_fail_before_send(rec);
		CM_LOG(DBG_LOG_INFO, "MON_CONF: get vorn service mode failed.");
		return -1;
	}
	memset(&dirty, 0, sizeof(dirty));
	upgrading = KP(isVornUpgrading)();
	/* The raid flags are fetched only during an upgrade. Otherwise the message carries 0 for them. */
	if (KP(getFruStatusAndDirtyFlags)(&write_mode, &dirty) != 0 ||
	    (upgrading && KP(getNodeRaidValidFlagMap)(&raid) != 0))
		return conf_fail_before_send(rec);

	conf_adjust_feature(rec, &feature);
	CM_LOG(DBG_LOG_INFO, "MON_CONF: Cluster monitor conf, nodemap=%u, mNid=%u,feature=%u,standbyflag=%d,wrtThough=%u, raidFlg=%u, upgradeStatus=%d.",
	       rec->nodeMap, rec->masterNid, (u32)feature, standby, write_mode, raid, upgrading);

	/* Taken after the queries, so the failure returns above have nothing to unlock. */
	if (KP(lockConfProcess)(rec) != 0) {
		CM_FREE(rec);
		CM_LOG(DBG_LOG_INFO, "MON_CONF: lock process failed.");
		return -1;
	}
	/* The operation record is opened before sending, so it is ready when an answer comes. It times
	   out after ten minutes. */
	if (KP(initVornMonServOper)(MON_EV_CONF, CONF_TIMEOUT_MS) != 0) {
		CM_LOG(DBG_LOG_WARN, "MON_CONF: VORN monitor init server operation failed.");
	} else if (KP(vornMonSendConfServMsg)(rec->masterNid, rec->nodeMap, rec->slaveNid, write_mode, &dirty, feature, raid,
					      upgrading) != 0) {
		CM_LOG(DBG_LOG_WARN, "MON_CONF: VORN monitor send conf msg failed.");
	} else {
		/* The configure process lock stays taken until the result. */
		CM_FREE(rec);
		return 0;
	}
	conf_fail_before_send(rec);
	/* No result will arrive for a message that was not sent, so the lock is released here. */
	KP(unlockProcess)(0);
	return -1;
}

s32 procVornConfFailRsp(CLS_MON_STATE_MACHINE_S *sm, VORN_MON_EVENT_S *rec)
{
	if (rec == NULL) {
		CM_LOG(DBG_LOG_ERR, "MON_CONF: Msg is NULL,not normal,state(%u).", sm->curState);
		return -1;
	}
	CM_LOG(DBG_LOG_INFO, "MON_CONF_FAIL:conf bitmap(%u) fail, state(%u).", rec->nodeMap, sm->curState);
	/* If the elected master is among the failed nodes, the monitor-wide count rises and a new
	   election is asked for. Otherwise only the nodes' own counts rise and the current master
	   stays. */
	if (KP(checkMasterAndUnjoinedByBitmap)(rec->nodeMap) == 0) {
		monMasterFailInfoRecord(rec->nodeMap);
		KP(addVornMonServEvent)(MON_EV_MASTER_CONF_FAIL, NULL);
		recordVornMonFailSub(&KP(g_monConfFailInfo));
	} else {
		KP(stopCycleReqCtrlOper)();
		KP(recordNodeConfFail)(rec->nodeMap);
	}
	/* Checked in both cases: a slave that failed to configure must not keep its role. */
	if (KP(checkSlaveByBitmap)(rec->nodeMap) == 0)
		KP(setVornNoSlaveId)();
	CM_FREE(rec);
	/* Releases the lock that vornMonConfServ left taken when it sent the message. */
	KP(unlockProcess)(0);
	return 0;
}

s32 procVornConfSuccRsp(CLS_MON_STATE_MACHINE_S *sm, VORN_MON_EVENT_S *rec)
{
	if (rec == NULL) {
		CM_LOG(DBG_LOG_ERR, "MON_CONF: Msg is NULL,not normal,state(%u).", sm->curState);
		return -1;
	}
	CM_LOG(DBG_LOG_INFO, "MON_CONF_SUC:conf bitmap(%u) success, state(%u).", rec->nodeMap, sm->curState);
	if (KP(checkMasterAndUnjoinedByBitmap)(rec->nodeMap) == 0) {
		/* The join comes before clearConfSuccNodeId, which releases only nodes that are already
		   joined. */
		KP(vornMonJoinClusterByNodemap)(rec->nodeMap);
		KP(updateVornMasterID)(KP(getVornElectMasterId)());
		conf_fail_reset(&KP(g_monConfFailInfo));
		KP(addUpgradeEventWhenMasterServerJoind)();
	}
	KP(clearCurentEventByNodemap)(rec->nodeMap);
	clearNodeConfFailInfo(rec->nodeMap);
	/* Still needs the record's node map, so it has to run before the record is freed. */
	clearConfSuccNodeId(rec);
	CM_FREE(rec);
	KP(unlockProcess)(0);
	return 0;
}

/* Election. */
static struct kp_bucket s_elect_bucket;

/* Narrows the candidates step by step: ready or normal, online, not isolated and, where supported,
   fit for NVRAM. It then publishes the choice in vornElectInfo and queues it for synchronisation. */
s32 procElectVORNServer(CLS_MON_STATE_MACHINE_S *sm)
{
	VORN_MON_EVENT_S *rec = NULL;
	CLS_NODE_BITMAP_S sys;
	u32 online = 0;
	u64 now;

	KP(checkVornUpgradeState)();
	if (!KP(isVornServiceModeValid)()) {
		CM_LOG(DBG_LOG_DBG, "VORN_UPGRADE: service mode is not ready.");
		goto fail;
	}
	rec = KP(allocClsMonMem)(sizeof(*rec));
	if (rec == NULL) {
		CM_LOG(DBG_LOG_ERR, "Malloc bitmap mem failed,curState(%u).", sm->curState);
		goto fail;
	}
	memset(rec, 0, sizeof(*rec));
	/* Zeroing alone would name node 0, a valid id, as master and slave. */
	rec->masterNid = MON_NODE_NONE;
	rec->slaveNid = MON_NODE_NONE;
	memset(&sys, 0, sizeof(sys));
	if (KP(checkVornElectFilter)(&sys, &online) != 0) {
		CM_LOG(DBG_LOG_ERR, "wait heartbeat again.");
		goto fail;
	}
	KP(vornMonGetReadyOrNormalServerNodemap)(rec);
	/* Candidates 14 with online nodes 7 leave 6, that is nodes 1 and 2. */
	rec->nodeMap &= online;
	filterUnjoinNodeBitmap(&rec->nodeMap);
	if (rec->nodeMap == 0) {
		/* Only the log line is rate limited. The failure path below is taken each time. */
		if (kp_bucket_take(&s_elect_bucket, 5000, 5000))
			CM_LOG(DBG_LOG_ERR, "After silent(curstate(%u),type(%u),remain have vorn master or bitmap(%u), sys(%u),silent is invalid.",
			       sm->curState, sm->curEvent, 0u, online);
		goto fail;
	}
	if (KP(isSupportNvram)()) {
		KP(filterUnsupportNvramNode)(&sys);
		rec->nodeMap &= (u32)sys.bits[0];
		if (!KP(checkIsAbleToStartNvram)(rec->nodeMap)) {
			/* This exit frees the record and returns directly, so the silent timer is not started. */
			CM_FREE(rec);
			reportErrorInfo(2, 1, NULL, 0);
			return -1;
		}
	}

	now = ZULT_GetMilliSecond();
	KP(vornMonitorElectRole)(rec, ELECT_ANY);
	KP(vornElectInfo).masterNid = rec->masterNid;
	KP(vornElectInfo).slaveNid = rec->slaveNid;
	/* Yields 1 to 4294967280 and never 0. That matters because judgeAndSendShrinkByHb takes epoch
	   0 from a joined node as a sign of a restart. */
	KP(vornElectInfo).epoch = (u32)(now % ELECT_EPOCH_MODULUS) + 1;
	KP(vornElectInfo).initFlag = KP(isSupportSepDeploy)() ? KP(isExistInitNodeByBitmap)(rec->nodeMap) : 1;
	if (rec->masterNid == MON_NODE_NONE)
		CM_LOG(DBG_LOG_INFO, "MON_ELECT:select vorn master id is (%u), epoch(%u), slave(%u), bitmap(%u), sysOnlineBitmap(%u).",
		       rec->masterNid, KP(vornElectInfo).epoch, rec->slaveNid, rec->nodeMap, online);
	else
		CM_LOG(DBG_LOG_INFO, "MON_ELECT:select vorn master id is (%u), epoch(%u), iniFlag(%d), min schema(%u), slave(%u), bitmap(%u), sysOnlineBitmap(%u).",
		       rec->masterNid, KP(vornElectInfo).epoch, KP(vornElectInfo).initFlag,
		       KP(getMinSchemaByBitmap)(rec->nodeMap), rec->slaveNid, rec->nodeMap, online);

	/* The election used the candidates, but the event carries all online nodes, so the result is
	   synchronised to more than those that could be elected. The assignment must follow the log
	   lines, which still print the candidates. */
	rec->nodeMap = online;
	if (KP(addVornMonServEvent)(MON_EV_ELECT_SUCC, rec) != 0) {
		CM_LOG(DBG_LOG_ERR, "Add elect succ event failed,state(%u).", sm->curState);
		goto fail;
	}
	return 0;
/* The record is null when the failure came before the allocation. Once the event was added the
   record belongs to the queue, so success returns above this label. */
fail:
	if (rec != NULL)
		CM_FREE(rec);
	KP(startSilentTimer)(SILENT_AFTER_ELECT);
	return -1;
}

/* Expansion. */
s32 vornMonSendExpandServMsg(u32 nodeMap, u16 masterNid, u16 slaveNid)
{
	u16 nid;

	if (!CM_IN(nodeMap, masterNid)) {
		CM_LOG(DBG_LOG_ERR, "MasterNid: %d is not in the nodemap: %d .", masterNid, nodeMap);
		return -1;
	}
	/* All old results are cleared before the first message goes out. Clearing inside the send loop
	   could wipe the answer of a fast node. */
	for (nid = 0; nid < MON_VORN_NODES; ++nid)
		if (CM_IN(nodeMap, nid))
			KP(initVornMonOperRetByNid)(nid);
	for (nid = 0; nid < MON_VORN_NODES; ++nid) {
		if (!CM_IN(nodeMap, nid))
			continue;
		if (KP(sendVornMonOperMsg)(nid, masterNid, nodeMap, slaveNid, ELECT_ANY, OPER_EXPAND_OPCODE, 0, 0, 0, 0) == 0)
			CM_LOG(DBG_LOG_INFO, "VORN monitor send expand server message to node %d success, nodemap: %d, masterNid: %d.",
			       nid, nodeMap, masterNid);
		else
			CM_LOG(DBG_LOG_ERR, "VORN monitor send expand server message to node %d failed, nodemap: %d, masterNid: %d.",
			       nid, nodeMap, masterNid);
	}
	/* A failed send is logged and the loop goes on, so 0 does not mean that every node was
	   reached. */
	return 0;
}

s32 vornMonExpandServ(CLS_MON_STATE_MACHINE_S *sm, VORN_MON_EVENT_S *rec)
{
	s32 rc = 0;

	if (rec == NULL) {
		CM_LOG(DBG_LOG_ERR, "Msg is NULL,not normal,state(%u).", sm->curState);
		return -1;
	}
	KP(clearStandbyNodeInMap)(rec);
	CM_LOG(DBG_LOG_INFO, "Cluster monitor expand, nodemap = %u, master nid = %u, slave nid = %u.", rec->nodeMap,
	       rec->masterNid, rec->slaveNid);
	/* Opened before sending, with three minutes for the nodes to answer. */
	if (KP(initVornMonServOper)(MON_EV_EXPAND, EXPAND_TIMEOUT_MS) != 0) {
		CM_LOG(DBG_LOG_WARN, "VORN monitor send expand msg failed, init oper record failed.");
		rc = -1;
	} else if (vornMonSendExpandServMsg(rec->nodeMap, rec->masterNid, rec->slaveNid) != 0) {
		CM_LOG(DBG_LOG_WARN, "VORN monitor send conf msg failed.");
		rc = -1;
	}
	CM_FREE(rec);
	return rc;
}

s32 checkCanVornExpand(CLS_MON_STATE_MACHINE_S *sm, VORN_MON_EVENT_S *rec)
{
	/* On success the queued event owns the record, so it is freed only when the add fails. The
	   return value is -1 either way and does not tell whether the event was queued. */
	if (KP(addVornMonServEvent)(MON_EV_EXPAND, rec) != 0) {
		CM_LOG(DBG_LOG_ERR, "Add epxand event failed,state(%u).", sm->curState);
		CM_FREE(rec);
	}
	return -1;
}

s32 procVornMonExpandResult(void *msg, u32 arg)
{
	if (msg == NULL) {
		CM_LOG(DBG_LOG_WARN, "Param msg is NULL.");
		return -1;
	}
	if (KP(vornMonProcOperServRet)(OPER_EXPAND, msg, arg) != 0) {
		CM_LOG(DBG_LOG_WARN, "VORN monitor proc vorn mon expand result failed.");
		return -1;
	}
	return 0;
}

s32 procVornExpandSucRsp(CLS_MON_STATE_MACHINE_S *sm, VORN_MON_EVENT_S *rec)
{
	/* The expanded nodes come from the operation map, not from the event record, and the map is
	   read before cleanOpBitmap empties it. */
	u32 op_map = KP(getOpbitmap)();
	u16 master;

	KP(vornMonJoinClusterByNodemap)(op_map);
	CM_LOG(DBG_LOG_INFO, "MON_EXPAND_SUC:expand bitmap(%u) success, state(%u).", op_map, sm->curState);
	/* Runs after the join above, since only joined nodes can leave the recovery record. */
	clearExpandSuccNodeId();
	KP(addExtendNodeRaidVaildFlag)(op_map);
	master = KP(getVornElectMasterId)();
	/* If the master was among the expanded nodes, an upgrade event follows and the cycle control
	   is left running. In the other case it is stopped at the end. */
	if (CM_IN(op_map, master)) {
		if (KP(addVornUpgradeEvent)() != 0)
			KP(delayProcVornUpgradeEvent)(0, 0);
		CM_LOG(DBG_LOG_INFO, "VORN_UPGRADE:masterNid:%u is in the nodemap:%u, standby expand success.", master, op_map);
		KP(cleanOpBitmap)();
		CM_FREE(rec);
		return 0;
	}
	KP(cleanOpBitmap)();
	CM_FREE(rec);
	KP(stopCycleReqCtrlOper)();
	return 0;
}

/* Synchronisation. */
s32 procSyncInfoToVORNSrv(CLS_MON_STATE_MACHINE_S *sm, VORN_MON_EVENT_S *rec)
{
	u32 epoch = KP(getVornElectEpoch)();
	u64 feature = 0;
	u16 write_mode = 0;
	u8 standby = 0;

	if (rec == NULL) {
		CM_LOG(DBG_LOG_ERR, "pMsg is NULL,not normal,state(%u).", sm->curState);
		return -1;
	}
	if (KP(getVornServiceMode)(&feature, &write_mode, &standby) != 0) {
		CM_FREE(rec);
		CM_LOG(DBG_LOG_INFO, "MON_SYNC: get vorn service mode failed.");
		return -1;
	}
	/* Isolated nodes are taken out here too, because the event carries the full online map. */
	filterUnjoinNodeBitmap(&rec->nodeMap);
	CM_LOG(DBG_LOG_WARN, "MON_SYNC:VORN monitor sync epoch(%u) master(%u) node(%u) to VORN.", epoch, rec->masterNid,
	       rec->nodeMap);
	/* The delayed event takes the record over. It is freed here only when the event could not be
	   added. */
	if (KP(initVornMonServOper)(MON_OP_SYNC, SYNC_TIMEOUT_MS) != 0) {
		CM_LOG(DBG_LOG_WARN, "Monitor init server operation failed.");
		/* The election result is synchronised again later. */
		if (KP(delayAddVornMonServEvent)(MON_EV_ELECT_SUCC, rec, SYNC_RETRY_DELAY) == -1)
			CM_FREE(rec);
		return -1;
	}
	/* With NVRAM the write mode comes from this judgement and replaces the one from the service
	   mode. */
	if (KP(isSupportNvram)())
		write_mode = KP(judgeVornFruStatus)();
	KP(vornMonSendSyncMasterToServ)(rec->masterNid, rec->nodeMap, rec->slaveNid, write_mode, OPER_SYNC_OPCODE, feature);
	CM_FREE(rec);
	return 0;
}

s32 procSyncInfoSucc(CLS_MON_STATE_MACHINE_S *sm, VORN_MON_EVENT_S *rec)
{
	VORN_MON_EVENT_S *conf;

	if (rec == NULL) {
		CM_LOG(DBG_LOG_ERR, "Pmsg is NULL,not normal,state(%u).", sm->curState);
		return -1;
	}
	CM_LOG(DBG_LOG_INFO, "MON_SYNC_OK:cluster monitor sync succ, nodemap = %u, state(%u), nodeBitmap={%u}.", rec->nodeMap,
	       sm->curState, getServRecoverBitmap());
	/* Filtered again, as the recovery window may have passed between sending the synchronisation
	   and its success. */
	filterUnjoinNodeBitmap(&rec->nodeMap);
	/* Without a master to configure among the remaining nodes, going on is pointless, so a master
	   fault is raised instead of a configure event. */
	if (KP(checkMasterAndUnjoinedByBitmap)(rec->nodeMap) != 0) {
		CM_LOG(DBG_LOG_WARN, "MON_SYNC:vorn master is fault, bitmap(%u).", rec->nodeMap);
		KP(addVornMonServEvent)(MON_EV_MASTER_FAULT, NULL);
		CM_FREE(rec);
		return 0;
	}
	/* The configure event gets a record of its own, so the received one can be freed on each path. */
	conf = KP(allocClsMonMem)(sizeof(*conf));
	if (conf == NULL) {
		CM_LOG(DBG_LOG_ERR, "Malloc bitmap mem failed,state(%u).", sm->curState);
		CM_FREE(rec);
		return -1;
	}
	memset(conf, 0, sizeof(*conf));
	conf->masterNid = KP(getVornElectMasterId)();
	conf->slaveNid = KP(getVornElectSlaveId)();
	conf->nodeMap = rec->nodeMap;
	KP(vornMonitorReelectSlave)(conf);
	CM_LOG(DBG_LOG_INFO, "MON_CONF:after sync succ,send conf event, state(%u), bitmap(%u), masterid(%u).", sm->curState,
	       conf->nodeMap, conf->masterNid);
	if (KP(addVornMonServEvent)(MON_EV_CONF, conf) != 0) {
		CM_LOG(DBG_LOG_ERR, "after sync succ,add conf event failed, state(%u).", sm->curState);
		CM_FREE(conf);
	}
	CM_FREE(rec);
	return 0;
}

s32 procSyncInfoFail(CLS_MON_STATE_MACHINE_S *sm, VORN_MON_EVENT_S *rec)
{
	CM_LOG(DBG_LOG_ERR, "MON_SYNC_FAIL:cluster monitor sync failed, state(%u).", sm->curState);
	/* Started even when no record came with the failure. The value is ten times the one used after
	   a failed election. */
	KP(startSilentTimer)(SILENT_AFTER_SYNC);
	if (rec != NULL) {
		CM_LOG(DBG_LOG_ERR, "MON_SYNC_FAIL:cluster monitor sync failed, isolate node(%u).", rec->nodeMap);
		/* Records the nodes whose server refused, so that later elections can leave them out once
		   the window has passed. */
		monMasterFailInfoRecord(rec->nodeMap);
		KP(recordVornMonFail)();
		CM_FREE(rec);
	}
	return 0;
}

/* Operation results. */
void notifyVornMonProcOperRet(u32 operation, void *context)
{
	bool write_mode = operation == MON_OP_WRITE_MODE_A || operation == MON_OP_WRITE_MODE_B;
	bool failed = false, waiting = false;
	/* Allocated before the spinlock is taken. The map is handed to the event function chosen below
	   and is not freed here. */
	u32 *map = KP(allocClsMonMem)(sizeof(*map));
	u16 nid;

	if (map == NULL) {
		CM_LOG(DBG_LOG_WARN, "Notify vorn mon proc oper ret failed, malloc mem failed.");
		return;
	}
	*map = 0;
	/* Held over the whole scan, so the results are one consistent picture. */
	spin_lock(&KP(s_monServVornOperLock));
	for (nid = 0; nid < MON_VORN_NODES; ++nid) {
		const MON_VORN_OPER_RESULT_S *slot = &KP(s_monVornOperResult)[nid];
		if (!slot->inUse)
			continue;
		switch (slot->opResult) {
		case MON_OP_SUCCESS:
			KP(clsMonitorSetNodeBitmap)(map, nid);
			break;
		/* A slot in use with no result yet counts as a failure, just like a time-out. */
		case MON_OP_NONE:
		case MON_OP_FAIL:
		case MON_OP_TIMEOUT:
		case MON_OP_SERVER_FAIL:
			KP(clsMonitorSetNodeBitmap)(map, nid);
			failed = true;
			CM_LOG(DBG_LOG_WARN, "VORN monitor check nid=%u oper(event=%u) result is failed.", nid, operation);
			break;
		case MON_OP_WAIT:
			KP(clsMonitorSetNodeBitmap)(map, nid);
			waiting = true;
			CM_LOG(DBG_LOG_WARN, "VORN monitor check nid=%u oper(event=%u) result is wait.", nid, operation);
			break;
		default:
			break;
		}
	}
	spin_unlock(&KP(s_monServVornOperLock));

	/* One failure outweighs any wait, and a wait outweighs success. With node 0 successful, node 1
	   waiting and node 2 failed, the failure event is sent with map 7, so the map also holds nodes
	   that did not fail. With no slot in use the success branch runs with an empty map. */
	if (failed) {
		CM_LOG(DBG_LOG_ERR, "VORN monitor check oper(event=%u, nodemap=%u) result, some node may failed.", operation, *map);
		if (write_mode)
			KP(notifyWriteThoughEvent)(operation, context, map, 0);
		else
			KP(addMonServOperRetFailEvent)(operation, map);
	} else if (waiting) {
		CM_LOG(DBG_LOG_INFO, "VORN monitor check oper(event=%u, nodemap=%u) result, some server need wait", operation, *map);
		KP(addMonServOperRetWaitEvent)(operation, map);
	} else {
		CM_LOG(DBG_LOG_INFO, "VORN monitor check oper(event=%u, nodemap=%u) result, all server success.", operation, *map);
		if (write_mode)
			KP(notifyWriteThoughEvent)(operation, context, map, 1);
		else
			KP(addMonServOperRetSuccEvent)(operation, map);
	}
}

/* Master-id query. */
bool checkMasterIsJoinedAndNormal(void)
{
	u16 master = KP(getVornElectMasterId)();
	return master < MON_VORN_NODES && vornMonNormalAndjoinedByNid(master) == 0;
}

s32 procGetVORNServerMasterId(CLS_MON_STATE_MACHINE_S *sm, void *query)
{
	void *archive = newArchiveObj(1, 38);
	u16 master;

	if (archive == NULL) {
		CM_LOG(DBG_LOG_WARN, "Cluster monitor create archive failed.");
		freeRemoteProcessMsg(query);
		return -1;
	}
	master = KP(getVornElectMasterId)();
	/* In states 4 and 7 the elected id is given out unchecked. In other states a master that is
	   not joined and normal is answered as no node. */
	if (sm->curState != 4 && sm->curState != 7 && !checkMasterIsJoinedAndNormal())
		master = MON_NODE_NONE;
	if (KP(addClsMonVornServInfoToArch)(archive, master) != 0) {
		CM_LOG(DBG_LOG_ERR, "Add vorn server masterNid to arch failed");
		freeArchiveObj(archive);
		freeRemoteProcessMsg(query);
		return -1;
	}
	/* From this call on the query is not freed here, whatever the outcome, while the archive is
	   freed in both cases. */
	if (KP(postMonAckToSrcNode)(query, archive) != 0) {
		CM_LOG(DBG_LOG_ERR, "Reply vorn masterNid ack to vorn client failed.");
		freeArchiveObj(archive);
		return -1;
	}
	CM_LOG(DBG_LOG_DBG, "Reply vorn masterNid(%u) ack to vorn client success.", master);
	freeArchiveObj(archive);
	return 0;
}

/* Heartbeats. */
s32 checkHeartbeatVaildProc(MON_VORN_HEARTBEAT_S *hb)
{
	CLS_NODE_BITMAP_S map;
	u16 master;

	if (KP(getCurrentMonitorNodeMap)(&map) != 0) {
		CM_LOG(DBG_LOG_ERR, "Get online manager node map filed.");
		return -1;
	}
	/* This check comes first, so a heartbeat from a node outside the current map changes nothing. */
	if (!CM_IN((u32)map.bits[0], hb->nid)) {
		CM_LOG(DBG_LOG_DBG, "Receive heartbeat,heatbeat.nid(%u), engineId(%u), status (%u),role(%u),epoch(%u) is not in sys bitmap(%u).",
		       hb->nid, hb->engineId, hb->status, hb->role, hb->epoch, (u32)map.bits[0]);
		return -1;
	}
	/* The heartbeat table has entries for node ids 0 to 7 only. */
	if (hb->nid >= HB_TABLE_NODES) {
		CM_LOG(DBG_LOG_DBG, "Receive heartbeat,heatbeat.nid(%u) is above the heartbeat table, drop it.", hb->nid);
		return -1;
	}
	/* The change is looked for before the update below stores the new heartbeat. */
	if (KP(vornMonCheckHeartbeatChanged)(hb))
		KP(clearVornMonServOperWhenNodeIsDown)(hb->nid);
	KP(vornMonUpdateHeartbeatByRecord)(hb);
	master = KP(getVornElectMasterId)();
	if (KP(isNeedResponseHbAck)(hb))
		KP(vornMonitorSendHeartbeatAckMessage)(hb->nid, master);
	/* A node with a newer schema than the master's asks for a new election: master 3 and heartbeat
	   4 raise the event, equal versions do not. The heartbeat itself remains valid. */
	if (KP(getSchemaByNid)(master) < hb->schemaVersion) {
		KP(addVornMonServEvent)(MON_EV_MASTER_FAULT, NULL);
		CM_LOG(DBG_LOG_INFO, "MON_HIGH_SCHEMA:receive hb,send master fault event, bitmap(%u).", 0u);
	}
	return 0;
}

bool isVornServerAbnormalNodeReconf(MON_VORN_HEARTBEAT_S *hb)
{
	u32 bitmap = getServRecoverBitmap();
	/* Both conditions are needed: a node that is recorded while its window still runs has to be
	   handled, or it would not be configured again. */
	if (!CM_IN(bitmap, hb->nid) || getServRecoverStatus() != RECOVER_ISOLATING)
		return false;
	CM_LOG(DBG_LOG_INFO, "Receive heartbeat from node(%u), just return OK.", hb->nid);
	return true;
}

void procVornMonFailConfForStatWork(MON_VORN_HEARTBEAT_S *hb)
{
	/* Up to 19 failures a heartbeat leads to a configure at once. From the 20th on, it does so
	   only when the node's valid time allows it. */
	if (isVornMonFailConfCntReachLimitOfNode(hb->nid) && !KP(isVornMonConfInValidTimeOfNode)(hb->nid))
		return;
	KP(addVornEventByNid)(MON_EV_CONF, hb->nid);
	CM_LOG(DBG_LOG_INFO, "MON_CONF:receive hb,send conf event, state(%u), nid(%u),epoch(%u),role(%u), schema(%u).",
	       hb->status, hb->nid, hb->epoch, hb->role, hb->schemaVersion);
}

/* The elected master is among the joined nodes (else logged with fmt). */
static bool master_joined(const char *fmt)
{
	/* The format passed in must take two unsigned values, the master id and the joined map, in
	   this order. */
	u16 master = KP(getVornElectMasterId)();
	u32 joined = 0;
	KP(vornMonGetJoinedNodeBitmap)(&joined);
	if (CM_IN(joined, master))
		return true;
	CM_LOG(DBG_LOG_INFO, fmt, master, joined);
	return false;
}

s32 judgeAndSendShrinkByHb(MON_VORN_HEARTBEAT_S *hb)
{
	u16 nid = hb->nid;
	u64 online[8];

	/* Either a joined node reports epoch 0, which no election hands out and so points to a
	   restart, or a normal and joined node has a shrink event. Other nodes need nothing. */
	if (!((KP(vornMonReadyOrAbnormalAndjoinedByNid)(nid) == 0 && hb->epoch == 0) ||
	      KP(vornMonNormalAndJoinedAndShrinkEventByNid)(nid) == 0))
		return 0;
	if (!master_joined("masterNid:%u is not in the nodemap:%u."))
		return -1;
	/* A node that is offline, or whose state cannot be read, is shrunk out at once. An online one
	   first gets the chance to be configured again. */
	if (getOnlineManagerNodeMap(online) != 0 || !CM_IN((u32)online[0], nid)) {
		execVornShrinkNode(nid);
		return -1;
	}
	CM_LOG(DBG_LOG_INFO, "MON_FAULT:receive hb,send reconf event, onlineNodeMap(%u), node(%u),epoch(%u),status(%u).",
	       (u32)online[0], nid, hb->epoch, hb->status);
	/* Recorded first because the retry reads the begin time. The first heartbeat opens the window
	   and configures the node; one that comes more than five seconds later shrinks it out. */
	monConfServFailInfoRecord(nid);
	retryMonConfServerEvent(nid);
	return 0;
}

/* The checks form a chain in which the first match settles the heartbeat, so their order matters:
   isolated nodes are stopped before they can raise a master fault, and expanding is judged before
   shrinking. */
s32 procVornHeartbeat(CLS_MON_STATE_MACHINE_S *sm, MON_VORN_HEARTBEAT_S *hb)
{
	s32 rc;

	if (hb == NULL) {
		CM_LOG(DBG_LOG_ERR, "Msg is NULL,not normal,state(%u).", sm->curState);
		return -1;
	}
	CM_LOG(DBG_LOG_DBG, "Receive heartbeat,heatbeat.nid(%u), engineId(%u), status (%u),role(%u),epoch(%u).", hb->nid,
	       hb->engineId, hb->status, hb->role, hb->epoch);
	rc = checkHeartbeatVaildProc(hb);
	if (rc != 0) {
		CM_LOG(DBG_LOG_DBG, "Receive invail heartbeat,no need handle.");
	} else if (!KP(checkStandbyWork)() && KP(vornMonCheckStandyJoin)(hb)) {
		CM_LOG(DBG_LOG_DBG, "Receive heartbeat from standby node, just return OK.");
	} else if (isVornServerAbnormalNodeReconf(hb)) {
		rc = 0;
	} else if (KP(isMasterReportFault)(hb)) {
		CM_LOG(DBG_LOG_INFO, "MON_FAULT:receive hb,send vorn serv fault, state(%u), nid(%u),epoch(%u),role(%u), schema(%u).",
		       hb->status, hb->nid, hb->epoch, hb->role, hb->schemaVersion);
		KP(addVornMonServEvent)(MON_EV_MASTER_FAULT, NULL);
		rc = -1;
	} else if (KP(vornMonReadyAndUnjoinedByNid)(hb->nid) == 0) {
		if (master_joined("MasterNid:%u is not in the nodemap:%u."))
			procVornMonFailConfForStatWork(hb);
		rc = -1;
	} else if (KP(judgeAndSendExpandByHb)(hb->nid) != 0 || judgeAndSendShrinkByHb(hb) != 0) {
		rc = -1;
	}
	/* Every path after the null check meets here, so no branch above may free the heartbeat or
	   return early. */
	CM_FREE(hb);
	return rc;
}

s32 vornMonCheckAllJoinedAndNormal(void)
{
	static struct kp_bucket bucket;
	CLS_NODE_BITMAP_S map;
	u32 nodes;
	u16 nid;

	if (KP(getCurrentMonitorNodeMap)(&map) != 0) {
		CM_LOG(DBG_LOG_ERR, "Get online manager node map filed.");
		return -1;
	}
	if (kp_bucket_take(&bucket, 5000, 5000))
		CM_LOG(DBG_LOG_ERR, "check vorn recovery map (%lu)", (unsigned long)map.bits[0]);
	KP(clearStandbyNodeInBitMap)(&map);
	nodes = (u32)map.bits[0];
	/* Done before the heartbeat lock is taken, since the filter may query manager nodes and write
	   logs. */
	filterIsolateNodeBitmap(&nodes);

	spin_lock(&KP(g_monVornHbRecordLock));
	for (nid = 0; nid < HB_TABLE_NODES; ++nid) {
		const MON_VORN_HB_RECORD_S *e = &KP(g_monVornHbRecord)[nid];
		/* Abnormal nodes do not hold the check up. Any other node in the map that has not joined
		   makes it fail. */
		if (!CM_IN(nodes, nid) || e->status == MON_VORN_ABNORMAL)
			continue;
		if (!e->joined) {
			spin_unlock(&KP(g_monVornHbRecordLock));
			return -1;
		}
	}
	spin_unlock(&KP(g_monVornHbRecordLock));
	return 0;
}

s32 vornMonitorInitHeartbeat(void)
{
	/* The records are set up before the timer is started, so a tick cannot meet them
	   uninitialised. */
	KP(vornMonInitHeartbeatRecord)();
	if (CLUSTER_IOD_INIT_LOOP_Timer(1) != 0) {
		CM_LOG(DBG_LOG_ERR, "Vorn monitor init timer failed.");
		return -1;
	}
	CM_LOG(DBG_LOG_INFO, "Vorn monitor init heartbeat module successful.");
	return 0;
}

#include "kernel_patches/env/kp_patch.h"

/* Only the functions named here take the place of the running ones. A helper that is not listed,
   such as filterUnjoinNodeBitmap, takes effect through the listed functions that call it. */
KP_LIVEPATCH("cluster_monitor", KP_REPLACE(recordVornMonFailSub), KP_REPLACE(resetVornMonConfFailInfoOfNode),
	     KP_REPLACE(resetVornMonConfFailInfoAllNode), KP_REPLACE(resetVornMonConfFailInfo),
	     KP_REPLACE(isVornMonFailConfCntReachLimitOfNode), KP_REPLACE(isVornMonFailConfCntReachLimit),
	     KP_REPLACE(vornMonConfServ), KP_REPLACE(clearNodeConfFailInfo), KP_REPLACE(procVornConfFailRsp),
	     KP_REPLACE(procVornConfSuccRsp), KP_REPLACE(procElectVORNServer), KP_REPLACE(vornMonScheReqCheckFunc),
	     KP_REPLACE(procSyncInfoFail), KP_REPLACE(procSyncInfoSucc), KP_REPLACE(vornMonSendExpandServMsg),
	     KP_REPLACE(vornMonExpandServ), KP_REPLACE(procVornMonExpandResult), KP_REPLACE(checkCanVornExpand),
	     KP_REPLACE(procVornExpandSucRsp), KP_REPLACE(vornMonitorInitHeartbeat),
	     KP_REPLACE(procVornMonFailConfForStatWork), KP_REPLACE(procGetVORNServerMasterId),
	     KP_REPLACE(judgeAndSendShrinkByHb), KP_REPLACE(procVornHeartbeat), KP_REPLACE(vornMonCheckAllJoinedAndNormal),
	     KP_REPLACE(notifyVornMonProcOperRet), KP_REPLACE(procSyncInfoToVORNSrv));
