/*
 * klp_pmgr_sync_recv: the eight receivers of the pool manager that apply the
 * peer's pool, disk-group and disk status check the message's length, pool id
 * and disk ids before they touch any pool object or disk record; a message
 * that fails a check changes nothing, is answered with failure where the
 * protocol answers, and its sender is reported for healing.
 */
#include "kernel_patches/outside/pmgr/pmgr.h"
#include "kernel_patches/outside/kservices/kservices.h"
#include "kernel_patches/env/kp_bind.h"
#include "kernel_patches/env/kp_ratelimit.h"

/* Functions and limits of pmgr that the receivers use through KP(name). The two flag setters are
   also passed on as pointers, under their kp_ names. */
#define PMGR_BINDINGS(X)                                                                  \
	X(getPoolObj)                                                                     \
	X(getLocalDiskInfo)                                                               \
	X(modifyLocalDiskNoSpaceFlag)                                                     \
	X(setPoolHealthAndRunningStatus)                                                  \
	X(setPoolDgToDiskFlag)                                                            \
	X(setPoolLoadMetaFlag)                                                            \
	X(updateZoneAndTierHealthStatus)                                                  \
	X(sendPmgrRspMsg2Peer)                                                            \
	X(g_MaxDiskPoolNum)                                                               \
	X(g_MinLogicDiskId)                                                               \
	X(g_MaxLogicDiskId)
KP_BINDINGS(PMGR_BINDINGS);

#define HEAL_TYPE_PEER 1
/* For receivers whose message has no reply: pmgr_refuse then reports the sender and sends nothing
   back. */
#define NO_RSP 0
#define LOCAL_STATUS_LOG_WINDOW 150000
#define LOCAL_STATUS_LOG_BURST 1000
/* The state in byte 8 of a disk record that also calls the diskFault hook. */
#define DISK_STATE_FAULT 3

typedef s32 (*pmgr_heal_fn)(u32 type, u16 nodeId, u32 pid);
/* Empty until the first report finds the function, then kept for later ones. It is exported, so
   other modules can reach it too. */
pmgr_heal_fn g_SysCtrlPmgrIntf;
EXPORT_SYMBOL_GPL(g_SysCtrlPmgrIntf);

void handlePoolHealWithPid(u32 type, u16 nodeId, u32 pid);
void handlePoolHealWithPid(u32 type, u16 nodeId, u32 pid)
{
	/* Looked up on first use and, after a failure, again at the next report, so a provider that
	   appears later is still found. */
	if (g_SysCtrlPmgrIntf == NULL)
		g_SysCtrlPmgrIntf = (pmgr_heal_fn)lookupIntfMethod("SysCtrlIntf", "handleHealWithPid", PMGR_MID, 0);
	/* The report is dropped with a log line; the message has been refused all the same. */
	if (g_SysCtrlPmgrIntf == NULL) {
		DBG_Log(PMGR_MID, DBG_LOG_ERR, __func__, __LINE__, 0, "LOOKUPSYS fail, func is NULL");
		return;
	}
	DBG_Log(PMGR_MID, DBG_LOG_ERR, __func__, __LINE__, 0, "PMGR Report Heal, node id %d.", nodeId);
	g_SysCtrlPmgrIntf(type, nodeId, pid);
}
EXPORT_SYMBOL_GPL(handlePoolHealWithPid);

/* Common end of a message that failed a check. The failure reply, where there is one, goes out
   before the sender is reported, and callers must return without changing anything. */
static void pmgr_refuse(PMGR_MSG_S *msg, u32 rspType)
{
	if (rspType != NO_RSP)
		KP(sendPmgrRspMsg2Peer)(msg, rspType, -1);
	handlePoolHealWithPid(HEAL_TYPE_PEER, msg->nodeId, PMGR_MID);
}

/* The payload when it starts behind the header and holds the pool id and need
 * bytes more; checked before any length is subtracted or any bytes copied. */
static const u8 *pmgr_payload(PMGR_MSG_S *msg, u32 need, u32 rspType)
{
	/* The order matters: with a length of 3, subtracting 4 first would wrap to 4294967295 and pass
	   for a long payload. A receiver that needs 1 byte after the pool id accepts lengths from 5. */
	if (msg->payloadOffset < sizeof(PMGR_MSG_S) || msg->payloadLen < 4 || msg->payloadLen - 4 < need) {
		DBG_Log(PMGR_MID, DBG_LOG_ERR, __func__, __LINE__, 0, "The msg length(%u) or offset(%u) is invalid.",
			msg->payloadLen, msg->payloadOffset);
		pmgr_refuse(msg, rspType);
		return NULL;
	}
	/* Points at the pool id; what follows it starts at p + 4. */
	return (const u8 *)msg + msg->payloadOffset;
}

/* Copied bytewise because a payload offset may leave the number unaligned. The bytes are taken in
   the machine's own order. */
static u32 rd32(const u8 *p)
{
	u32 v;
	memcpy(&v, p, sizeof(v));
	return v;
}

static u16 rd16(const u8 *p)
{
	u16 v;
	memcpy(&v, p, sizeof(v));
	return v;
}

/* Valid ids run from 0 to g_MaxDiskPoolNum - 1. A false result means the message has already been
   refused, so the caller just returns. */
static bool pmgr_pool_ok(PMGR_MSG_S *msg, u32 poolId, u32 rspType)
{
	if (poolId < KP(g_MaxDiskPoolNum))
		return true;
	DBG_Log(PMGR_MID, DBG_LOG_ERR, __func__, __LINE__, 0, "The pool id(%u) is greater than the limit(%u).", poolId,
		KP(g_MaxDiskPoolNum));
	pmgr_refuse(msg, rspType);
	return false;
}

/* Unlike the pool limit, both ends of this range are valid ids. */
static bool pmgr_disk_ok(PMGR_MSG_S *msg, u32 diskId, u32 rspType)
{
	if (diskId >= KP(g_MinLogicDiskId) && diskId <= KP(g_MaxLogicDiskId))
		return true;
	DBG_Log(PMGR_MID, DBG_LOG_ERR, __func__, __LINE__, 0, "The disk id(%u) is error because the range must from %u to %u.",
		diskId, KP(g_MinLogicDiskId), KP(g_MaxLogicDiskId));
	pmgr_refuse(msg, rspType);
	return false;
}

/* The pool object of poolId, when it carries that id (looked at under its lock). */
static PMGR_POOL_OBJ_S *pmgr_pool_of(u32 poolId)
{
	PMGR_POOL_OBJ_S *pool = KP(getPoolObj)(poolId);
	bool same;

	if (pool == NULL)
		return NULL;
	spin_lock(&pool->lock);
	same = pool->poolId == poolId;
	spin_unlock(&pool->lock);
	/* The pool is returned unlocked; recvSyncPmgrPrivDiskInfo takes the lock again before it
	   writes the disk flags. */
	return same ? pool : NULL;
}

void recvSyncReconNospaceHandle(PMGR_MSG_S *msg)
{
	/* The 4 bytes needed are the disk id that follows the pool id. */
	const u8 *p = pmgr_payload(msg, 4, NO_RSP);
	u32 poolId, diskId;
	s32 rc;

	if (p == NULL)
		return;
	poolId = rd32(p);
	diskId = rd32(p + 4);
	DBG_Log(PMGR_MID, DBG_LOG_INFO, __func__, __LINE__, 0,
		"Receive the msg that the space of pool(pool id %u) is not enough to reconstruct from peer.", poolId);
	/* The pool id is checked too: the flag call indexes the pool by it. */
	if (!pmgr_disk_ok(msg, diskId, NO_RSP) || !pmgr_pool_ok(msg, poolId, NO_RSP))
		return;
	rc = KP(modifyLocalDiskNoSpaceFlag)(poolId, diskId, 1);
	if (rc == 0)
		DBG_Log(PMGR_MID, DBG_LOG_INFO, __func__, __LINE__, 0,
			"Modify the flag of the disk(%u) of pool(pool id %u) that the space is not enough succeeded.", diskId,
			poolId);
	else
		DBG_Log(PMGR_MID, DBG_LOG_ERR, __func__, __LINE__, 0,
			"Modify the flag of the disk(%u) of pool(pool id %u) that the space is not enough failed, return 0x%x.",
			diskId, poolId, rc);
}

/* Takes a state change of one disk and passes it on to the pool's tier. The disk record is updated
   first and stays updated even when the pool is not found or the disk has no disk group. */
void recvSyncPmgrLocalStatus(PMGR_MSG_S *msg)
{
	/* Static, so the log limit holds across calls and not for one message alone. */
	static struct kp_bucket status_bucket;
	const u8 *p = pmgr_payload(msg, PMGR_DISK_RECORD_LEN, NO_RSP);
	const u8 *rec;
	PMGR_DISK_INFO_S *disk;
	PMGR_POOL_OBJ_S *pool;
	u32 poolId, diskId, tier;
	u16 dgId;
	s32 rc;

	if (p == NULL)
		return;
	poolId = rd32(p);
	rec = p + 4;
	diskId = rd32(rec);
	dgId = rd16(rec + 4);
	KP_LOG_LIMITED(&status_bucket, (u64)LOCAL_STATUS_LOG_BURST * LOCAL_STATUS_LOG_WINDOW, LOCAL_STATUS_LOG_WINDOW,
		       PMGR_MID, DBG_LOG_INFO, 0, "Receive the msg about modify state(%u) for the disk(%u) of pool(pool id %u).",
		       rec[8], diskId, poolId);
	/* Both ids are checked before getLocalDiskInfo is asked for the record and before the hooks
	   are given the ids. */
	if (!pmgr_disk_ok(msg, diskId, NO_RSP) || !pmgr_pool_ok(msg, poolId, NO_RSP))
		return;

	disk = KP(getLocalDiskInfo)(diskId);
	spin_lock(&disk->lock);
	/* Just the state and three further bytes are taken. The disk's id, pool and group stay, unlike
	   in pmgr_take_record, which replaces them. */
	disk->state = rec[8];
	disk->f16 = rec[16];
	disk->f17 = rec[17];
	disk->f18 = rec[18];
	spin_unlock(&disk->lock);

	pool = pmgr_pool_of(poolId);
	if (pool == NULL) {
		DBG_Log(PMGR_MID, DBG_LOG_ERR, __func__, __LINE__, 0,
			"The pool(pool id %u) is not exist while received the msg about disk info.", poolId);
		return;
	}
	/* The hook may be unset, and the rest of the update goes on without it. */
	if (rec[8] == DISK_STATE_FAULT && g_poolCkgSvcOpPri.diskFault != NULL)
		g_poolCkgSvcOpPri.diskFault(poolId, diskId);
	/* The tier is derived from the disk group id, so without a group there is nothing to update. */
	if (dgId == PMGR_DG_NONE) {
		DBG_Log(PMGR_MID, DBG_LOG_ERR, __func__, __LINE__, 0,
			"Can not update zone and tier state of pool(pool id %u) while the dg id of disk(%u) is invalid.", poolId,
			diskId);
		return;
	}
	/* The top two bits of the 16-bit id give a tier from 0 to 3: 0x8005 >> 14 is 2. */
	tier = dgId >> 14;
	if (g_poolCkgSvcOpPri.tierChanged != NULL)
		g_poolCkgSvcOpPri.tierChanged(poolId, tier, NULL);
	rc = KP(updateZoneAndTierHealthStatus)(pool, tier);
	if (rc != 0)
		DBG_Log(PMGR_MID, DBG_LOG_ERR, __func__, __LINE__, 0,
			"Update zone and tier state of pool(pool id %u) failed, return 0x%x.", poolId, rc);
}

/* Replaces the local record with the peer's. The disk id must have been checked, since it picks
   the record to be overwritten. */
static void pmgr_take_record(const u8 *rec)
{
	PMGR_DISK_INFO_S *disk = KP(getLocalDiskInfo)(rd32(rec));

	spin_lock(&disk->lock);
	disk->diskId = rd32(rec);
	disk->poolId = rd32(rec + 12);
	disk->dgId = rd16(rec + 4);
	disk->f6 = rec[6];
	disk->f7 = rec[7];
	disk->state = rec[8];
	disk->f9 = rec[9];
	disk->f10 = rec[10];
	disk->f16 = rec[16];
	disk->f17 = rec[17];
	disk->f18 = rec[18];
	/* These two marks are not taken from the peer's record; they start again from 0 with it. */
	disk->rebuildMark = 0;
	disk->noSpace = 0;
	spin_unlock(&disk->lock);
}

/* Works in three passes: check the disk ids, take the records, then set the pool's disk flags.
   Keeping the first pass apart means that a bad id in the last record leaves the earlier disks
   untouched. */
void recvSyncPmgrPrivDiskInfo(PMGR_MSG_S *msg)
{
	/* Needs nothing beyond the pool id. A message without records passes, changes nothing and is
	   answered with success if the pool exists. */
	const u8 *p = pmgr_payload(msg, 0, PMGR_RSP_DISK_INFO);
	PMGR_POOL_OBJ_S *pool;
	u32 poolId, count, i, d;

	if (p == NULL || !pmgr_pool_ok(msg, rd32(p), PMGR_RSP_DISK_INFO))
		return;
	poolId = rd32(p);
	/* Whole records only: bytes left over at the end that do not fill one are ignored. */
	count = (msg->payloadLen - 4) / PMGR_DISK_RECORD_LEN;
	pool = pmgr_pool_of(poolId);
	/* An absent pool is answered with failure, but the sender is not reported, since its message
	   passed the checks. */
	if (pool == NULL) {
		KP(sendPmgrRspMsg2Peer)(msg, PMGR_RSP_DISK_INFO, -1);
		return;
	}
	/* Every record of this pool is checked before any is taken. */
	for (i = 0; i < count; ++i) {
		/* Records of other pools are skipped in each pass, so their disk ids are not checked and
		   cannot cause a refusal. */
		const u8 *rec = p + 4 + i * PMGR_DISK_RECORD_LEN;
		if (rd32(rec + 12) == poolId && !pmgr_disk_ok(msg, rd32(rec), PMGR_RSP_DISK_INFO))
			return;
	}
	for (i = 0; i < count; ++i) {
		const u8 *rec = p + 4 + i * PMGR_DISK_RECORD_LEN;
		if (rd32(rec + 12) == poolId)
			pmgr_take_record(rec);
	}
	/* Taken after the disk records are done, so the pool lock and a disk lock are not held
	   together here. */
	spin_lock(&pool->lock);
	for (i = 0; i < count; ++i) {
		const u8 *rec = p + 4 + i * PMGR_DISK_RECORD_LEN;
		if (rd32(rec + 12) != poolId)
			continue;
		/* The second bound keeps the walk inside the array whatever diskNum says. A disk the pool
		   does not list changes no flag. */
		for (d = 0; d < pool->diskNum && d < PMGR_POOL_DISKS; ++d)
			if (pool->diskIds[d] == rd32(rec))
				pool->diskFlags[d] = rec[8];
	}
	spin_unlock(&pool->lock);
	KP(sendPmgrRspMsg2Peer)(msg, PMGR_RSP_DISK_INFO, 0);
}

/* Replaces the pool's disk-group block with the peer's and answers with the outcome. */
void recvSyncPmgrPrivDgInfo(PMGR_MSG_S *msg)
{
	const u8 *p = pmgr_payload(msg, PMGR_DG_BLOCK_LEN, PMGR_RSP_DG_INFO);
	PMGR_POOL_OBJ_S *pool;
	u32 poolId;

	if (p == NULL || !pmgr_pool_ok(msg, rd32(p), PMGR_RSP_DG_INFO))
		return;
	poolId = rd32(p);
	/* Does not use pmgr_pool_of: the id has to be compared and the block copied under one hold of
	   the lock, or the pool could change between the two. */
	pool = KP(getPoolObj)(poolId);
	if (pool != NULL) {
		spin_lock(&pool->lock);
		if (pool->poolId == poolId) {
			memcpy_s(pool->dgBlock, sizeof(pool->dgBlock), p + 4, PMGR_DG_BLOCK_LEN);
			/* Released before the log and the reply, so neither runs under the spin lock. */
			spin_unlock(&pool->lock);
			DBG_Log(PMGR_MID, DBG_LOG_INFO, __func__, __LINE__, 0, "Receive DG info of pool(pool id %u) from peer(%u).",
				poolId, msg->nodeId);
			KP(sendPmgrRspMsg2Peer)(msg, PMGR_RSP_DG_INFO, 0);
			return;
		}
		spin_unlock(&pool->lock);
	}
	/* Reached both when there is no pool object and when it carries another id. */
	KP(sendPmgrRspMsg2Peer)(msg, PMGR_RSP_DG_INFO, -1);
}

void recvSyncPoolRunningStatus(PMGR_MSG_S *msg)
{
	const u8 *p = pmgr_payload(msg, PMGR_RUNNING_STATUS_LEN, NO_RSP);
	PMGR_POOL_OBJ_S *pool;
	u32 poolId, i;

	if (p == NULL || !pmgr_pool_ok(msg, rd32(p), NO_RSP))
		return;
	poolId = rd32(p);
	pool = KP(getPoolObj)(poolId);
	if (pool == NULL)
		return;
	spin_lock(&pool->lock);
	/* The four words come from p + 8, p + 12, p + 16 and p + 20; the one at p + 4 is not taken.
	   PMGR_RUNNING_STATUS_LEN therefore has to be at least 20. */
	if (pool->poolId == poolId)
		for (i = 0; i < 4; ++i)
			pool->runningStatus[i] = rd32(p + 4 + 4 * (i + 1));
	spin_unlock(&pool->lock);
}

void recvSyncPoolOnlineStatus(PMGR_MSG_S *msg)
{
	const u8 *p = pmgr_payload(msg, 1, NO_RSP);
	u32 poolId;
	u8 online;
	s32 rc;

	if (p == NULL || !pmgr_pool_ok(msg, rd32(p), NO_RSP))
		return;
	poolId = rd32(p);
	/* Passed on as received, not reduced to 0 or 1. */
	online = p[4];
	rc = KP(setPoolHealthAndRunningStatus)(poolId, online);
	if (rc == 0)
		DBG_Log(PMGR_MID, DBG_LOG_INFO, __func__, __LINE__, 0,
			"Set pool object(pool %d, online %d {0: no; 1: yes}) succeeded when receive peer msg.", poolId, online);
	else
		DBG_Log(PMGR_MID, DBG_LOG_ERR, __func__, __LINE__, 0,
			"Set pool object(pool %d, online %d {0: no; 1: yes}) failed when receive peer msg, return 0x%x.", poolId,
			online, rc);
}

/* The two flag receivers: one flag byte for a pool, applied by set, logged
 * with the texts of the flag's kind. */
static void pmgr_recv_flag(PMGR_MSG_S *msg, s32 (*set)(u32 poolId, u8 flag), const char *what)
{
	const u8 *p = pmgr_payload(msg, 1, NO_RSP);
	u32 poolId;

	if (p == NULL || !pmgr_pool_ok(msg, rd32(p), NO_RSP))
		return;
	poolId = rd32(p);
	/* The meaning of the flag byte is left to set; here only its result picks the log text. */
	if (set(poolId, p[4]) == 0)
		DBG_Log(PMGR_MID, DBG_LOG_INFO, __func__, __LINE__, 0,
			"Set the flag(%d) for %s of pool(pool id %u) succeeded when receive peer msg.", p[4], what, poolId);
	else
		DBG_Log(PMGR_MID, DBG_LOG_ERR, __func__, __LINE__, 0,
			"Set the flag(%d) for %s of pool(pool id %u) failed when receive peer msg.", p[4], what, poolId);
}

void recvSyncPoolDgToDiskFlag(PMGR_MSG_S *msg)
{
	/* The bound pointer itself is handed over, so the shared receiver can call it for either flag. */
	pmgr_recv_flag(msg, kp_setPoolDgToDiskFlag, "disk and DG");
}

void recvSyncPoolLoadMetaFlag(PMGR_MSG_S *msg)
{
	pmgr_recv_flag(msg, kp_setPoolLoadMetaFlag, "load meta data");
}

#include "kernel_patches/env/kp_patch.h"

KP_FORCE("recvSyncReconNospaceHandle,recvSyncPmgrLocalStatus,recvSyncPmgrPrivDiskInfo,recvSyncPmgrPrivDgInfo,"
	 "recvSyncPoolRunningStatus,recvSyncPoolOnlineStatus,recvSyncPoolDgToDiskFlag,recvSyncPoolLoadMetaFlag");
/* The eight receivers are what is replaced; the checks and readers above are reached from them. */
KP_LIVEPATCH("pmgr", KP_REPLACE(recvSyncReconNospaceHandle), KP_REPLACE(recvSyncPmgrLocalStatus),
	     KP_REPLACE(recvSyncPmgrPrivDiskInfo), KP_REPLACE(recvSyncPmgrPrivDgInfo), KP_REPLACE(recvSyncPoolRunningStatus),
	     KP_REPLACE(recvSyncPoolOnlineStatus), KP_REPLACE(recvSyncPoolDgToDiskFlag), KP_REPLACE(recvSyncPoolLoadMetaFlag));
