/*
 * pmgr (stand-in): pool objects and local disk records in small tables
 * (found by id modulo their size, so a pool object may carry another id), the
 * calls that change them, the answer to the peer, and the originals of the
 * eight receivers, which trust every id and length of the message.
 */
#include "kernel_patches/outside/pmgr/pmgr.h"
#include "kernel_patches/outside/kservices/kservices.h"
#include "kernel_patches/env/kp_bind.h"
#include "kernel_patches/env/kp_standin.h"

/* Keeps pool objects and disk records in g_pmgrStandin, together with the result the setters
   return and a trace of the latest call and answer. Receivers decode ids and flags from the
   message payload and pass them to the lookups, the setters or sendPmgrRspMsg2Peer. In the kernel
   build a trigger sends each receiver an out-of-range pool id and judges the outcome by the call
   and heal counters. pmgr_standin_init has to run first, because it prepares the locks and pool
   ids. */
struct pmgr_standin g_pmgrStandin;
u32 g_MaxDiskPoolNum = 64;
u32 g_MinLogicDiskId = 1;
u32 g_MaxLogicDiskId = 1024;

void pmgr_standin_init(void)
{
	u32 i;
	/* Zeroing comes first; done after the loops it would wipe the initialised locks and the pool
	   ids. */
	memset(&g_pmgrStandin, 0, sizeof(g_pmgrStandin));
	for (i = 0; i < PMGR_STANDIN_POOLS; ++i) {
		spin_lock_init(&g_pmgrStandin.pools[i].lock);
		g_pmgrStandin.pools[i].poolId = i;
	}
	for (i = 0; i < PMGR_STANDIN_DISKS; ++i)
		spin_lock_init(&g_pmgrStandin.disks[i].lock);
	g_MaxDiskPoolNum = 64;
	g_MinLogicDiskId = 1;
	g_MaxLogicDiskId = 1024;
}

KP_STANDIN PMGR_POOL_OBJ_S *getPoolObj(u32 poolId)
{
	/* The result is never null, and ids that differ by a multiple of PMGR_STANDIN_POOLS share one
	   object, so a caller must compare poolId to learn whether it got the pool it asked for. */
	return &g_pmgrStandin.pools[poolId % PMGR_STANDIN_POOLS];
}

KP_STANDIN PMGR_DISK_INFO_S *getLocalDiskInfo(u32 diskId)
{
	return &g_pmgrStandin.disks[diskId % PMGR_STANDIN_DISKS];
}

static s32 pmgr_record(u32 poolId, u32 diskId, u32 flag)
{
	/* An attempt is counted even when it then returns a failure, so an unchanged count shows that
	   no setter was reached. */
	g_pmgrStandin.calls++;
	g_pmgrStandin.lastPool = poolId;
	g_pmgrStandin.lastDisk = diskId;
	g_pmgrStandin.lastFlag = flag;
	return g_pmgrStandin.result;
}

KP_STANDIN s32 modifyLocalDiskNoSpaceFlag(u32 poolId, u32 diskId, u8 flag)
{
	s32 rc = pmgr_record(poolId, diskId, flag);
	/* The disk record changes only when the configured result is 0; the trace changes either way. */
	if (rc == 0)
		getLocalDiskInfo(diskId)->noSpace = flag;
	return rc;
}
KP_STANDIN s32 setPoolHealthAndRunningStatus(u32 poolId, u8 online) { return pmgr_record(poolId, 0, online); }
KP_STANDIN s32 setPoolDgToDiskFlag(u32 poolId, u8 flag) { return pmgr_record(poolId, 0, flag); }
KP_STANDIN s32 setPoolLoadMetaFlag(u32 poolId, u8 flag) { return pmgr_record(poolId, 0, flag); }
KP_STANDIN s32 updateZoneAndTierHealthStatus(PMGR_POOL_OBJ_S *pool, u32 tier)
{
	pmgr_record(pool->poolId, 0, tier);
	/* updateResult is separate from result, so this call can fail while the setters succeed; the
	   tier is traced in lastFlag. */
	return g_pmgrStandin.updateResult;
}

KP_STANDIN void sendPmgrRspMsg2Peer(PMGR_MSG_S *msg, u32 type, s32 result)
{
	(void)msg;
	g_pmgrStandin.rsps++;
	g_pmgrStandin.lastRspType = type;
	g_pmgrStandin.lastRspResult = result;
}

/* ---- The originals: every id and length taken as sent ---- */
static const u8 *payload(PMGR_MSG_S *msg) { return (const u8 *)msg + msg->payloadOffset; }
/* Copying with memcpy allows values at unaligned payload offsets; they are taken in the machine's
   own byte order. */
static u32 rd32(const u8 *p) { u32 v; memcpy(&v, p, 4); return v; }

KP_STANDIN void KP_ORIGINAL(recvSyncReconNospaceHandle)(PMGR_MSG_S *msg)
{
	KP_ORIGINAL_CALLED();
	modifyLocalDiskNoSpaceFlag(rd32(payload(msg)), rd32(payload(msg) + 4), 1);
}

KP_STANDIN void KP_ORIGINAL(recvSyncPmgrLocalStatus)(PMGR_MSG_S *msg)
{
	/* The record starts after a 4-byte field, which puts the disk id at payload offset 4 and the
	   state byte at offset 12. */
	const u8 *rec = payload(msg) + 4;
	PMGR_DISK_INFO_S *disk = getLocalDiskInfo(rd32(rec));
	KP_ORIGINAL_CALLED();
	disk->state = rec[8];
}

KP_STANDIN void KP_ORIGINAL(recvSyncPmgrPrivDiskInfo)(PMGR_MSG_S *msg)
{
	KP_ORIGINAL_CALLED();
	sendPmgrRspMsg2Peer(msg, PMGR_RSP_DISK_INFO, 0);
}

KP_STANDIN void KP_ORIGINAL(recvSyncPmgrPrivDgInfo)(PMGR_MSG_S *msg)
{
	PMGR_POOL_OBJ_S *pool = getPoolObj(rd32(payload(msg)));
	KP_ORIGINAL_CALLED();
	memcpy(pool->dgBlock, payload(msg) + 4, PMGR_DG_BLOCK_LEN);
	sendPmgrRspMsg2Peer(msg, PMGR_RSP_DG_INFO, 0);
}

KP_STANDIN void KP_ORIGINAL(recvSyncPoolRunningStatus)(PMGR_MSG_S *msg)
{
	PMGR_POOL_OBJ_S *pool = getPoolObj(rd32(payload(msg)));
	KP_ORIGINAL_CALLED();
	memcpy(pool->runningStatus, payload(msg) + 8, sizeof(pool->runningStatus));
}

KP_STANDIN void KP_ORIGINAL(recvSyncPoolOnlineStatus)(PMGR_MSG_S *msg)
{
	KP_ORIGINAL_CALLED();
	setPoolHealthAndRunningStatus(rd32(payload(msg)), payload(msg)[4]);
}

KP_STANDIN void KP_ORIGINAL(recvSyncPoolDgToDiskFlag)(PMGR_MSG_S *msg)
{
	KP_ORIGINAL_CALLED();
	setPoolDgToDiskFlag(rd32(payload(msg)), payload(msg)[4]);
}

KP_STANDIN void KP_ORIGINAL(recvSyncPoolLoadMetaFlag)(PMGR_MSG_S *msg)
{
	KP_ORIGINAL_CALLED();
	setPoolLoadMetaFlag(rd32(payload(msg)), payload(msg)[4]);
}

#ifdef __KERNEL__
/* Every receiver gets a message for pool g_MaxDiskPoolNum, one past the
 * limit: the originals act on it, the replacements refuse each one and report
 * the peer for healing. */
static u32 s_heals;
static s32 pmgr_heal(u32 type, u16 node, u32 pid)
{
	(void)type; (void)node; (void)pid;
	s_heals++;
	return 0;
}

/* The byte array follows head without padding, which is why pmgr_send can use sizeof(PMGR_MSG_S)
   as the payload offset. */
static struct {
	PMGR_MSG_S head;
	u8 payload[4 + PMGR_DG_BLOCK_LEN];
} s_msg;

static void pmgr_send(void (*receiver)(PMGR_MSG_S *msg))
{
	u32 pool = g_MaxDiskPoolNum, disk = 2;
	memset(&s_msg, 0, sizeof(s_msg));
	s_msg.head.payloadOffset = sizeof(PMGR_MSG_S);
	s_msg.head.payloadLen = sizeof(s_msg.payload);
	s_msg.head.nodeId = 1;
	memcpy(s_msg.payload, &pool, 4);
	memcpy(s_msg.payload + 4, &disk, 4);
	memcpy(s_msg.payload + 16, &pool, 4);
	receiver(&s_msg.head);
}
/* One list yields both the wrappers and the call table, so a receiver added to PMGR_RECEIVERS is
   run too; the 8 expected heals in pmgr_trigger must then grow with it. */
#define PMGR_CALL(name) static void call_##name(void) { pmgr_send(name); }
PMGR_RECEIVERS(PMGR_CALL)
#define PMGR_CALL_ENTRY(name) call_##name,
static const kp_standin_call s_pmgr_calls[] = { PMGR_RECEIVERS(PMGR_CALL_ENTRY) };

static const char *pmgr_trigger(void)
{
	static char buf[32];
	u32 heals = s_heals, calls = g_pmgrStandin.calls;
	const char *answer = kp_run_calls(s_pmgr_calls, ARRAY_SIZE(s_pmgr_calls), buf, sizeof(buf));
	/* Changes are compared, not totals, so earlier runs do not matter: with 5 heals before, there
	   must be 13 after, and calls must not have moved. */
	if (strcmp(answer, "patched") == 0 && (s_heals != heals + 8 || g_pmgrStandin.calls != calls))
		return "bad pool not refused";
	return answer;
}
KP_STANDIN_TRIGGER(pmgr_trigger);

static int __init pmgr_init(void)
{
	pmgr_standin_init();
	registerIntfMethod("SysCtrlIntf", "handleHealWithPid", pmgr_heal);
	return 0;
}
static void __exit pmgr_exit(void)
{
	/* Removed on unload, since the registered pointer would otherwise still lead to pmgr_heal
	   after its code is gone. */
	unregisterIntfMethod("SysCtrlIntf", "handleHealWithPid");
}
module_init(pmgr_init);
module_exit(pmgr_exit);
MODULE_LICENSE("GPL");
#endif
