/*
 * pmgr, the storage-pool manager: the messages the peer controller sends to
 * keep pool, disk-group and disk status in step, the pool objects and local
 * disk records they update, and the limits of pool and disk ids.
 */
#ifndef PMGR_H
#define PMGR_H

#include "kernel_patches/env/kp_env.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PMGR_MID 227
#define PMGR_DISK_RECORD_LEN 56
#define PMGR_DG_BLOCK_LEN 2304
#define PMGR_RUNNING_STATUS_LEN 40
#define PMGR_RSP_DISK_INFO 8
#define PMGR_RSP_DG_INFO 10
#define PMGR_DG_NONE 0xFFFF
#define PMGR_POOL_DISKS 16
#define PMGR_STANDIN_POOLS 4
#define PMGR_STANDIN_DISKS 64

/* A message as received: the header, the payload at payloadOffset bytes from
 * the start, payloadLen bytes long; it begins with the pool id. */
typedef struct PMGR_MSG_S {
	u8 rsv0[9];
	u8 payloadOffset;
	u8 rsv1[6];
	u32 payloadLen;
	u16 nodeId;
	u8 rsv2[18];
	void *replyCtx;
	u8 body[];
} PMGR_MSG_S;

/* The pool's disk-group block and running status; the per-disk flags are the
 * disks' states as the pool last saw them. */
typedef struct PMGR_POOL_OBJ_S {
	spinlock_t lock;
	u32 poolId;
	u32 diskNum;
	u32 diskIds[PMGR_POOL_DISKS];
	u8 diskFlags[PMGR_POOL_DISKS];
	u8 dgBlock[PMGR_DG_BLOCK_LEN];
	u32 runningStatus[4];
} PMGR_POOL_OBJ_S;

typedef struct PMGR_DISK_INFO_S {
	spinlock_t lock;
	u32 diskId;
	u16 dgId;
	u8 f6, f7, state, f9, f10;
	u32 poolId;
	u8 f16, f17, f18;
	u8 rebuildMark, noSpace; /* cleared when the peer's record is taken */
} PMGR_DISK_INFO_S;

extern u32 g_MaxDiskPoolNum;
extern u32 g_MinLogicDiskId;
extern u32 g_MaxLogicDiskId;

PMGR_POOL_OBJ_S *getPoolObj(u32 poolId);
PMGR_DISK_INFO_S *getLocalDiskInfo(u32 diskId);
s32 modifyLocalDiskNoSpaceFlag(u32 poolId, u32 diskId, u8 flag);
s32 setPoolHealthAndRunningStatus(u32 poolId, u8 online);
s32 setPoolDgToDiskFlag(u32 poolId, u8 flag);
s32 setPoolLoadMetaFlag(u32 poolId, u8 flag);
s32 updateZoneAndTierHealthStatus(PMGR_POOL_OBJ_S *pool, u32 tier);
void sendPmgrRspMsg2Peer(PMGR_MSG_S *msg, u32 type, s32 result);

#define PMGR_RECEIVERS(X)                                                                 \
	X(recvSyncReconNospaceHandle)                                                     \
	X(recvSyncPmgrLocalStatus)                                                        \
	X(recvSyncPmgrPrivDiskInfo)                                                       \
	X(recvSyncPmgrPrivDgInfo)                                                         \
	X(recvSyncPoolRunningStatus)                                                      \
	X(recvSyncPoolOnlineStatus)                                                       \
	X(recvSyncPoolDgToDiskFlag)                                                       \
	X(recvSyncPoolLoadMetaFlag)
#define PMGR_RECEIVER_DECL(name) void name(PMGR_MSG_S *msg); void name##_original(PMGR_MSG_S *msg);
PMGR_RECEIVERS(PMGR_RECEIVER_DECL)

/* Stand-in state a test steers and reads. */
struct pmgr_standin {
	PMGR_POOL_OBJ_S pools[PMGR_STANDIN_POOLS];
	PMGR_DISK_INFO_S disks[PMGR_STANDIN_DISKS];
	s32 result;                 /* what the modify and set calls answer */
	u32 calls;                  /* modify, set and update calls made */
	u32 lastPool, lastDisk, lastFlag;
	u32 rsps, lastRspType;
	s32 lastRspResult;
	s32 updateResult;
};
extern struct pmgr_standin g_pmgrStandin;
void pmgr_standin_init(void);

#ifdef __cplusplus
}
#endif

#endif
