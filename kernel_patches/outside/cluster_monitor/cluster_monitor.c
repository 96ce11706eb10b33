/*
 * cluster_monitor (stand-in): the monitor's tables and election record, and the
 * calls the patch makes into it. Each call is written to the call log and
 * answers from g_cm, so a test (or the trigger) sees what the patch asked the
 * monitor to do. Records handed to the event queue belong to it and are
 * released there. The originals of the replaced functions are the pre-patch
 * behaviour where the trigger needs it, else empty.
 */
#include "kernel_patches/outside/cluster_monitor/cluster_monitor.h"
#include "kernel_patches/env/kp_bind.h"
#include "kernel_patches/env/kp_standin.h"

/* Keeps a small model of the monitor in globals, so that code calling into it runs without a
   cluster. A test starts with cm_reset, sets the answers it wants in g_cm, runs an action, then
   reads g_cmCallLog and the tables. Some calls also change g_cm, so a join or a cleared slave
   shows in later answers. Event records and result maps come from allocClsMonMem, whose live count
   shows whether each was released. In a kernel build, a trigger runs the replaced functions and
   judges the outcome by the heartbeat result and the log. */
MON_CONF_FAIL_INFO_S g_nodeConfFailInfo[MON_VORN_NODES];
MON_CONF_FAIL_INFO_S g_monConfFailInfo;
MON_VORN_HB_RECORD_S g_monVornHbRecord[MON_VORN_NODES];
DEFINE_SPINLOCK(g_monVornHbRecordLock);
MON_VORN_OPER_RESULT_S s_monVornOperResult[MON_VORN_NODES];
DEFINE_SPINLOCK(s_monServVornOperLock);
VORN_ELECT_INFO_S vornElectInfo;
/* Both entries are zero after cm_reset, so handler is NULL until a test fills it in. */
SET_CONF_PARA_HANDLE_S setConfParaHanldTable[2];
/* One terminated string to which cm_call appends; text that no longer fits is cut off. */
char g_cmCallLog[8192];
struct cm_settings g_cm;
/* Makes finding the end of the log and writing there one step, so that two callers cannot write at
   the same offset. */
static DEFINE_SPINLOCK(s_log_lock);

/* Zero is not a neutral value for every setting, so the fields below get their own defaults after
   the memset. Memory is not released here: memLive just goes back to 0, so a record still held
   across a reset would take the count to -1 when freed. The locks are left as they are. */
void cm_reset(void)
{
	memset(&g_cm, 0, sizeof(g_cm));
	/* Zero would name node 0, which is a real node. MON_NODE_NONE lies outside every map, so
	   checks such as checkSlaveByBitmap answer -1. */
	g_cm.electMaster = MON_NODE_NONE;
	g_cm.electSlave = MON_NODE_NONE;
	g_cm.electRoleMaster = MON_NODE_NONE;
	g_cm.electRoleSlave = MON_NODE_NONE;
	g_cm.reelectSlave = MON_NODE_NONE;
	/* A u16 node id cast to s32 is never negative, so -1 matches no node, while 0 would make each
	   send to node 0 fail. */
	g_cm.sendOperFailNid = -1;
	g_cm.sysRole = 1;
	g_cm.serviceModeValid = true;
	g_cm.nvramStartable = true;
	/* All bits set lets filterUnsupportNvramNode keep the whole first word; zero would empty the
	   map. */
	g_cm.nvramFilter = ~0ULL;
	/* Ending the string at its first byte is enough, because cm_call finds the end with strlen. */
	g_cmCallLog[0] = '\0';
	memset(g_nodeConfFailInfo, 0, sizeof(g_nodeConfFailInfo));
	memset(&g_monConfFailInfo, 0, sizeof(g_monConfFailInfo));
	memset(g_monVornHbRecord, 0, sizeof(g_monVornHbRecord));
	memset(s_monVornOperResult, 0, sizeof(s_monVornOperResult));
	memset(&vornElectInfo, 0, sizeof(vornElectInfo));
	memset(setConfParaHanldTable, 0, sizeof(setConfParaHanldTable));
}

/* The attribute sits on a separate declaration because GCC does not accept it after the declarator
   of a definition. It has the compiler check each log format against its arguments. */
static void cm_call(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Appends the formatted text and then a semicolon. With an empty log, "wakeup" goes to bytes 0 to
   5, the semicolon to byte 6 and the terminator to byte 7. */
static void cm_call(const char *fmt, ...)
{
	size_t used;
	va_list ap;
	spin_lock(&s_log_lock);
	used = strlen(g_cmCallLog);
	va_start(ap, fmt);
	/* There must be room for at least one character besides the terminator. With 8190 bytes used,
	   one more character fits; with 8191 used, the text is dropped. */
	if (used + 1 < sizeof(g_cmCallLog))
		vsnprintf(g_cmCallLog + used, sizeof(g_cmCallLog) - used, fmt, ap);
	va_end(ap);
	/* The length is measured again because vsnprintf returns the length the full text would have
	   had, which can lie beyond the buffer when the text was cut. */
	used = strlen(g_cmCallLog);
	/* The separator needs two bytes, itself and the new terminator. In a full log it is left out
	   and the string stays terminated. */
	if (used + 1 < sizeof(g_cmCallLog)) {
		g_cmCallLog[used] = ';';
		g_cmCallLog[used + 1] = '\0';
	}
	spin_unlock(&s_log_lock);
}

static bool in_map(u32 map, u16 nid)
{
	/* The range test has to come first, since shifting a 32-bit value by 32 or more is undefined;
	   it also turns MON_NODE_NONE into false. For map 5, nodes 0 and 2 give true and node 1 gives
	   false. */
	return nid < 32 && (map >> nid) & 1;
}

/* Zero means the node is in the map, so callers compare with 0 and must not use the result as a
   truth value. */
KP_STANDIN s32 clsMonitorCheckNodeBitmap(u32 map, u16 nid) { return in_map(map, nid) ? 0 : -1; }
/* Ids of 32 and above, MON_NODE_NONE among them, leave the map unchanged here and in the clear
   below. */
KP_STANDIN void clsMonitorSetNodeBitmap(u32 *map, u16 nid) { if (nid < 32) *map |= 1u << nid; }
KP_STANDIN void clsMonitorClearNodeBitmap(u32 *map, u16 nid) { if (nid < 32) *map &= ~(1u << nid); }

/* The block is not cleared, so the caller has to fill every field it relies on. */
KP_STANDIN void *allocClsMonMem(u32 size)
{
	void *p;
	/* Each refused call uses up one failure: with allocFailures at 2, two calls return NULL and
	   the third allocates. */
	if (g_cm.allocFailures > 0) {
		g_cm.allocFailures--;
		return NULL;
	}
	/* GFP_ATOMIC does not sleep, which allows a call while a spinlock is held. */
	p = kmalloc(size, GFP_ATOMIC);
	/* Refused allocations are not counted, so memLive is the number of blocks handed out and not
	   yet freed. */
	if (p != NULL)
		g_cm.memLive++;
	return p;
}

/* Takes only blocks from allocClsMonMem; any other pointer would upset memLive. NULL changes
   nothing. */
KP_STANDIN void freeClsMonMem(void *p)
{
	if (p != NULL)
		g_cm.memLive--;
	kfree(p);
}

/* A queued record belongs to the queue, which is done with it here. */
KP_STANDIN s32 addVornMonServEvent(u32 event, VORN_MON_EVENT_S *rec)
{
	/* An event may come without a record, and is then logged by its number alone. */
	if (rec != NULL)
		cm_call("addVornMonServEvent(%u,map=%u,m=%u,s=%u)", event, rec->nodeMap, rec->masterNid, rec->slaveNid);
	else
		cm_call("addVornMonServEvent(%u)", event);
	/* A refused event is already in the log, but its record is not freed: it stays with the
	   caller, who must release it. */
	if (g_cm.eventResult != 0)
		return g_cm.eventResult;
	freeClsMonMem(rec);
	return 0;
}

/* The delay is only logged. On success the record is freed at once, so the caller may not touch it
   after a 0, and on failure it still owns it. */
KP_STANDIN s32 delayAddVornMonServEvent(u32 event, VORN_MON_EVENT_S *rec, u32 delay)
{
	cm_call("delayAddVornMonServEvent(%u,%u)", event, delay);
	if (g_cm.delayEventResult != 0)
		return g_cm.delayEventResult;
	freeClsMonMem(rec);
	return 0;
}

KP_STANDIN s32 addVornEventByNid(u32 event, u16 nid) { cm_call("addVornEventByNid(%u,%u)", event, nid); return 0; }
KP_STANDIN s32 addVornEventByBitmap(u32 event, u32 map) { cm_call("addVornEventByBitmap(%u,%u)", event, map); return 0; }
KP_STANDIN s32 initVornMonServOper(u32 op, u32 timeout) { cm_call("initVornMonServOper(%u,%u)", op, timeout); return g_cm.operResult; }
/* No lock is taken here; whether a lock is matched by unlockProcess can be seen only from the log. */
KP_STANDIN s32 lockConfProcess(VORN_MON_EVENT_S *rec) { (void)rec; cm_call("lockConfProcess"); return g_cm.lockResult; }
KP_STANDIN void unlockProcess(u32 which) { cm_call("unlockProcess(%u)", which); }

KP_STANDIN s32 getVornServiceMode(u64 *feature, u16 *writeMode, u8 *standbyFlag)
{
	*feature = g_cm.feature;
	*writeMode = g_cm.writeMode;
	*standbyFlag = 0;
	/* The three outputs are written before this, so they hold values even when the result reports
	   a failure. */
	return g_cm.serviceModeResult;
}

KP_STANDIN s32 getFruStatusAndDirtyFlags(u16 *writeMode, VORN_DIRTY_FLAG_VALID_S *flags)
{
	(void)writeMode;
	/* All the flag bytes are written whatever the result is, while writeMode keeps the caller's
	   value. */
	memset(flags, 0x5a, sizeof(*flags));
	return g_cm.fruResult;
}

KP_STANDIN bool isVornUpgrading(void) { return g_cm.upgrading; }
KP_STANDIN s32 getNodeRaidValidFlagMap(u32 *map) { *map = g_cm.raidMap; return g_cm.raidResult; }
KP_STANDIN s32 getLastFailConfMap(u32 *map) { *map = g_cm.lastFailMap; return 0; }
/* failDetail has 8 entries but a map can name nodes up to 31, hence the bound. Node 8 answers 0,
   as does a node without any detail. */
KP_STANDIN u64 getLastFailConfDetailByNid(u16 nid) { return nid < MON_VORN_NODES ? g_cm.failDetail[nid] : 0; }

KP_STANDIN s32 vornMonSendConfServMsg(u16 masterNid, u32 nodeMap, u16 slaveNid, u16 writeMode, VORN_DIRTY_FLAG_VALID_S *flags,
				      u64 feature, u32 raidFlag, bool upgrading)
{
	(void)flags;
	/* The contents of flags are the one argument that does not reach the log. */
	cm_call("vornMonSendConfServMsg(m=%u,map=%u,s=%u,w=%u,f=%llu,raid=%u,up=%d)", masterNid, nodeMap, slaveNid, writeMode,
		feature, raidFlag, upgrading);
	return g_cm.sendConfResult;
}

KP_STANDIN void clearStandbyNodeInMap(VORN_MON_EVENT_S *rec) { rec->nodeMap &= ~g_cm.standbyNodes; }
KP_STANDIN bool isNeedStartCycleCtrlReq(VORN_MON_EVENT_S *rec) { (void)rec; return g_cm.needCycle; }
KP_STANDIN s32 startCycleReqCtrlOper(VORN_MON_EVENT_S *rec) { (void)rec; cm_call("startCycleReqCtrlOper"); return g_cm.startCycleResult; }
KP_STANDIN void stopCycleReqCtrlOper(void) { cm_call("stopCycleReqCtrlOper"); }

/* The elected master is in the map and has not joined yet. */
KP_STANDIN s32 checkMasterAndUnjoinedByBitmap(u32 map)
{
	/* With electMaster 1 and map 6 this gives 0 while joinedMap lacks bit 1, and -1 once
	   vornMonJoinClusterByNodemap(6) has run. With no master elected it is -1 for any map. */
	return in_map(map, g_cm.electMaster) && !in_map(g_cm.joinedMap, g_cm.electMaster) ? 0 : -1;
}

KP_STANDIN s32 checkSlaveByBitmap(u32 map) { return in_map(map, g_cm.electSlave) ? 0 : -1; }
/* The slave is really dropped: from here on getVornElectSlaveId answers MON_NODE_NONE and
   checkSlaveByBitmap fails. */
KP_STANDIN void setVornNoSlaveId(void) { cm_call("setVornNoSlaveId"); g_cm.electSlave = MON_NODE_NONE; }
KP_STANDIN void recordNodeConfFail(u32 map) { cm_call("recordNodeConfFail(%u)", map); }
KP_STANDIN void recordVornMonFail(void) { cm_call("recordVornMonFail"); }
/* Joined nodes add up, so earlier ones stay. The result feeds vornMonGetJoinedNodeBitmap and
   checkMasterAndUnjoinedByBitmap. */
KP_STANDIN void vornMonJoinClusterByNodemap(u32 map) { cm_call("vornMonJoinClusterByNodemap(%u)", map); g_cm.joinedMap |= map; }
/* Only logged: getVornElectMasterId keeps answering the electMaster set in g_cm. */
KP_STANDIN s32 updateVornMasterID(u16 nid) { cm_call("updateVornMasterID(%u)", nid); return 0; }
KP_STANDIN u16 getVornElectMasterId(void) { return g_cm.electMaster; }
KP_STANDIN s32 addUpgradeEventWhenMasterServerJoind(void) { cm_call("addUpgradeEventWhenMasterServerJoind"); return 0; }
KP_STANDIN void clearCurentEventByNodemap(u32 map) { cm_call("clearCurentEventByNodemap(%u)", map); }
KP_STANDIN void setNeedConfNodeByNid(u16 nid) { cm_call("setNeedConfNodeByNid(%u)", nid); }
KP_STANDIN s32 vornMonGetJoinedNodeBitmap(u32 *map) { *map = g_cm.joinedMap; return 0; }
/* Replaces the former map, unlike the joined map, which grows. */
KP_STANDIN void setOpBitmap(u32 map) { cm_call("setOpBitmap(%u)", map); g_cm.opBitmap = map; }
KP_STANDIN s32 sysMonitorCheckRole(u32 role) { (void)role; return g_cm.sysRole; }
KP_STANDIN void wakeupVornMonServProcReq(void) { cm_call("wakeup"); }
KP_STANDIN void vornMonReportInvalidNode(u16 nid) { cm_call("vornMonReportInvalidNode(%u)", nid); }
KP_STANDIN void checkVornUpgradeState(void) {}
KP_STANDIN bool isVornServiceModeValid(void) { return g_cm.serviceModeValid; }

KP_STANDIN s32 checkVornElectFilter(CLS_NODE_BITMAP_S *sysMap, u32 *onlineMap)
{
	memset(sysMap, 0, sizeof(*sysMap));
	/* Only the first word can carry nodes; the memset leaves the other seven empty. */
	sysMap->bits[0] = g_cm.sysMap0;
	*onlineMap = g_cm.onlineMap;
	return g_cm.electFilterResult;
}

/* Changes the node map alone; masterNid and slaveNid are filled by vornMonitorElectRole. */
KP_STANDIN void vornMonGetReadyOrNormalServerNodemap(VORN_MON_EVENT_S *rec) { rec->nodeMap = g_cm.readyMap; }
KP_STANDIN bool isSupportNvram(void) { return g_cm.nvram; }
KP_STANDIN void filterUnsupportNvramNode(CLS_NODE_BITMAP_S *map) { map->bits[0] &= g_cm.nvramFilter; }
KP_STANDIN bool checkIsAbleToStartNvram(u32 map) { cm_call("checkIsAbleToStartNvram(%u)", map); return g_cm.nvramStartable; }

KP_STANDIN void vornMonitorElectRole(VORN_MON_EVENT_S *rec, u32 filter)
{
	(void)filter;
	/* The roles are not checked against rec->nodeMap, so a test has to choose ids that fit its
	   map. */
	rec->masterNid = g_cm.electRoleMaster;
	rec->slaveNid = g_cm.electRoleSlave;
}

KP_STANDIN bool isSupportSepDeploy(void) { return g_cm.sepDeploy; }
KP_STANDIN u8 isExistInitNodeByBitmap(u32 map) { (void)map; return g_cm.initNode; }
KP_STANDIN u32 getMinSchemaByBitmap(u32 map) { (void)map; return 20170937; }
KP_STANDIN void startSilentTimer(u32 kind) { cm_call("startSilentTimer(%u)", kind); }
KP_STANDIN void initVornMonOperRetByNid(u16 nid) { cm_call("initVornMonOperRetByNid(%u)", nid); }

KP_STANDIN s32 sendVornMonOperMsg(u16 nid, u16 masterNid, u32 nodeMap, u16 slaveNid, u32 epoch, u32 opcode, u32 a, u32 b,
				  u32 c, u32 d)
{
	(void)epoch;
	(void)a;
	(void)b;
	(void)c;
	(void)d;
	/* The epoch and the last four arguments are not logged, so a test cannot check them here. */
	cm_call("sendVornMonOperMsg(%u,m=%u,map=%u,s=%u,op=%u)", nid, masterNid, nodeMap, slaveNid, opcode);
	/* The send is logged before it fails. With sendOperFailNid at 2, node 2 gets -1 while nodes 1
	   and 3 get 0. */
	return g_cm.sendOperFailNid == (s32)nid ? -1 : 0;
}

KP_STANDIN s32 vornMonProcOperServRet(u32 op, void *msg, u32 arg) { (void)msg; cm_call("vornMonProcOperServRet(%u,%u)", op, arg); return g_cm.procOperResult; }
KP_STANDIN u32 getOpbitmap(void) { return g_cm.opBitmap; }
KP_STANDIN void cleanOpBitmap(void) { cm_call("cleanOpBitmap"); g_cm.opBitmap = 0; }
KP_STANDIN void addExtendNodeRaidVaildFlag(u32 map) { cm_call("addExtendNodeRaidVaildFlag(%u)", map); }
KP_STANDIN s32 addVornUpgradeEvent(void) { cm_call("addVornUpgradeEvent"); return g_cm.upgradeEventResult; }
KP_STANDIN void delayProcVornUpgradeEvent(u32 a, u32 b) { cm_call("delayProcVornUpgradeEvent(%u,%u)", a, b); }
/* The epoch comes from vornElectInfo, whereas the elected master and slave ids come from g_cm. */
KP_STANDIN u32 getVornElectEpoch(void) { return vornElectInfo.epoch; }
KP_STANDIN u16 getVornElectSlaveId(void) { return g_cm.electSlave; }
KP_STANDIN u16 judgeVornFruStatus(void) { return 7; }

KP_STANDIN s32 vornMonSendSyncMasterToServ(u16 masterNid, u32 map, u16 slaveNid, u16 writeMode, u32 opcode, u64 feature)
{
	cm_call("vornMonSendSyncMasterToServ(m=%u,map=%u,s=%u,w=%u,op=%u,f=%llu)", masterNid, map, slaveNid, writeMode, opcode, feature);
	return 0;
}

KP_STANDIN void vornMonitorReelectSlave(VORN_MON_EVENT_S *rec)
{
	/* Without a configured slave the record keeps the one it came with, so a caller can compare
	   before and after. */
	if (g_cm.reelectSlave != MON_NODE_NONE)
		rec->slaveNid = g_cm.reelectSlave;
}

/* The result maps belong to the receiver. */
static s32 oper_ret(const char *kind, u32 op, u32 *map)
{
	/* A missing map is logged as 4294967295. The map has to be read here, before it is freed
	   below. */
	cm_call("%s(%u,%u)", kind, op, map != NULL ? *map : 0xFFFFFFFFu);
	freeClsMonMem(map);
	return 0;
}
/* The log shows the short kinds OperRetSucc, OperRetWait and OperRetFail, not the function names,
   so a search must use those. */
KP_STANDIN s32 addMonServOperRetSuccEvent(u32 op, u32 *map) { return oper_ret("OperRetSucc", op, map); }
KP_STANDIN s32 addMonServOperRetWaitEvent(u32 op, u32 *map) { return oper_ret("OperRetWait", op, map); }
KP_STANDIN s32 addMonServOperRetFailEvent(u32 op, u32 *map) { return oper_ret("OperRetFail", op, map); }

KP_STANDIN void notifyWriteThoughEvent(u32 op, void *ctx, u32 *map, u8 success)
{
	(void)ctx;
	cm_call("notifyWriteThoughEvent(%u,%u,%u)", op, map != NULL ? *map : 0xFFFFFFFFu, success);
	/* The map is taken over in every case, and since nothing is returned the caller must not use
	   it afterwards. */
	freeClsMonMem(map);
}

KP_STANDIN s32 addClsMonVornServInfoToArch(void *archive, u16 masterNid)
{
	(void)archive;
	cm_call("addClsMonVornServInfoToArch(%u)", masterNid);
	return g_cm.archInfoResult;
}

/* The query is answered and released by the send on success. */
KP_STANDIN s32 postMonAckToSrcNode(void *query, void *archive)
{
	(void)archive;
	cm_call("postMonAckToSrcNode");
	/* On failure the query is still the caller's to free. */
	if (g_cm.postAckResult != 0)
		return g_cm.postAckResult;
	/* Plain kfree, because the query is not counted in memLive as blocks from allocClsMonMem are. */
	kfree(query);
	return 0;
}

KP_STANDIN s32 getCurrentMonitorNodeMap(CLS_NODE_BITMAP_S *map)
{
	memset(map, 0, sizeof(*map));
	/* Filled in even when currentMapResult reports an error. */
	map->bits[0] = g_cm.currentMap0;
	return g_cm.currentMapResult;
}

KP_STANDIN s32 vornMonCheckHeartbeatChanged(MON_VORN_HEARTBEAT_S *hb) { (void)hb; return g_cm.hbChanged; }
KP_STANDIN void clearVornMonServOperWhenNodeIsDown(u16 nid) { cm_call("clearVornMonServOperWhenNodeIsDown(%u)", nid); }

/* The heartbeat table holds node ids 0 to 7 only. */
KP_STANDIN void vornMonUpdateHeartbeatByRecord(MON_VORN_HEARTBEAT_S *hb)
{
	cm_call("vornMonUpdateHeartbeatByRecord(%u)", hb->nid);
	/* The three fields change under one lock, so a reader holding it sees values of a single
	   heartbeat. */
	spin_lock(&g_monVornHbRecordLock);
	/* hb->nid is used directly as the index, so the caller must have checked it against
	   MON_VORN_NODES. The joined field is not touched, and hb stays with the caller. */
	g_monVornHbRecord[hb->nid].status = hb->status;
	g_monVornHbRecord[hb->nid].epoch = hb->epoch;
	g_monVornHbRecord[hb->nid].schemaVersion = hb->schemaVersion;
	spin_unlock(&g_monVornHbRecordLock);
}

KP_STANDIN bool isNeedResponseHbAck(MON_VORN_HEARTBEAT_S *hb) { (void)hb; return g_cm.needAck; }
KP_STANDIN s32 vornMonitorSendHeartbeatAckMessage(u16 nid, u16 masterNid) { cm_call("ack(%u,%u)", nid, masterNid); return 0; }
/* An unknown node's schema is never lower than another's. */
KP_STANDIN u32 getSchemaByNid(u16 nid) { return nid < MON_VORN_NODES ? g_cm.schema[nid] : 0xFFFFFFFFu; }
KP_STANDIN s32 checkStandbyWork(void) { return g_cm.standbyWork; }
KP_STANDIN s32 vornMonCheckStandyJoin(MON_VORN_HEARTBEAT_S *hb) { (void)hb; return g_cm.standbyJoin; }
KP_STANDIN bool isMasterReportFault(MON_VORN_HEARTBEAT_S *hb) { (void)hb; return g_cm.masterFault; }
KP_STANDIN s32 vornMonReadyAndUnjoinedByNid(u16 nid) { return in_map(g_cm.readyUnjoined, nid) ? 0 : -1; }
KP_STANDIN s32 vornMonReadyOrAbnormalAndjoinedByNid(u16 nid) { return in_map(g_cm.readyOrAbnormalJoined, nid) ? 0 : -1; }
KP_STANDIN s32 vornMonNormalAndJoinedAndShrinkEventByNid(u16 nid) { return in_map(g_cm.normalJoinedShrink, nid) ? 0 : -1; }

KP_STANDIN s32 judgeAndSendExpandByHb(u16 nid)
{
	/* Only a started expansion is logged. With expandNodes at 4, node 2 is logged and gives 1, and
	   node 1 gives 0 with no entry. */
	if (!in_map(g_cm.expandNodes, nid))
		return 0;
	cm_call("judgeAndSendExpandByHb(%u)", nid);
	return 1;
}

KP_STANDIN bool isVornMonConfInValidTimeOfNode(u16 nid) { (void)nid; return g_cm.gapPassed; }
/* The cast widens the map before it is inverted. Inverted as 32 bits, 4 would become 0xFFFFFFFB,
   and the AND would also clear nodes 32 to 63. */
KP_STANDIN void clearStandbyNodeInBitMap(CLS_NODE_BITMAP_S *map) { map->bits[0] &= ~(u64)g_cm.standbyNodes; }
KP_STANDIN void vornMonInitHeartbeatRecord(void) { cm_call("vornMonInitHeartbeatRecord"); }

/* The originals: the heartbeat action before the patch handles every node of
 * the monitor map (0), the master-id query answers nothing and releases the
 * query, the rest do nothing. */
KP_STANDIN s32 KP_ORIGINAL(procGetVORNServerMasterId)(CLS_MON_STATE_MACHINE_S *sm, void *query)
{
	KP_ORIGINAL_CALLED();
	(void)sm;
	kfree(query);
	return 0;
}

KP_STANDIN s32 KP_ORIGINAL(procVornHeartbeat)(CLS_MON_STATE_MACHINE_S *sm, MON_VORN_HEARTBEAT_S *hb)
{
	KP_ORIGINAL_CALLED();
	(void)sm;
	/* The action owns the heartbeat and frees it, without logging or touching the table. */
	freeClsMonMem(hb);
	return 0;
}

/* Originals that do nothing take their arguments unused. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define CM_ORIGINAL_VOID(name, args) KP_STANDIN void KP_ORIGINAL(name) args { KP_ORIGINAL_CALLED(); }
/* The returned 0 also serves the bool functions, where it means false. */
#define CM_ORIGINAL_RET(type, name, args) KP_STANDIN type KP_ORIGINAL(name) args { KP_ORIGINAL_CALLED(); return 0; }
CM_ORIGINAL_VOID(recordVornMonFailSub, (MON_CONF_FAIL_INFO_S *info))
CM_ORIGINAL_VOID(resetVornMonConfFailInfoOfNode, (u16 nid))
CM_ORIGINAL_VOID(resetVornMonConfFailInfoAllNode, (void))
CM_ORIGINAL_VOID(resetVornMonConfFailInfo, (void))
CM_ORIGINAL_RET(bool, isVornMonFailConfCntReachLimitOfNode, (u16 nid))
CM_ORIGINAL_RET(bool, isVornMonFailConfCntReachLimit, (void))
CM_ORIGINAL_RET(s32, vornMonConfServ, (CLS_MON_STATE_MACHINE_S *sm, VORN_MON_EVENT_S *rec))
CM_ORIGINAL_VOID(clearNodeConfFailInfo, (u32 nodeMap))
CM_ORIGINAL_RET(s32, procVornConfFailRsp, (CLS_MON_STATE_MACHINE_S *sm, VORN_MON_EVENT_S *rec))
CM_ORIGINAL_RET(s32, procVornConfSuccRsp, (CLS_MON_STATE_MACHINE_S *sm, VORN_MON_EVENT_S *rec))
CM_ORIGINAL_RET(s32, procElectVORNServer, (CLS_MON_STATE_MACHINE_S *sm))
CM_ORIGINAL_VOID(vornMonScheReqCheckFunc, (void))
CM_ORIGINAL_RET(s32, procSyncInfoFail, (CLS_MON_STATE_MACHINE_S *sm, VORN_MON_EVENT_S *rec))
CM_ORIGINAL_RET(s32, procSyncInfoSucc, (CLS_MON_STATE_MACHINE_S *sm, VORN_MON_EVENT_S *rec))
CM_ORIGINAL_RET(s32, vornMonSendExpandServMsg, (u32 nodeMap, u16 masterNid, u16 slaveNid))
CM_ORIGINAL_RET(s32, vornMonExpandServ, (CLS_MON_STATE_MACHINE_S *sm, VORN_MON_EVENT_S *rec))
CM_ORIGINAL_RET(s32, procVornMonExpandResult, (void *msg, u32 arg))
CM_ORIGINAL_RET(s32, checkCanVornExpand, (CLS_MON_STATE_MACHINE_S *sm, VORN_MON_EVENT_S *rec))
CM_ORIGINAL_RET(s32, procVornExpandSucRsp, (CLS_MON_STATE_MACHINE_S *sm, VORN_MON_EVENT_S *rec))
CM_ORIGINAL_RET(s32, vornMonitorInitHeartbeat, (void))
CM_ORIGINAL_VOID(procVornMonFailConfForStatWork, (MON_VORN_HEARTBEAT_S *hb))
CM_ORIGINAL_RET(s32, judgeAndSendShrinkByHb, (MON_VORN_HEARTBEAT_S *hb))
CM_ORIGINAL_RET(s32, vornMonCheckAllJoinedAndNormal, (void))
CM_ORIGINAL_VOID(notifyVornMonProcOperRet, (u32 operation, void *context))
CM_ORIGINAL_RET(s32, procSyncInfoToVORNSrv, (CLS_MON_STATE_MACHINE_S *sm, VORN_MON_EVENT_S *rec))
#pragma GCC diagnostic pop

#ifdef __KERNEL__
MODULE_LICENSE("GPL");

/* Every replaced function is called once, actions without their event record
 * where they take one. The first call tells the versions apart by what they do:
 * a heartbeat of node 12, which the monitor map holds but the heartbeat table
 * (nodes 0 to 7) does not, is handled by the original (0) and dropped by the
 * patched action before the table is touched (-1). */
static CLS_MON_STATE_MACHINE_S s_sm;
/* Written by call_heartbeat and read by the trigger after all calls have run: 0 or -1 from the
   action, -2 when there was no memory for the heartbeat. */
static s32 s_hb_result;

static MON_VORN_HEARTBEAT_S *trigger_heartbeat(u16 nid)
{
	MON_VORN_HEARTBEAT_S *hb = allocClsMonMem(sizeof(*hb));
	if (hb != NULL) {
		/* Needed because allocClsMonMem returns uncleared memory; status, role and the remaining
		   fields then read as 0. */
		memset(hb, 0, sizeof(*hb));
		hb->nid = nid;
		hb->epoch = 5;
	}
	return hb;
}

static void call_heartbeat(void)
{
	MON_VORN_HEARTBEAT_S *hb = trigger_heartbeat(12);
	/* Puts node 12 into the monitor map (bit 12, value 4096), so that only the size of the
	   heartbeat table can exclude it. */
	g_cm.currentMap0 = 1u << 12;
	/* Drops older entries, so the trigger's search sees only what is logged from here on. */
	g_cmCallLog[0] = '\0';
	/* The action takes over hb, so it is not freed here. */
	s_hb_result = hb != NULL ? procVornHeartbeat(&s_sm, hb) : -2;
}
/* The values are lastFailTime, failCnt and gapTime in that order. The record lives on the stack
   and is valid only during the call. */
static void call_fail_sub(void) { MON_CONF_FAIL_INFO_S i = { 0, 0, 10000 }; recordVornMonFailSub(&i); }
static void call_reset_node(void) { resetVornMonConfFailInfoOfNode(0); }
static void call_reset_all(void) { resetVornMonConfFailInfoAllNode(); }
static void call_reset(void) { resetVornMonConfFailInfo(); }
static void call_limit_node(void) { isVornMonFailConfCntReachLimitOfNode(0); }
static void call_limit(void) { isVornMonFailConfCntReachLimit(); }
static void call_conf(void) { vornMonConfServ(&s_sm, NULL); }
static void call_clear_fail(void) { clearNodeConfFailInfo(0); }
static void call_conf_fail(void) { procVornConfFailRsp(&s_sm, NULL); }
static void call_conf_succ(void) { procVornConfSuccRsp(&s_sm, NULL); }
static void call_elect(void) { procElectVORNServer(&s_sm); }
static void call_sche(void) { vornMonScheReqCheckFunc(); }
static void call_sync_fail(void) { procSyncInfoFail(&s_sm, NULL); }
static void call_sync_succ(void) { procSyncInfoSucc(&s_sm, NULL); }
static void call_expand_msg(void) { vornMonSendExpandServMsg(0, 0, MON_NODE_NONE); }
static void call_expand(void) { vornMonExpandServ(&s_sm, NULL); }
static void call_expand_result(void) { procVornMonExpandResult(NULL, 0); }
static void call_can_expand(void) { checkCanVornExpand(&s_sm, NULL); }
static void call_expand_succ(void) { procVornExpandSucRsp(&s_sm, NULL); }
static void call_init_hb(void) { vornMonitorInitHeartbeat(); }
static void call_fail_conf(void)
{
	/* Unlike in call_heartbeat, the record is only lent to the function and has to be freed here
	   afterwards. */
	MON_VORN_HEARTBEAT_S *hb = trigger_heartbeat(0);
	if (hb != NULL) {
		procVornMonFailConfForStatWork(hb);
		freeClsMonMem(hb);
	}
}
/* The query is released by the action. GFP_KERNEL may sleep, so this must run in process context. */
static void call_master_id(void) { procGetVORNServerMasterId(&s_sm, kzalloc(16, GFP_KERNEL)); }
static void call_shrink(void)
{
	MON_VORN_HEARTBEAT_S *hb = trigger_heartbeat(0);
	if (hb != NULL) {
		/* The heartbeat is only lent here too, so the free follows the call. */
		judgeAndSendShrinkByHb(hb);
		freeClsMonMem(hb);
	}
}
static void call_all_joined(void) { vornMonCheckAllJoinedAndNormal(); }
static void call_oper_ret(void) { notifyVornMonProcOperRet(MON_OP_SYNC, NULL); }
static void call_sync(void) { procSyncInfoToVORNSrv(&s_sm, NULL); }

/* One entry for each of the 27 functions the header lists as replaced. The trigger takes the
   length with ARRAY_SIZE, so a new entry needs no other change. */
static const kp_standin_call s_cm_calls[] = {
	call_heartbeat, call_fail_sub, call_reset_node, call_reset_all, call_reset, call_limit_node,
	call_limit, call_conf, call_clear_fail, call_conf_fail, call_conf_succ, call_elect,
	call_sche, call_sync_fail, call_sync_succ, call_expand_msg, call_expand, call_expand_result,
	call_can_expand, call_expand_succ, call_init_hb, call_fail_conf, call_master_id, call_shrink,
	call_all_joined, call_oper_ret, call_sync,
};

static const char *cluster_monitor_trigger(void)
{
	/* Static, since the returned answer may point into it after the function has ended. */
	static char buf[32];
	const char *answer = kp_run_calls(s_cm_calls, ARRAY_SIZE(s_cm_calls), buf, sizeof(buf));
	/* For any answer but "original", the heartbeat must have given -1 and left no table update in
	   the log. A result of 0 would therefore turn the answer into the error text. */
	if (strcmp(answer, "original") != 0 &&
	    (s_hb_result != -1 || strstr(g_cmCallLog, "vornMonUpdateHeartbeatByRecord") != NULL))
		return "unexpected heartbeat answer";
	return answer;
}
KP_STANDIN_TRIGGER(cluster_monitor_trigger);

static int __init cluster_monitor_init(void)
{
	/* Needed at load, because a merely zeroed g_cm would name node 0 as elected master and slave
	   and fail each send to it. */
	cm_reset();
	return 0;
}
/* Empty because init allocates nothing, but still required: a module with an init and no exit
   function cannot be unloaded. */
static void __exit cluster_monitor_exit(void)
{
}
module_init(cluster_monitor_init);
module_exit(cluster_monitor_exit);
#endif
