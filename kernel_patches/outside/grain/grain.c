/*
 * grain (stand-in): the space information and sizes a test sets, the tier
 * policy and fragment judgement of two-tier pools, the console helpers, and
 * the originals of the decision (fixed limits of 50 GiB, 500 GiB and 20 %)
 * and of the merge-tree command.
 */
#include "kernel_patches/outside/grain/grain.h"
#include "kernel_patches/outside/kservices/kservices.h"
#include "kernel_patches/env/kp_bind.h"
#include "kernel_patches/env/kp_standin.h"

/* Holds the state that steers the grain helpers and records their calls, next to the original
   policy decision and merge-tree command. The decision queries the space information, converts one
   reserve set from sectors to bytes and compares it with the object's total size and with fixed
   caps. The helpers take their answers from g_grainStandin, so grain_standin_init has to run
   before a test sets its values. In a kernel build, a trigger runs the console command and then
   the decision, and checks the resulting data policy. */
struct grain_standin g_grainStandin;

static void *grain_alloc_context(void)
{
	/* One static byte serves as each context: callers get a non-NULL pointer, and contextsLive
	   shows whether allocations and frees balance. */
	static u8 ctx;
	if (g_grainStandin.contextFails)
		return NULL;
	g_grainStandin.contextsLive++;
	return &ctx;
}

static void grain_free_context(void *ctx)
{
	(void)ctx;
	g_grainStandin.contextsLive--;
}

GRAIN_DIAG_OPS_S g_grainDiagRegOps = { grain_alloc_context, grain_free_context };

void grain_standin_init(void)
{
	memset(&g_grainStandin, 0, sizeof(g_grainStandin));
	/* These defaults cannot be zero, so they are set after the clearing. */
	g_grainStandin.tierNum = 1;
	g_grainStandin.logLevel5 = true;
}

KP_STANDIN s32 queryGrainAllocatorSpaceInfoExcludeFreeItem(void *allocator, GRAIN_SPACE_INFO_S *info)
{
	(void)allocator;
	/* On a non-zero result info is left unwritten, so the caller must check the result before
	   reading it. */
	if (g_grainStandin.queryResult == 0)
		*info = g_grainStandin.info;
	return g_grainStandin.queryResult;
}

KP_STANDIN u64 getGrainObjTotalSize(GRAIN_OBJ_S *grain)
{
	(void)grain;
	return g_grainStandin.totalSize;
}

KP_STANDIN u32 getPoolTierNum(GRAIN_OBJ_S *grain)
{
	(void)grain;
	return g_grainStandin.tierNum;
}

KP_STANDIN u32 judgessdFragment(u32 tierType, u64 totalSize, u64 reservedData)
{
	(void)totalSize;
	g_grainStandin.judgeFragmentType = tierType;
	g_grainStandin.judgeFragmentData = reservedData;
	return g_grainStandin.fragment;
}

/* Two-tier pools: the data policy goes to reserve when the judged fragment
 * says so. */
KP_STANDIN void setTierPolicy(u64 meta, u64 data, u64 total, u32 tierType, GRAIN_POLICY_RESULT_S *result, u32 fragment)
{
	(void)tierType;
	g_grainStandin.setTierPolicyCalls++;
	g_grainStandin.setTierArgs[0] = meta;
	g_grainStandin.setTierArgs[1] = data;
	g_grainStandin.setTierArgs[2] = total;
	/* A zero fragment leaves dataPolicy as the caller had it; it is not reset. */
	if (fragment != 0)
		result->dataPolicy = GRAIN_POLICY_RESERVE;
}

KP_STANDIN bool getGrainLogType(u32 level)
{
	return level != 5 || g_grainStandin.logLevel5;
}

/* Decimal text to a number: 0 when it parses. */
KP_STANDIN s32 grainDiagStrToInt(const char *text, s64 *value)
{
	s64 v = 0;
	bool neg = false;
	if (text == NULL || *text == '\0')
		return -1;
	if (*text == '-') {
		neg = true;
		++text;
	}
	for (; *text != '\0'; ++text) {
		/* The bound is tested before the multiplication, so v can reach at most 1000000000009, far
		   inside s64. On a bad character value stays unwritten. */
		if (*text < '0' || *text > '9' || v > 100000000000LL)
			return -1;
		v = v * 10 + (*text - '0');
	}
	*value = neg ? -v : v;
	return 0;
}

KP_STANDIN u32 getAdaptedSpaceId(u32 spaceId) { return spaceId; }

KP_STANDIN s32 getGrainMergeMemCount(u32 spaceId, u32 tier, GRAIN_MERGE_COUNT_S *counts)
{
	memset(counts, 0, sizeof(*counts));
	/* The count depends on both arguments, so output shows which pair was asked: space 3, tier 1
	   gives 31. */
	counts->metaSmall = spaceId * 10 + tier;
	counts->dataBig = 7;
	counts->metaIn = -1;
	return 0;
}

KP_STANDIN void showMergeTreeItemNumHelp(void)
{
	g_grainStandin.helpShown++;
	DBG_Print("usage: grain mergetree <spaceId>\n");
}

KP_STANDIN s32 KP_ORIGINAL(judgeGrainAllocForPolicy)(GRAIN_OBJ_S *grain, GRAIN_POLICY_REQ_S *policy,
						       GRAIN_POLICY_RESULT_S *result)
{
	GRAIN_SPACE_INFO_S info;
	GRAIN_RESERVE_SET_S *set;
	u64 meta, data, total;
	s32 rc;
	KP_ORIGINAL_CALLED();
	/* Returns success without writing result, so the caller's policies stand. */
	if (grain->skipPolicy)
		return 0;
	rc = queryGrainAllocatorSpaceInfoExcludeFreeItem(grain->allocator, &info);
	if (rc != 0)
		return rc;
	/* Selector 0 uses the first set; any other value uses the second. */
	set = &info.set[policy->tierType == 0 ? 0 : 1];
	meta = set->reservedMeta * 512;
	data = set->reservedData * 512;
	total = getGrainObjTotalSize(grain);
	/* Metadata goes to reserve above one twentieth of the total or above 50 GiB. With a 200 GiB
	   object the share decides, at 10 GiB; from 1000 GiB upwards the fixed cap does. */
	if (total < 20 * meta || meta > (50ULL << 30))
		result->metaPolicy = GRAIN_POLICY_RESERVE;
	/* The same as data above one fifth of the total: for 1 TiB that is 204.8 GiB, while for 10 TiB
	   it would be 2 TiB, so the 500 GiB cap applies first. Being exactly at a limit does not
	   trigger it. */
	if (20 * total < 100 * data || data > (500ULL << 30))
		result->dataPolicy = GRAIN_POLICY_RESERVE;
	return 0;
}

KP_STANDIN void KP_ORIGINAL(showMergeTreeItemNum)(s32 argc, char **argv)
{
	(void)argc;
	(void)argv;
	KP_ORIGINAL_CALLED();
	showMergeTreeItemNumHelp();
}

#ifdef __KERNEL__
/* The scale set to 100 GiB from the console, then a 150 GiB data reserve on a
 * 10 TiB object: the patch puts data on the reserve policy, the original's
 * fixed 500 GiB does not. */
static GRAIN_POLICY_RESULT_S s_result;
static void call_console(void)
{
	static char w0[] = "diag", w1[] = "mergetree", w2[] = "setFragReserveScale", w3[] = "100";
	char *argv[] = { w0, w1, w2, w3 };
	showMergeTreeItemNum(4, argv);
}
static void call_judge(void)
{
	static GRAIN_OBJ_S grain;
	GRAIN_POLICY_REQ_S policy = { 0, { { 0 }, { 0 } } };
	memset(&s_result, 0, sizeof(s_result));
	g_grainStandin.totalSize = 10ULL << 40;
	/* Divided by 512 because the reserve sets count sectors; the decision multiplies it back. */
	g_grainStandin.info.set[0].reservedData = (150ULL << 30) / 512;
	judgeGrainAllocForPolicy(&grain, &policy, &s_result);
}
/* The order matters: the scale must be set from the console before the decision is taken. */
static const kp_standin_call s_grain_calls[] = { call_console, call_judge };

static const char *grain_trigger(void)
{
	static char buf[32];
	const char *answer = kp_run_calls(s_grain_calls, ARRAY_SIZE(s_grain_calls), buf, sizeof(buf));
	if (strcmp(answer, "patched") == 0 && s_result.dataPolicy != GRAIN_POLICY_RESERVE)
		return "scale not applied";
	/* 150 GiB is below both original data limits for 10 TiB, so the original must leave the
	   cleared dataPolicy at 0. */
	if (strcmp(answer, "original") == 0 && s_result.dataPolicy != 0)
		return "original limit wrong";
	return answer;
}
KP_STANDIN_TRIGGER(grain_trigger);

static int __init grain_init(void)
{
	grain_standin_init();
	return 0;
}
static void __exit grain_exit(void) {}
module_init(grain_init);
module_exit(grain_exit);
MODULE_LICENSE("GPL");
#endif
