/*
 * klp_pal_slow_fs: the slow file-system judgement of pal takes its threshold
 * and latency multiplier from the configuration (refreshed every 720 runs of
 * its task, set from "pal dentry showinfo"), and a remote controller's notify
 * registration is first looked up among a bounded number of entries of its
 * hash bucket so the same registration is not added twice.
 */
#include "kernel_patches/outside/pal/pal.h"
#include "kernel_patches/env/kp_bind.h"

/* Functions and variables of pal that the code reaches through KP(name). Both kinds go in the same
   list: setSlowTime is called and g_slowTime is read in the same way. */
#define PAL_BINDINGS(X)                                                              \
	X(getMaxFsIdNumber)                                                         \
	X(getSpaceCheckSlowFsSwitch)                                                \
	X(getPalDynConnMem)                                                         \
	X(setSlowTime)                                                              \
	X(g_slowTime)                                                               \
	X(g_slowMutiple)                                                            \
	X(g_lastNormalAvTime)                                                       \
	X(g_normalTime)                                                             \
	X(g_normalNum)                                                              \
	X(g_leaseReqNum)                                                            \
	X(getDentryCache)                                                           \
	X(palGetParamU32)                                                           \
	X(palGetParamU64)                                                           \
	X(isNodeNormal)                                                             \
	X(allocAndInitNotifyEntry)                                                  \
	X(insertEntry2NotifyList)                                                   \
	X(freeNotifyEntry)                                                          \
	X(triggerNotifyTaskSteps)                                                   \
	X(palRttBegin)                                                              \
	X(palRttEnd)                                                                \
	X(MY_PID)                                                                   \
	X(g_notifyInfo)
KP_BINDINGS(PAL_BINDINGS);

#define SECTION "SPECIFICATION"
#define KEY_SLOW_TIME "SPACE_PAL_SLOW_TIME_THRESHOLD"
#define KEY_SLOW_MUL "SPACE_PAL_SLOW_TIME_MULTI"
#define KEY_NOTIFY_SPEC "SPACE_REG_NOTIFY_SPEC_SWITCH"
/* getPalSlowTimeThresholdConfig tests its call counter before raising it, so the runs at counts 0,
   720, 1440 and so on read the configuration. */
#define SLOW_CFG_EVERY 720
#define SLOW_SAMPLES 4 /* a judgement changes on the sample after this many */
/* Both bounds are inclusive. 0 lies outside them and means that no duplicate scan is made. */
#define NOTIFY_SPEC_MIN 1000
#define NOTIFY_SPEC_MAX 8000
#define NOTIFY_SRC_ABNORMAL ((s32)0x8000AEA0)
/* Longer than the longest keyword, "showslowtime" with 12 letters, so the terminating zero takes
   part in the comparison and "show" does not match "showslowtime". */
#define KEYWORD_LEN 20
#define PAL_EINVAL (-22)

#define SLOW_LOG(level, ...) DBG_Log(PAL_MID, (level), __func__, __LINE__, 0, __VA_ARGS__)
#define NOTIFY_LOG(level, ...) DBG_Log(KP(MY_PID), (level), __func__, __LINE__, 0, __VA_ARGS__)
/* A console result goes to the log as well. */
#define REPORT(...)                                                                 \
	do {                                                                        \
		DBG_Print(__VA_ARGS__);                                             \
		DBG_Log(PAL_MID, DBG_LOG_INFO, __func__, __LINE__, 0, __VA_ARGS__); \
	} while (0)

/* 0 or a value from 1000 to 8000. Both triggerNotifyTask and the console write it, and
   remoteRegNotifyEntry takes it as its scan limit. */
u32 g_palRegNotifySpecSwitchUpf060;
/* Also counts the calls that read nothing. It starts at 0, so the first call reads the
   configuration. */
static u64 s_slowCfgCalls;

void getPalSlowTimeThresholdConfig(void);
void setPalSlowTimeThresholdConfig(u64 ns);
void setPalSlowTimeMulConfig(u64 mul);
void initPalRegNotifySpecSwitchFromConfigUpf060(void);
void setPalRegNotifySpecSwitchUpf060(u32 value);
u32 getPalRegNotifySpecSwitchUpf060(void);

/* One number of the SPECIFICATION section; false when it is missing or is not
 * a number. */
static bool spec_item(const char *key, u64 *value)
{
	/* Zeroed first so that no leftover stack bytes can be parsed as the value. */
	CST_ITEM_S item;
	memset(&item, 0, sizeof(item));
	if (CST_GetItem(SECTION, key, &item) != 1)
		return false;
	*value = ZULT_StrToU64(item.value);
	/* All ones is the sign for text that is no number, so 18446744073709551615 itself cannot be
	   configured. *value has been overwritten by then even when the result is false, so callers
	   test the result first. */
	return *value != ~0ULL;
}

/* Returns the result of the configuration write, 0 for success. Callers change the running value
   only after a 0. */
static s32 spec_store(const char *key, u64 value)
{
	/* Ample room: the largest u64 has 20 digits. */
	char text[257];
	snprintf(text, sizeof(text), "%llu", value);
	return ECONF_ModifyConfig(SECTION, key, text);
}

/* Refreshes the multiplier as well as the threshold. A key that is missing or holds no number
   leaves its running value as it is, and neither key depends on the other. */
void getPalSlowTimeThresholdConfig(void)
{
	u64 v;
	/* The count is raised even when the call returns early. The first call sees 0 and reads, the
	   next 719 see 1 to 719 and return, and the 721st sees 720 and reads again. */
	if (s_slowCfgCalls++ % SLOW_CFG_EVERY != 0)
		return;
	/* A threshold of 0 is accepted. No average is below 0, so normal samples then stop feeding the
	   normal latency. */
	if (spec_item(KEY_SLOW_TIME, &v) && v != KP(g_slowTime))
		KP(setSlowTime)(v);
	/* A multiplier of 0 would make the latency bound 0, and the second condition of the slow
	   judgement would no longer hold anything back. */
	if (spec_item(KEY_SLOW_MUL, &v) && v != 0 && v != KP(g_slowMutiple))
		KP(g_slowMutiple) = v;
}

/* The configuration is written first. If that fails, the running threshold stays, so the next
   refresh does not find a value that differs from the one in use. */
void setPalSlowTimeThresholdConfig(u64 ns)
{
	s32 rc = spec_store(KEY_SLOW_TIME, ns);
	if (rc != 0) {
		REPORT("Set Pal Slow Time to %llu failed, result(%d).\n", ns, rc);
		return;
	}
	KP(setSlowTime)(ns);
	REPORT("Set Pal Slow Time to %llu success.\n", ns);
}

/* A multiplier of 0, which the configuration never applies, is refused here
 * too. */
void setPalSlowTimeMulConfig(u64 mul)
{
	/* For 0 the store is skipped altogether, so the configuration keeps its earlier multiplier and
	   -22 is reported. */
	s32 rc = mul == 0 ? PAL_EINVAL : spec_store(KEY_SLOW_MUL, mul);
	if (rc != 0) {
		REPORT("Set Pal Slow Time Mul to %llu failed, result(%d).\n", mul, rc);
		return;
	}
	/* Takes effect when updateSlowFsTask next computes the latency bound, which needs at least one
	   normal sample. */
	KP(g_slowMutiple) = mul;
	REPORT("Set Pal Slow Time Mul to %llu success.\n", mul);
}

/* Judges one sampling period of a file system. isSlow changes only after a run of five samples of
   the other kind, so a single outlier does not flip it; normal samples also feed the average from
   which updateSlowFsTask derives the next bound. */
void updateSlowFs(PAL_SLOW_FS_S *fs)
{
	u32 come = fs->comeReqNum, out = fs->outReqNum;
	u64 total = fs->totalTime, avg = 0;
	bool slow;

	/* Cleared before any return, so requests of a period too quiet to judge are not carried into
	   the next one. */
	fs->comeReqNum = 0;
	fs->outReqNum = 0;
	fs->totalTime = 0;
	/* A quiet period neither extends nor breaks a run: slowCnt and normalCnt stay as they are. */
	if (come < KP(g_leaseReqNum)) {
		SLOW_LOG(DBG_LOG_DBG, "comeReqNum(%u) is less than %u", come, KP(g_leaseReqNum));
		return;
	}
	/* Requests came but none returned. That counts as slow, and it also keeps the division below
	   from dividing by 0. */
	if (out == 0) {
		SLOW_LOG(DBG_LOG_DBG, "IO is not back, comeReqNum(%u), outReqNum(%u)", come, out);
		slow = true;
	} else {
		avg = total / out;
		/* Both comparisons are strict. With a threshold of 1000 and a last bound of 8000, an
		   average of 5000 is not slow; while the bound is still 0, an average above 0 is judged by
		   the threshold alone. */
		slow = avg > KP(g_slowTime) && avg > KP(g_lastNormalAvTime);
	}

	if (slow) {
		fs->normalCnt = 0;
		fs->slowCnt++;
		/* Already slow: the count is cleared so that a new run starts from 0 once the file system
		   has turned normal. */
		if (fs->isSlow) {
			fs->slowCnt = 0;
		} else if (fs->slowCnt > SLOW_SAMPLES) {
			fs->isSlow = 1;
			fs->slowCnt = 0;
			SLOW_LOG(DBG_LOG_DBG, "change slowFs switch to %d", 1);
		}
		return;
	}
	fs->slowCnt = 0;
	fs->normalCnt++;
	if (fs->isSlow) {
		/* Mirrors the slow side: four normal samples make normalCnt 4, which is not above
		   SLOW_SAMPLES, and the fifth clears isSlow. */
		if (fs->normalCnt > SLOW_SAMPLES) {
			fs->isSlow = 0;
			fs->normalCnt = 0;
			SLOW_LOG(DBG_LOG_DBG, "change slowFs switch to %d", 0);
		}
		/* Samples taken while the file system is still marked slow, including the one that clears
		   the mark, stay out of the normal latency. */
		return;
	}
	/* A sample can be normal only because it is not above the last bound. One at or above the
	   threshold is kept out of the average, so the bound does not climb on its own results. */
	if (avg < KP(g_slowTime)) {
		KP(g_normalTime) += avg;
		KP(g_normalNum)++;
	}
	/* Normal samples need no count while the file system is normal; recovery has to start from 0
	   after it turns slow. */
	fs->normalCnt = 0;
}

/* The average normal latency times the multiplier; the average itself where
 * the product would not fit. */
static u64 normal_latency_bound(u64 avg, u64 mul)
{
	/* Dividing first tests the product without computing it. For an average of 400 and a
	   multiplier of 18446744073709551614 the quotient is 1, 400 exceeds it, and 400 is returned.
	   The test for 0 protects the division. */
	return mul != 0 && avg > ~0ULL / mul ? avg : avg * mul;
}

/* One run refreshes the settings, judges the file systems and then folds their normal averages
   into one bound for the next run. The bound is shared by the file systems, so it has to be
   computed after the loop. */
void updateSlowFsTask(void)
{
	u32 i, n;
	/* With the switch off the samples are not consumed, and the refresh counter does not advance. */
	if (!KP(getSpaceCheckSlowFsSwitch)())
		return;
	getPalSlowTimeThresholdConfig();
	n = KP(getMaxFsIdNumber)();
	for (i = 0; i < n; ++i) {
		PAL_SLOW_FS_S *fs = KP(getPalDynConnMem)(PAL_DYN_SLOW_FS, i);
		if (fs != NULL)
			updateSlowFs(fs);
	}
	/* Without a normal sample the earlier bound stays, and there is no division by 0. */
	if (KP(g_normalNum) != 0) {
		/* Averages of 400 and 600 give 1000 / 2 = 500, and a multiplier of 3 makes the bound 1500.
		   A file system with many requests weighs no more than one with few. */
		KP(g_lastNormalAvTime) = normal_latency_bound(KP(g_normalTime) / KP(g_normalNum), KP(g_slowMutiple));
		KP(g_normalTime) = 0;
		KP(g_normalNum) = 0;
	}
}

/* Takes a u64 so that a parsed number is tested at full width. */
static bool notify_spec_valid(u64 v)
{
	return v >= NOTIFY_SPEC_MIN && v <= NOTIFY_SPEC_MAX;
}

/* A missing key leaves the switch as it is, while a key with an unusable value turns it off. */
void initPalRegNotifySpecSwitchFromConfigUpf060(void)
{
	CST_ITEM_S item;
	u64 v;
	memset(&item, 0, sizeof(item));
	if (CST_GetItem(SECTION, KEY_NOTIFY_SPEC, &item) != 1)
		return;
	v = ZULT_StrToU64(item.value);
	/* The range is tested before narrowing: 4294968296 would become 1000 as a u32 and pass. */
	g_palRegNotifySpecSwitchUpf060 = notify_spec_valid(v) ? (u32)v : 0;
}

void setPalRegNotifySpecSwitchUpf060(u32 value)
{
	u32 old = g_palRegNotifySpecSwitchUpf060;
	s32 rc;
	/* 0 lies outside the range but is let through, since it turns the scan off. */
	if (value != 0 && !notify_spec_valid(value)) {
		REPORT("Set Pal Reg Notify Spec Switch error, Input value %u, Not in the specified range(1000~8000).\n",
		       value);
		return;
	}
	rc = spec_store(KEY_NOTIFY_SPEC, value);
	if (rc != 0) {
		REPORT("Set Pal Reg Notify Spec Switch to %u failed, result(%d).\n", value, rc);
		return;
	}
	/* Set only after the store succeeded. A value held in memory alone would be replaced at the
	   next triggerNotifyTask that finds the key. */
	g_palRegNotifySpecSwitchUpf060 = value;
	REPORT("Set Pal Reg Notify Spec Switch from %u to %u success.\n", old, value);
}

u32 getPalRegNotifySpecSwitchUpf060(void)
{
	SLOW_LOG(DBG_LOG_DBG, "g_palRegNotifySpecSwitchUpf060=%u.", g_palRegNotifySpecSwitchUpf060);
	return g_palRegNotifySpecSwitchUpf060;
}

/* Starts the notify steps on a context of their own unless they are running, segregated or
   switched off. The work itself is in triggerNotifyTaskSteps. */
void triggerNotifyTask(void)
{
	PAL_NOTIFY_INFO_S *info = &KP(g_notifyInfo);
	CONTEXT_S *ctx;

	if (info->triggerRunning) {
		NOTIFY_LOG(DBG_LOG_DBG, "Task is running.");
		return;
	}
	if (info->segregated) {
		NOTIFY_LOG(DBG_LOG_DBG, "Notify trigger task is segregated.");
		return;
	}
	if (!info->notifySwitch) {
		NOTIFY_LOG(DBG_LOG_DBG, "Notify switch closed.");
		return;
	}
	/* Read before the allocation, so a start that fails for lack of a context has still refreshed
	   the switch. */
	initPalRegNotifySpecSwitchFromConfigUpf060();
	ctx = allocContextAndScheduler(NULL, 64, 5, -2, KP(MY_PID), __func__);
	if (ctx == NULL) {
		NOTIFY_LOG(DBG_LOG_ERR, "Allocating context failed.");
		return;
	}
	/* Set only once there is a context, or a failed allocation would block later starts, and
	   before the dispatch, since the steps may begin at once. */
	info->triggerRunning = 1;
	initContextSafe(ctx, KP(triggerNotifyTaskSteps), 1);
	dispatchContextToIodWithLoc(ctx, __func__, __LINE__);
}

/* Whether the bucket holds the registration, looking at no more entries than
 * the switch allows; having looked at that many counts as holding it. */
static bool notify_entry_exists(const PAL_NOTIFY_BUCKET_S *b, const PAL_NOTIFY_REG_REQ_S *req, u32 limit)
{
	const PAL_NOTIFY_ENTRY_S *e;
	u32 passed = 0;
	list_for_each_entry(e, &b->head, node) {
		/* The notify id alone is not enough: two controllers may register the same id. */
		if (e->notifyId == req->notifyId && e->srcCtrlId == req->srcCtrlId)
			return true;
		/* With a limit of 1000, a bucket of 1000 other entries gives false; the 1001st is still
		   compared and then ends the scan with true. */
		if (++passed > limit)
			return true;
	}
	return false;
}

/* The registration ends: the bucket is released and the remote controller
 * gets code. */
static s32 notify_answer(PAL_NOTIFY_REG_PRIV_S *priv, PAL_NOTIFY_BUCKET_S *b, s32 code)
{
	/* The caller must hold the bucket's write lock and must not touch its list afterwards. */
	asyncWriteUnlock(&b->lock);
	priv->answer = code;
	priv->answered = 1;
	return CONTEXT_END;
}

/* Entered with the bucket write-locked. Each path passes through notify_answer once, which
   releases the lock and sets the answer, and returns CONTEXT_END. */
s32 remoteRegNotifyEntry(CONTEXT_S *ctx)
{
	PAL_NOTIFY_REG_PRIV_S *priv;
	PAL_NOTIFY_REG_REQ_S *req;
	PAL_NOTIFY_BUCKET_S *b;
	PAL_NOTIFY_ENTRY_S *entry = NULL;
	/* Copied once, so the test for 0 and the scan use the same limit even if the console changes
	   the switch meanwhile. */
	u32 limit = g_palRegNotifySpecSwitchUpf060;
	s32 rc;

	KP(palRttEnd)(ctx, 447);
	priv = getDataSafe(ctx);
	req = priv->req;
	/* Has to be the bucket the caller locked, since notify_answer unlocks this one. */
	b = &KP(g_notifyInfo).hash[priv->hashIndex % PAL_NOTIFY_BUCKETS];
	if (!KP(isNodeNormal)(req->srcCtrlId)) {
		notify_answer(priv, b, NOTIFY_SRC_ABNORMAL);
		NOTIFY_LOG(DBG_LOG_ERR, "Src nid(%hu) is abnormal.", req->srcCtrlId);
		return CONTEXT_END;
	}
	KP(palRttBegin)(ctx, 448);
	if (limit != 0) {
		NOTIFY_LOG(DBG_LOG_DBG, "hashIndex=%llu,notifyId=%llu,srcNid=%u.", priv->hashIndex, req->notifyId,
			   req->srcCtrlId);
		/* The sender gets 0, as for a new registration, but no entry is added and fsRegNum is not
		   raised. */
		if (notify_entry_exists(b, req, limit)) {
			KP(palRttEnd)(ctx, 448);
			notify_answer(priv, b, 0);
			NOTIFY_LOG(DBG_LOG_INFO, "Notify entry(fs id %llu, fid %llu, src ctrl id %hu, notify id %llu) exit.",
				   req->fsId, req->fid, req->srcCtrlId, req->notifyId);
			return CONTEXT_END;
		}
	}
	rc = KP(allocAndInitNotifyEntry)(req, &entry, 1);
	if (rc != 0) {
		notify_answer(priv, b, rc);
		NOTIFY_LOG(DBG_LOG_ERR, "Alloc and init notify entry failed(%d).", rc);
		return CONTEXT_END;
	}
	/* Logged before the insert, while the entry still belongs to this step alone. */
	NOTIFY_LOG(DBG_LOG_DBG,
		   "Local insert notify entry(fs id %llu, fid %llu, mask %u, src ctrl id %hu, notify id %llu, flag %u, fs bit map %u, reg fail bit map %u, unreg fail bit map %u) to list begin.",
		   entry->fsId, entry->fid, entry->mask, entry->srcCtrlId, entry->notifyId, entry->flag,
		   entry->fsBitMap, entry->regFailBitMap, entry->unregFailBitMap);
	rc = KP(insertEntry2NotifyList)(entry);
	KP(palRttEnd)(ctx, 448);
	if (rc != 0) {
		/* Not in the list: the entry is the registration's own to release,
		 * and nothing was registered. */
		NOTIFY_LOG(DBG_LOG_ERR, "Inert notify entry to remote list failed(%d).", rc);
		KP(freeNotifyEntry)(entry);
		return notify_answer(priv, b, rc);
	}
	notify_answer(priv, b, 0);
	/* The counter of a file system the space layer has. */
	if (req->fsId < KP(getMaxFsIdNumber)() && req->fsId < PAL_FS_IDS)
		atomic_inc(&KP(g_notifyInfo).fsRegNum[req->fsId]);
	return CONTEXT_END;
}

/* ---- "pal dentry showinfo" ---- */
enum { ROW_U, ROW_D, ROW_LL, ROW_MINMAX };
/* value serves the three single-number kinds and is cast back when printed; min and max serve
   ROW_MINMAX. */
struct dentry_row {
	const char *name;
	int kind;
	s64 value;
	u32 min, max;
};

static u32 hit_rate(const PAL_DENTRY_CACHE_S *c)
{
	if (c->hitNum == 0 || c->totalNum == 0)
		return 0;
	/* A whole percentage, rounded down. The multiplication comes first, since 25 / 100 alone would
	   already be 0. */
	return (u32)(c->hitNum * 100 / c->totalNum);
}

static void dentry_show(void)
{
	const PAL_DENTRY_CACHE_S *c = KP(getDentryCache)();
	/* Not static, because the initialisers read the live cache each time the command runs. */
	const struct dentry_row rows[] = {
		{ "Dentry switch", ROW_U, c->dentrySwitch, 0, 0 },
		{ "Hash Size", ROW_U, c->hashSize, 0, 0 },
		{ "Hash Mask", ROW_U, c->hashMask, 0, 0 },
		{ "Task Status", ROW_D, c->taskStatus, 0, 0 },
		{ "Max Dentry Number", ROW_U, c->maxDentryNum, 0, 0 },
		{ "Max Eliminate Number", ROW_U, c->maxEliminateNum, 0, 0 },
		{ "Min Eliminate Number", ROW_U, c->minEliminateNum, 0, 0 },
		{ "Hit Rate", ROW_U, hit_rate(c), 0, 0 },
		{ "Total Number", ROW_LL, (s64)c->totalNum, 0, 0 },
		{ "Hit Number", ROW_LL, (s64)c->hitNum, 0, 0 },
		{ "Used Number", ROW_U, c->usedNum, 0, 0 },
		{ "Invalid File System Number", ROW_U, c->invalidFsNum, 0, 0 },
		{ "Memory", ROW_LL, c->memory, 0, 0 },
		{ "Free Lru Number", ROW_U, c->freeLruNum, 0, 0 },
		{ "Reference Count No Zero Number", ROW_U, c->refNoZeroNum, 0, 0 },
		{ "Leak Number", ROW_U, c->leakNum, 0, 0 },
		{ "Name Hash", ROW_MINMAX, 0, c->nameHashMin, c->nameHashMax },
		{ "ID Hash", ROW_MINMAX, 0, c->idHashMin, c->idHashMax },
	};
	size_t i;

	DBG_PrintBuf("Dentry Cache(addr=%p,size=%u) Info:\n", (const void *)c, (u32)sizeof(*c));
	for (i = 0; i < ARRAY_SIZE(rows); ++i) {
		const struct dentry_row *r = &rows[i];
		switch (r->kind) {
		case ROW_U:
			DBG_PrintBuf("  %-30s = %u.\n", r->name, (u32)r->value);
			break;
		case ROW_D:
			DBG_PrintBuf("  %-30s = %d.\n", r->name, (s32)r->value);
			break;
		case ROW_LL:
			DBG_PrintBuf("  %-30s = %lld.\n", r->name, r->value);
			break;
		/* ROW_MINMAX ends here. */
		default:
			DBG_PrintBuf("  %-30s(Min=%u,Max=%u)\n", r->name, r->min, r->max);
			break;
		}
	}
}

static bool keyword_is(const char *arg, const char *word)
{
	return strncasecmp(arg, word, KEYWORD_LEN) == 0;
}

/* Two arguments: a setting and its number. */
static void dentry_set(char **argv)
{
	/* A further setting needs just a row here, as long as its setter takes one u64. */
	static const struct {
		const char *word;
		void (*set)(u64 v);
	} rows[] = {
		{ "setslowtime", setPalSlowTimeThresholdConfig },
		{ "setslowmul", setPalSlowTimeMulConfig },
	};
	size_t i;
	u64 v;
	for (i = 0; i < ARRAY_SIZE(rows); ++i)
		if (keyword_is(argv[0], rows[i].word) && KP(palGetParamU64)(argv[1], &v) == 0)
			rows[i].set(v);
}

/* One argument: a show keyword, or the notify switch as a number. */
static void dentry_one(const char *arg)
{
	u32 v;
	if (keyword_is(arg, "showslowtime"))
		DBG_Print("slow time threshold %llu(ns),mul(%llu).\n", KP(g_slowTime), KP(g_slowMutiple));
	else if (keyword_is(arg, "show"))
		DBG_Print("INFO: Get pal notify reg num is (%u).\n", getPalRegNotifySpecSwitchUpf060());
	else if (KP(palGetParamU32)(arg, &v) == 0)
		setPalRegNotifySpecSwitchUpf060(v);
}

/* Other argument counts change nothing, and the cache is shown in each case, after the setting or
   query. */
void showPalDentryInfoCmd(int argc, char **argv)
{
	if (argc == 2 && argv[0] != NULL && argv[1] != NULL)
		dentry_set(argv);
	else if (argc == 1 && argv[0] != NULL)
		dentry_one(argv[0]);
	dentry_show();
}

#include "kernel_patches/env/kp_patch.h"

KP_LIVEPATCH("pal", KP_REPLACE(updateSlowFs), KP_REPLACE(updateSlowFsTask), KP_REPLACE(showPalDentryInfoCmd),
	     KP_REPLACE_FIRST(remoteRegNotifyEntry), KP_REPLACE(triggerNotifyTask));
