/*
 * grain, the storage pool's grain allocator: the reserve-policy decision of a
 * grain object, the space information it rests on, and the debug console's
 * merge-tree command.
 */
#ifndef GRAIN_H
#define GRAIN_H

#include "kernel_patches/env/kp_env.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GRAIN_MID 310
#define GRAIN_POLICY_RESERVE 4
#define GRAIN_TIER_TYPE_SPECIAL 4

typedef struct GRAIN_OBJ_S {
	void *allocator;
	u32 skipPolicy;   /* non-zero: no decision */
	u64 tierOneUsed;  /* compared in the tier-1 check */
} GRAIN_OBJ_S;

typedef struct GRAIN_TIER_S {
	u32 tierType;
} GRAIN_TIER_S;

typedef struct GRAIN_POLICY_REQ_S {
	u32 tierType;      /* the tier selector */
	GRAIN_TIER_S tier[2];
} GRAIN_POLICY_REQ_S;

typedef struct GRAIN_POLICY_RESULT_S {
	u32 metaPolicy;
	u32 dataPolicy;
} GRAIN_POLICY_RESULT_S;

/* Counts in 512-byte sectors. */
typedef struct GRAIN_RESERVE_SET_S {
	u64 reservedMeta;
	u64 reservedData;
	u64 reservedFree;
} GRAIN_RESERVE_SET_S;

typedef struct GRAIN_SPACE_INFO_S {
	GRAIN_RESERVE_SET_S set[2];  /* tier selector 0, the others */
	u64 tierOneAlloc, tierOneFree, tierOneMerge;
} GRAIN_SPACE_INFO_S;

typedef struct GRAIN_MERGE_COUNT_S {
	u64 metaSmall, metaBig, dataSmall, dataBig;
	s64 metaIn, metaOut, dataIn, dataOut;
} GRAIN_MERGE_COUNT_S;

typedef struct GRAIN_DIAG_OPS_S {
	void *(*allocContext)(void);
	void (*freeContext)(void *ctx);
} GRAIN_DIAG_OPS_S;

s32 queryGrainAllocatorSpaceInfoExcludeFreeItem(void *allocator, GRAIN_SPACE_INFO_S *info);
u64 getGrainObjTotalSize(GRAIN_OBJ_S *grain);
u32 getPoolTierNum(GRAIN_OBJ_S *grain);
u32 judgessdFragment(u32 tierType, u64 totalSize, u64 reservedData);
void setTierPolicy(u64 meta, u64 data, u64 total, u32 tierType, GRAIN_POLICY_RESULT_S *result, u32 fragment);
bool getGrainLogType(u32 level);
s32 grainDiagStrToInt(const char *text, s64 *value);
u32 getAdaptedSpaceId(u32 spaceId);
s32 getGrainMergeMemCount(u32 spaceId, u32 tier, GRAIN_MERGE_COUNT_S *counts);
void showMergeTreeItemNumHelp(void);
extern GRAIN_DIAG_OPS_S g_grainDiagRegOps;

s32 judgeGrainAllocForPolicy(GRAIN_OBJ_S *grain, GRAIN_POLICY_REQ_S *policy, GRAIN_POLICY_RESULT_S *result);
void showMergeTreeItemNum(s32 argc, char **argv);
s32 judgeGrainAllocForPolicy_original(GRAIN_OBJ_S *grain, GRAIN_POLICY_REQ_S *policy, GRAIN_POLICY_RESULT_S *result);
void showMergeTreeItemNum_original(s32 argc, char **argv);

/* Stand-in state a test steers and reads. */
struct grain_standin {
	s32 queryResult;
	GRAIN_SPACE_INFO_S info;
	u64 totalSize;
	u32 tierNum;
	u32 fragment;
	u32 setTierPolicyCalls;
	u64 setTierArgs[3];       /* meta, data, total */
	u32 judgeFragmentType;
	u64 judgeFragmentData;
	bool logLevel5;
	bool contextFails;
	s32 contextsLive;
	u32 helpShown;
};
extern struct grain_standin g_grainStandin;
void grain_standin_init(void);

#ifdef __cplusplus
}
#endif

#endif
