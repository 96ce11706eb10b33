/*
 * klp_grain_frag_reserve: the grain allocator's switch to the reserve policy
 * takes its limits from the configuration: the fragment reserve scale (GiB;
 * 500 for data and at most 50 for metadata by default) and ratio (percent of
 * the object's size, 20 by default), items "FragReserveScale" and
 * "FragReserveRatio" of "SPECIFICATION", settable from the merge-tree command.
 */
#include "kernel_patches/outside/grain/grain.h"
#include "kernel_patches/outside/kservices/kservices.h"
#include "kernel_patches/env/kp_bind.h"

#define GRAIN_BINDINGS(X)                                                                 \
	X(queryGrainAllocatorSpaceInfoExcludeFreeItem)                                    \
	X(getGrainObjTotalSize)                                                           \
	X(getPoolTierNum)                                                                 \
	X(judgessdFragment)                                                               \
	X(setTierPolicy)                                                                  \
	X(getGrainLogType)                                                                \
	X(grainDiagStrToInt)                                                              \
	X(getAdaptedSpaceId)                                                              \
	X(getGrainMergeMemCount)                                                          \
	X(g_grainDiagRegOps)                                                              \
	X(showMergeTreeItemNumHelp)
KP_BINDINGS(GRAIN_BINDINGS);

/* The allocator's counts are in units of 512 bytes; the policy code multiplies them by this before
   comparing with byte sizes. */
#define SECTOR 512ULL
#define GIB (1ULL << 30)
#define META_EXTRA_SPECIAL_TIER 314572800ULL   /* 300 MiB */
#define DATA_EXTRA_SPECIAL_TIER 1258291200ULL  /* 1200 MiB */
/* Compared with reservedMeta as a sector count, before it becomes bytes and without the special
   tier extra; 1572864000 sectors are 750 GiB. */
#define META_RAW_LIMIT 1572864000ULL
#define META_SCALE_MAX 50
#define DATA_SCALE_DEFAULT 500
#define RATIO_DEFAULT 20
#define CFG_REFRESH_CALLS 36

/* Zero means not configured: the policy code then uses its defaults. With two tiers, a nonzero
   value here or in the ratio also switches on the limit checks, which are otherwise skipped. */
u32 g_fragReserveScale;
EXPORT_SYMBOL_GPL(g_fragReserveScale);
u32 g_fragReserveRatio;
EXPORT_SYMBOL_GPL(g_fragReserveRatio);
/* Counts calls of updateFragPatchCfg. When it wraps at 2^32, one refresh comes after 4 calls
   instead of 36, as 2^32 leaves 4 when divided by 36. */
static u32 g_fragOptiCfgCnt;

u32 getFragReserveScale(void);
u32 getFragReserveRatio(void);
void setFragReserveScale(u32 value);
void setFragReserveRatio(u32 value);
void updateFragPatchCfg(void);

u32 getFragReserveScale(void)
{
	return g_fragReserveScale;
}
EXPORT_SYMBOL_GPL(getFragReserveScale);

u32 getFragReserveRatio(void)
{
	return g_fragReserveRatio;
}
EXPORT_SYMBOL_GPL(getFragReserveRatio);

/* One configured limit: its item, the name its texts use, where it lives. */
struct frag_limit {
	const char *key;
	const char *name;
	/* Points at the exported global itself, so a set or a refresh takes effect at the next policy
	   decision. */
	u32 *value;
};
static const struct frag_limit s_scale = { "FragReserveScale", "fragReserveScale", &g_fragReserveScale };
static const struct frag_limit s_ratio = { "FragReserveRatio", "fragReserveRatio", &g_fragReserveRatio };

/* Range checks belong to the caller: whatever value arrives here is stored. */
static void frag_set(const struct frag_limit *l, u32 value)
{
	char text[257];
	s32 rc;
	u32 old = *l->value;

	snprintf(text, sizeof(text), "%u", value);
	/* The configuration is written before the variable. If that fails, the function returns with
	   the old limit still in force, so memory does not run ahead of what is stored. */
	rc = ECONF_ModifyConfig("SPECIFICATION", l->key, text);
	if (rc != 0) {
		DBG_Print("Set %s to %u failed, result(%d).\n", l->name, value, rc);
		return;
	}
	*l->value = value;
	DBG_Print("Set %s from %u to %u success.\n", l->name, old, value);
	DBG_Log(GRAIN_MID, DBG_LOG_INFO, __func__, __LINE__, 0, "Set %s from %u to %u success.", l->name, old, value);
}

void setFragReserveScale(u32 value)
{
	frag_set(&s_scale, value);
}
EXPORT_SYMBOL_GPL(setFragReserveScale);

void setFragReserveRatio(u32 value)
{
	frag_set(&s_ratio, value);
}
EXPORT_SYMBOL_GPL(setFragReserveRatio);

static void frag_refresh(const struct frag_limit *l, bool trace)
{
	CST_ITEM_S item;
	u32 value;

	memset(&item, 0, sizeof(item));
	/* Here 0 means failure, the reverse of ECONF_ModifyConfig above. A missing item leaves the
	   current limit as it is rather than resetting it to 0. */
	if (CST_GetItem("SPECIFICATION", l->key, &item) == 0) {
		DBG_Log(GRAIN_MID, DBG_LOG_ERR, __func__, __LINE__, 0, "Get %s failed.", l->name);
		return;
	}
	value = (u32)ZULT_StrToU64(item.value);
	if (trace)
		DBG_Log(GRAIN_MID, DBG_LOG_DBG, __func__, __LINE__, 0, "%s is : %u", l->name, value);
	/* Writing only on a difference keeps the information line to real changes, since this runs
	   again at every refresh. */
	if (value != *l->value) {
		DBG_Log(GRAIN_MID, DBG_LOG_INFO, __func__, __LINE__, 0, "Update %s value from %u to %u.", l->name, *l->value,
			value);
		*l->value = value;
	}
}

void updateFragPatchCfg(void)
{
	/* The counter is raised before the test, so the first read happens on call 36, not call 1, and
	   then on 72, 108 and so on. */
	if (++g_fragOptiCfgCnt % CFG_REFRESH_CALLS != 0)
		return;
	frag_refresh(&s_scale, true);
	frag_refresh(&s_ratio, false);
}
EXPORT_SYMBOL_GPL(updateFragPatchCfg);

/* Decides separately for metadata and data whether to reserve. The assignments made here only ever
   store GRAIN_POLICY_RESERVE, so a policy the caller already set is not cleared by them. Returns
   0, or the query's error with the result untouched. */
s32 judgeGrainAllocForPolicy(GRAIN_OBJ_S *grain, GRAIN_POLICY_REQ_S *policy, GRAIN_POLICY_RESULT_S *result)
{
	GRAIN_SPACE_INFO_S info;
	const GRAIN_RESERVE_SET_S *set;
	u64 meta, data, free, extra = 0, total, metaScale, dataScale, ratio;
	u32 tierNum, fragment;
	s32 rc;

	if (grain->skipPolicy)
		return 0;
	memset(&info, 0, sizeof(info));
	rc = KP(queryGrainAllocatorSpaceInfoExcludeFreeItem)(grain->allocator, &info);
	if (rc != 0) {
		DBG_Log(GRAIN_MID, DBG_LOG_ERR, __func__, __LINE__, 0, "Query grain allocator space info failed.");
		return rc;
	}
	/* Tier type 0 reads the first set; 1, 2 and any other value read the second. */
	set = &info.set[policy->tierType == 0 ? 0 : 1];
	meta = set->reservedMeta * SECTOR;
	data = set->reservedData * SECTOR;
	free = set->reservedFree * SECTOR;
	/* The first tier decides the metadata extra and the second the data extra; the two are
	   independent. */
	if (policy->tier[0].tierType == GRAIN_TIER_TYPE_SPECIAL)
		meta += META_EXTRA_SPECIAL_TIER;
	if (policy->tier[1].tierType == GRAIN_TIER_TYPE_SPECIAL) {
		data += DATA_EXTRA_SPECIAL_TIER;
		extra = DATA_EXTRA_SPECIAL_TIER;
	}
	/* Applies whatever the number of tiers or the configured limits. Both comparisons are strict,
	   and the second is in bytes with any special tier extra included in meta. */
	if (set->reservedMeta > META_RAW_LIMIT && meta > 8 * free)
		result->metaPolicy = GRAIN_POLICY_RESERVE;

	total = KP(getGrainObjTotalSize)(grain);
	tierNum = KP(getPoolTierNum)(grain);
	/* Gets the reserved data without the special tier extra, unlike setTierPolicy below, which
	   gets the enlarged figure. */
	fragment = KP(judgessdFragment)(policy->tier[1].tierType, total, set->reservedData * SECTOR);

	/* The configured scale can lower the metadata limit but not lift it over 50: 20 gives 20, 100
	   gives 50, and 0 gives 50. The data limit follows the same setting without that cap. */
	metaScale = g_fragReserveScale == 0 ? META_SCALE_MAX : min_t(u64, g_fragReserveScale, META_SCALE_MAX);
	dataScale = g_fragReserveScale == 0 ? DATA_SCALE_DEFAULT : g_fragReserveScale;
	ratio = g_fragReserveRatio == 0 ? RATIO_DEFAULT : g_fragReserveRatio;

	/* Runs before the configured limits, so those can still raise a policy to reserve after the
	   tier policy has had its say. */
	if (tierNum == 2) {
		KP(setTierPolicy)(meta, data, total, policy->tierType, result, fragment);
		if (policy->tierType == 1) {
			/* At most 10/9 of what tier 1 holds (its three counts in
			 * bytes, plus the extra of a special second tier). */
			unsigned __int128 held = (unsigned __int128)(info.tierOneAlloc + info.tierOneFree + info.tierOneMerge) *
							 SECTOR + extra;
			/* Cross multiplication avoids a rounding division, and 128 bits keep the products from
			   overflowing. With 1000 GiB held, 1111 GiB used passes (9999 <= 10000) and 1112 GiB
			   does not (10008). */
			if ((unsigned __int128)grain->tierOneUsed * 9 <= held * 10)
				result->dataPolicy = GRAIN_POLICY_RESERVE;
		}
	}
	/* With two tiers and both settings 0, the decision stays with the tier policy. One nonzero
	   setting enables all four comparisons, the other setting then taking its default. */
	if (tierNum != 2 || g_fragReserveScale != 0 || g_fragReserveRatio != 0) {
		/* True when metadata exceeds 5 percent of the object: 6 GiB of 100 GiB gives 100 < 120.
		   Exactly 5 percent does not count. */
		if (total < 20 * meta || meta > metaScale * GIB)
			result->metaPolicy = GRAIN_POLICY_RESERVE;
		/* True when data exceeds ratio percent of the object. For 1 TiB at 20 percent, 205 GiB
		   gives 20480 < 20500, while 204 GiB gives 20400 and passes. */
		if (ratio * total < 100 * data || data > dataScale * GIB)
			result->dataPolicy = GRAIN_POLICY_RESERVE;
	}
	/* Logs the limits in effect after defaults and cap, not the raw settings. */
	if (KP(getGrainLogType)(DBG_LOG_DBG)) {
		DBG_Log(GRAIN_MID, DBG_LOG_DBG, __func__, __LINE__, 0,
			"Alloc for Policy success. tierNum(%u) tierType(%d) reserveMetaSpace(%llu) reserveDataSpace(%llu) primarySize(%llu).",
			tierNum, policy->tierType, meta, data, total);
		DBG_Log(GRAIN_MID, DBG_LOG_DBG, __func__, __LINE__, 0,
			"Alloc for Policy success. metaReserveScale(%u) dataReserveScale(%u) dataReserveRatio(%u) metaPolicy(%u) dataPolicy(%u).",
			(u32)metaScale, (u32)dataScale, (u32)ratio, result->metaPolicy, result->dataPolicy);
	}
	return 0;
}

/* "setFragReserveScale N" and "setFragReserveRatio N": 0 (the default) or a
 * value in the range. */
static void frag_console_set(const char *text, const struct frag_limit *l, s64 min, s64 max)
{
	s64 v;

	if (KP(grainDiagStrToInt)(text, &v) != 0) {
		DBG_Print("invalid %s!.\n", l->name);
		return;
	}
	/* Zero is let through ahead of the range test because it restores the default. The value is
	   still signed here, so -20 is refused instead of turning into a large unsigned number. */
	if (v != 0 && (v < min || v > max)) {
		DBG_Print("Please input %lld~%lld number!.\n", min, max);
		return;
	}
	frag_set(l, (u32)v);
}

static void grain_show_merge_tree(u32 spaceId)
{
	static const char *const tiers[] = { "SSD tier:", "HDD tier:" };
	GRAIN_MERGE_COUNT_S c;
	/* Serves as a gate for the whole listing: without a context nothing is printed, and the single
	   exit after the loop gives it back. */
	void *ctx = KP(g_grainDiagRegOps).allocContext();
	u32 t;

	if (ctx == NULL) {
		DBG_Print("Alloc context failed.\n");
		return;
	}
	for (t = 0; t < ARRAY_SIZE(tiers); ++t) {
		/* A tier whose counts can't be read is left out together with its heading; the other tier
		   is still shown. */
		if (KP(getGrainMergeMemCount)(KP(getAdaptedSpaceId)(spaceId), t, &c) != 0)
			continue;
		DBG_PrintBuf("%s\n", tiers[t]);
		DBG_PrintBuf("Meta small tree item num:      %llu\n", c.metaSmall);
		DBG_PrintBuf("Meta big   tree item num:      %llu\n", c.metaBig);
		DBG_PrintBuf("Data small tree item num:      %llu\n", c.dataSmall);
		DBG_PrintBuf("Data big   tree item num:      %llu\n", c.dataBig);
		DBG_PrintBuf("Meta in  size:                 %lld\n", c.metaIn);
		DBG_PrintBuf("Meta out size:                 %lld\n", c.metaOut);
		DBG_PrintBuf("Data in  size:                 %lld\n", c.dataIn);
		DBG_PrintBuf("Data out size:                 %lld\n", c.dataOut);
	}
	KP(g_grainDiagRegOps).freeContext(ctx);
}

void showMergeTreeItemNum(s32 argc, char **argv)
{
	s64 spaceId;

	/* Each branch tests argc before it touches argv[2] or argv[3], so short commands fall through
	   to the help text. */
	if (argc == 4 && strcmp(argv[2], "setFragReserveScale") == 0) {
		frag_console_set(argv[3], &s_scale, 20, 500);
	} else if (argc == 4 && strcmp(argv[2], "setFragReserveRatio") == 0) {
		frag_console_set(argv[3], &s_ratio, 10, 20);
	} else if (argc == 3 && strcmp(argv[2], "getFragReserveScale") == 0) {
		DBG_Print("g_fragReserveScale is : %llu GB.\n", (u64)g_fragReserveScale);
	} else if (argc == 3 && strcmp(argv[2], "getFragReserveRatio") == 0) {
		DBG_Print("g_fragReserveRatio is : %llu .\n", (u64)g_fragReserveRatio);
	} else if (argc == 3) {
		/* Must stay after the two getters, which also have three words and would otherwise be
		   parsed as a space id. The upper bound keeps the cast to u32 from cutting the number. */
		if (KP(grainDiagStrToInt)(argv[2], &spaceId) != 0 || spaceId < 0 || spaceId > 0xFFFFFFFFLL) {
			DBG_Print("invalid spaceId!.\n");
			return;
		}
		grain_show_merge_tree((u32)spaceId);
	} else {
		KP(showMergeTreeItemNumHelp)();
	}
}

#include "kernel_patches/env/kp_patch.h"

KP_FORCE("judgeGrainAllocForPolicy");
KP_LIVEPATCH("grain", KP_REPLACE(judgeGrainAllocForPolicy), KP_REPLACE(showMergeTreeItemNum));
