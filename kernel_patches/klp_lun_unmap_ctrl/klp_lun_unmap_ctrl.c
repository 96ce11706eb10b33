/*
 * klp_lun_unmap_ctrl: a flow control for host unmap commands of lun. Unmap
 * requests of a LUN are queued and sent one at a time, delayed by how full the
 * LUN's space is, bounced busy when they wait too long or, for VMware hosts,
 * when another unmap of the LUN is in work. Its settings and the global unmap
 * switch live in the DEVLUN section of the configuration, are shown and set by
 * "devlun showunmapctrlinfo" and loaded on the first slow-status tick.
 */
#include "kernel_patches/outside/lun/lun.h"
#include "kernel_patches/env/kp_bind.h"
#include "kernel_patches/env/kp_ratelimit.h"

/* Symbols the code below reaches through KP(). A new use of KP() on another symbol needs its own
   row here. */
#define LUN_BINDINGS(X)                                                              \
	X(getLunCtrl)                                                               \
	X(getLunCurPossessWaterLevel)                                               \
	X(isLunInHangState)                                                         \
	X(execLunIodStep)                                                           \
	X(handleLocalLunUnmapIo)                                                    \
	X(updateLunSlowStatusData)                                                  \
	X(handleLunSlowStatus)                                                      \
	X(getDelayTimeForWaterLevel)                                                \
	X(getWaterLevel)                                                            \
	X(devlunMmlStrToInt)                                                        \
	X(devLunGetUsed)                                                            \
	X(initReqPrivInfo)                                                          \
	X(devLunSetIostatTime)                                                      \
	X(modifyLunWriteAllocReqToNew)                                              \
	X(checkLunPara)                                                             \
	X(g_lunUnmapIoTaskCtrl)                                                     \
	X(g_lunUnmapRatio)                                                          \
	X(g_lunSlowStatusTimerMgr)                                                  \
	X(g_lunSlowStatusCheckSwitch)                                               \
	X(g_globalUsedLunRBTreeRoot)                                                \
	X(g_maxLunNumber)                                                           \
	X(g_devLunReqOps)                                                           \
	X(g_lunUnmapReqOps)                                                         \
	X(g_lunWriteReqOps)                                                         \
	X(g_volsUtilQosIntf)
KP_BINDINGS(LUN_BINDINGS);

#define SECTION "DEVLUN"
/* As a setting, all ones means "no value": the getter treats it as missing and the setter doesn't
   store it. */
#define UNSET 0xFFFFFFFFu
#define BUSY ((s32)LUN_RESULT_BUSY)
#define OPC_FORBIDDEN 0x5C0A8000u
#define OPC_WRITE 4
#define OPC_WRITE_SLOW 0x128001u
#define OPC_23 23
#define HOST_VMWARE 7
/* hostIoPeriod is kept in jiffies but typed and shown in seconds; 3600 s is stored as 900000. */
#define JIFFIES_PER_S 250
#define CYCLE_MIN 1
#define CYCLE_MAX 10000
#define MAX_DELAY_MIN 1
#define MAX_DELAY_MAX 5000
#define TIMEOUT_LATENCY_FLOOR 5000000ULL
#define BUCKET 45000
#define BUCKET_PARAM 21600000ULL

/* Tested for exactly 1 in getThinLunInfo. Both the loader and the console store nothing but 0 or 1
   in it. */
u8 g_lunGlobalUnmapSwitch = 1;
/* 1 means the settings are still to be loaded, whatever the name suggests. The first run of
   devlunSlowStatusTimerProc clears it. */
u8 g_hasSetUnmapCtrlFlag = 1;
EXPORT_SYMBOL_GPL(g_hasSetUnmapCtrlFlag);

s32 devlunGetUnmapConfigItem(const char *key, void *out, const char *type);
s32 devlunSetUnmapConfigItem(const char *key, u32 value);
void devlunUpdateUnmapConfig(u32 cycleMilliSec);
void devlunChangeTimerInfo(u32 cycleMilliSec);
void setunmapctrlinfoPatch(int argc, char **argv);
void changeUnmapCtrlToBestConfig(void);
void devlunAsyncUnmapConfigFromIni(void);

#define CTRL (KP(g_lunUnmapIoTaskCtrl))
#define LOG(level, ...) DBG_Log(LUN_MID, (level), __func__, __LINE__, 0, __VA_ARGS__)
/* The bucket is static within each expansion, so every place that logs has its own limit and a
   busy one can't silence the others. */
#define LOG_LIMITED(...)                                                             \
	do {                                                                        \
		static struct kp_bucket bucket_;                                    \
		KP_LOG_LIMITED(&bucket_, BUCKET, BUCKET, LUN_MID, DBG_LOG_ERR, 0, __VA_ARGS__); \
	} while (0)

/* The cast holds only while base is the first member of LUN_REQ_S. */
static LUN_REQ_S *lun_req(REQ_S *req) { return (LUN_REQ_S *)req; }
static u32 lun_id_of(const REQ_S *req) { return (u32)req->objId; }

/* ---- Configuration ---- */

s32 devlunGetUnmapConfigItem(const char *key, void *out, const char *type)
{
	/* type decides how many bytes are written through out: Bool 1, Short 2, Int 4, Long 8. The
	   caller's variable must have that width. An unknown type writes nothing and still returns 0.
	   On -1 the variable keeps its old value, which callers use as their default. */
	CST_ITEM_S item;
	u32 v;
	memset(&item, 0, sizeof(item));
	/* Success is 1 here, while CST_SetItem reports it as 0. */
	if (CST_GetItem(SECTION, key, &item) != 1)
		return -1;
	/* Cut to 32 bits before the test for UNSET, so a "Long" item never carries more than 32 bits
	   either. */
	v = (u32)ZULT_StrToU64(item.value);
	if (v == UNSET)
		return -1;
	if (strcmp(type, "Bool") == 0)
		*(u8 *)out = v != 0;
	else if (strcmp(type, "Int") == 0)
		*(u32 *)out = v;
	else if (strcmp(type, "Short") == 0)
		*(u16 *)out = (u16)v;
	else if (strcmp(type, "Long") == 0)
		*(u64 *)out = v;
	return 0;
}
EXPORT_SYMBOL_GPL(devlunGetUnmapConfigItem);

s32 devlunSetUnmapConfigItem(const char *key, u32 value)
{
	CST_ITEM_S item;
	s32 rc;
	/* Skipping an unset value counts as success and leaves the stored item as it was. */
	if (value == UNSET)
		return 0;
	memset(&item, 0, sizeof(item));
	snprintf(item.value, 33, "%u", value);
	strncpy(item.name, key, sizeof(item.name) - 1);
	/* strncpy adds no terminator when the key fills the buffer. */
	item.name[sizeof(item.name) - 1] = '\0';
	rc = CST_SetItem(SECTION, &item);
	if (rc != 0) {
		LOG(DBG_LOG_ERR, "Set item %s value %u failed, ret %d.", key, value, rc);
		return -1;
	}
	/* Reached only once CST_SetItem has accepted the value, so a refused item isn't written to the
	   configuration. The return code is passed on as it is, while a failure above becomes -1. */
	rc = ECONF_ModifyConfig(SECTION, item.name, item.value);
	LOG(DBG_LOG_INFO, "Set item %s value %u ret %d.", key, value, rc);
	return rc;
}
EXPORT_SYMBOL_GPL(devlunSetUnmapConfigItem);

/* A u64 setting as an item: all ones in its low 32 bits means unset. */
static u32 low32(u64 v) { return (u32)v; }

void devlunUpdateUnmapConfig(u32 cycleMilliSec)
{
	/* The keys must be the same as those read in devlunAsyncUnmapConfigFromIni, or a saved setting
	   won't come back on load. The cycle is a parameter because it isn't read from CTRL like the
	   other timings. */
	const struct {
		const char *key;
		u32 value;
	} rows[] = {
		{ "globalUnmapSwitch", g_lunGlobalUnmapSwitch },
		{ "delayTimeForHigh", CTRL.delayTimeForHigh },
		{ "delayTimeForLow", CTRL.delayTimeForLow },
		{ "delayTimeForLessLow", CTRL.delayTimeForLessLow },
		{ "maxDelayTime", CTRL.maxDelayTime },
		{ "hostIoPeriod", low32(CTRL.hostIoPeriod) },
		{ "highWaterLevel", CTRL.highWaterLevel },
		{ "lowWaterLevel", CTRL.lowWaterLevel },
		{ "timeout", low32(CTRL.timeout) },
		{ "isSwitchOn", CTRL.isSwitchOn },
		{ "cycleMilliSec", cycleMilliSec },
	};
	size_t i;
	/* One item that can't be stored doesn't stop the rest; the setter logs its own failures. */
	for (i = 0; i < ARRAY_SIZE(rows); ++i)
		(void)devlunSetUnmapConfigItem(rows[i].key, rows[i].value);
	LOG(DBG_LOG_INFO, "Set unmap config to extend.ini");
}
EXPORT_SYMBOL_GPL(devlunUpdateUnmapConfig);

/* The timer runs every 1 to 10000 ms; any other period (a file without the
 * cycle gives 0) leaves it as it is. */
void devlunChangeTimerInfo(u32 cycleMilliSec)
{
	if (cycleMilliSec < CYCLE_MIN || cycleMilliSec > CYCLE_MAX) {
		LOG(DBG_LOG_WARN, "Unmap timer (%d) cycle %u ms is out of [1, 10000], not changed.", CTRL.timerId,
		    cycleMilliSec);
		return;
	}
	if (IOD_ModifyTimer(LUN_MID, (u32)CTRL.timerId, cycleMilliSec, devlunUnmapIoTimerProc, NULL) != 0)
		DBG_Print("modify timer (%d) cycleTime failed\n", CTRL.timerId);
}

/* devlunUnmapIoTimerProc tests isSwitchOn and sets isRunning under this same lock, so a change of
   the switch can't fall between the two. */
static void set_switch(u8 on)
{
	unsigned long flags;
	spin_lock_irqsave(&CTRL.lock, flags);
	CTRL.isSwitchOn = on;
	spin_unlock_irqrestore(&CTRL.lock, flags);
}

/* Defaults for a configuration without unmap settings. The flow control goes off before the
   thresholds change and stays off, so these values matter only once it is switched on.
   hostIoPeriod and the global switch keep their values, and nothing is saved. */
void changeUnmapCtrlToBestConfig(void)
{
	set_switch(0);
	CTRL.highWaterLevel = 70;
	CTRL.lowWaterLevel = 30;
	CTRL.delayTimeForHigh = 100;
	CTRL.delayTimeForLow = 50;
	CTRL.delayTimeForLessLow = 10;
	CTRL.maxDelayTime = 150;
	/* In jiffies, so 10 seconds at 250 per second. */
	CTRL.timeout = 2500;
	devlunChangeTimerInfo(100);
	LOG(DBG_LOG_INFO, "init patch and set unmap ctrl config success!");
}

/*
 * The delay a request may collect is bounded as the console bounds it: its
 * running total is 16 bits wide, so a larger bound from the file would never be
 * reached and the request would be delayed for good.
 */
static void load_max_delay(void)
{
	u32 v = 0;
	if (devlunGetUnmapConfigItem("maxDelayTime", &v, "Int") != 0)
		return;
	if (v < MAX_DELAY_MIN || v > MAX_DELAY_MAX) {
		LOG(DBG_LOG_WARN, "maxDelayTime %u from extend.ini is out of [1, 5000], keep %u.", v, CTRL.maxDelayTime);
		return;
	}
	CTRL.maxDelayTime = v;
}

void devlunAsyncUnmapConfigFromIni(void)
{
	u32 high, cycle = 0;
	u8 on;
	/* This item also tells whether settings were ever saved. Without it the defaults are used and
	   no other item is read; with it, any other missing item just keeps its present value. */
	if (devlunGetUnmapConfigItem("delayTimeForHigh", &high, "Int") != 0) {
		changeUnmapCtrlToBestConfig();
		return;
	}
	CTRL.delayTimeForHigh = high;
	(void)devlunGetUnmapConfigItem("globalUnmapSwitch", &g_lunGlobalUnmapSwitch, "Bool");
	(void)devlunGetUnmapConfigItem("delayTimeForLow", &CTRL.delayTimeForLow, "Int");
	(void)devlunGetUnmapConfigItem("delayTimeForLessLow", &CTRL.delayTimeForLessLow, "Int");
	load_max_delay();
	(void)devlunGetUnmapConfigItem("hostIoPeriod", &CTRL.hostIoPeriod, "Long");
	(void)devlunGetUnmapConfigItem("highWaterLevel", &CTRL.highWaterLevel, "Int");
	(void)devlunGetUnmapConfigItem("lowWaterLevel", &CTRL.lowWaterLevel, "Int");
	(void)devlunGetUnmapConfigItem("timeout", &CTRL.timeout, "Long");
	/* Read into a local because the switch may only change under the lock. It comes after the
	   delays and levels, so turning it on finds them already loaded. */
	if (devlunGetUnmapConfigItem("isSwitchOn", &on, "Bool") == 0)
		set_switch(on);
	(void)devlunGetUnmapConfigItem("cycleMilliSec", &cycle, "Int");
	devlunChangeTimerInfo(cycle);
	LOG(DBG_LOG_DBG, "Get unmap config from extend.ini");
}

/* ---- Console ---- */
static const char *true_false(u8 v) { return v ? "True" : "False"; }

static void show_info(void)
{
	LUN_UNMAP_IO_TASK_CTRL_S *c = &CTRL;
	DBG_Print("Unmap Time Ctrl Info\n");
	DBG_Print("  timerId                  :  %-10d\n", c->timerId);
	DBG_Print("  highWaterLevel           :  %-10u\n", c->highWaterLevel);
	DBG_Print("  lowWaterLevel            :  %-10u\n", c->lowWaterLevel);
	DBG_Print("  delayTimeForHigh (ms)    :  %-10u\n", c->delayTimeForHigh);
	DBG_Print("  delayTimeForLow (ms)     :  %-10u\n", c->delayTimeForLow);
	DBG_Print("  delayTimeForLessLow (ms) :  %-10u\n", c->delayTimeForLessLow);
	DBG_Print("  maxDelayTime (ms)        :  %-10u\n", c->maxDelayTime);
	/* Rounds up to whole seconds: 250 jiffies show as 1, 251 as 2. */
	DBG_Print("  hostIoPeriod (s)         :  %-10llu\n", (c->hostIoPeriod + JIFFIES_PER_S - 1) / JIFFIES_PER_S);
	DBG_Print("  timeout (jiffies)        :  %-10llu\n", c->timeout);
	DBG_Print("  isRunning                :  %s\n", true_false(c->isRunning));
	DBG_Print("  isSwitchOn               :  %s\n", true_false(c->isSwitchOn));
	DBG_Print("  isSupportUnmap           :  %s\n", true_false(g_lunGlobalUnmapSwitch));
	DBG_Print("\n");
	DBG_Print("Unmap Io Count Info\n");
	DBG_Print("  enqueueNum             :  %-10llu\n", (u64)atomic64_read(&c->enqueueNum));
	DBG_Print("  dequeueNumNormal       :  %-10llu\n", (u64)atomic64_read(&c->dequeueNumNormal));
	DBG_Print("  dequeueNumTimeout      :  %-10llu\n", (u64)atomic64_read(&c->dequeueNumTimeout));
	DBG_Print("  dequeueNumSwitchOff    :  %-10llu\n", c->dequeueNumSwitchOff);
	DBG_Print("  dequeueNumHangOrStop   :  %-10llu\n", c->dequeueNumHangOrStop);
	DBG_Print("  delayTimeForHighNum    :  %-10llu\n", c->delayTimeForHighNum);
	DBG_Print("  delayTimeForLowNum     :  %-10llu\n", c->delayTimeForLowNum);
	DBG_Print("  delayTimeForLessLowNum :  %-10llu\n", c->delayTimeForLessLowNum);
	DBG_Print("  maxDelayTimeNum        :  %-10llu\n", c->maxDelayTimeNum);
	DBG_Print("\n");
	DBG_Print("Unmap Global Info\n");
	DBG_Print("  unmapRatio             :  %-10u\n", KP(g_lunUnmapRatio));
	DBG_Print("\n");
}

void showunmapctrlinfo(int argc, char **argv)
{
	DBG_Print("\n");
	/* The bare command has two words and shows the settings. Any other count goes to the setter,
	   which prints the usage unless it gets all parameters. */
	if (argc == 2)
		show_info();
	else
		setunmapctrlinfoPatch(argc, argv);
}

/* The ranges are repeated as numbers and messages in setunmapctrlinfoPatch; change them together. */
static const char *const s_usage[] = {
	"  Input is illegal.",
	"  Usage: devlun showunmapctrlinfo [delayTimeForHigh] [delayTimeForLow] [delayTimeForLessLow] [maxDelayTime] "
	"[hostIoPeriod] [highWaterLevel] [lowWaterLevel] [timeout] [cycleMilliSec] [unmapSwitch] [unmapSupportSwitch]",
	"  delayTimeForHigh    : [1, 1000], uint: ms",
	"  delayTimeForLow     : [1, 500], uint: ms",
	"  delayTimeForLessLow : [1, 250], uint: ms",
	"  maxDelayTime        : [1, 5000], uint: ms",
	"  hostIoPeriod        : [1, 3600], uint: s",
	"  highWaterLevel      : [1, 100], must bigger than lowWaterLevel",
	"  lowWaterLevel       : [1, 100]",
	"  timeout             : [1, 2500], unit:jiffes",
	"  cycleMilliSec       : [1, 10000], uint: ms",
	"  unmapSwitch         : 0: Off;1: On",
	"  unmapSupportSwitch  : 0: Off;1: On",
};

/* One numeric parameter within [min, max]; else its message. */
static bool console_param(const char *text, u32 min, u32 max, u32 *v, const char *message)
{
	/* When the range test fails, *v already holds the refused number, so callers must not use it
	   after false. */
	if (KP(devlunMmlStrToInt)(text, v, 1) == 0 && *v >= min && *v <= max)
		return true;
	DBG_Print("%s\n", message);
	return false;
}

void setunmapctrlinfoPatch(int argc, char **argv)
{
	/* Everything is parsed into locals first. CTRL is touched only when all parameters are good,
	   so a bad one leaves the settings as they were. */
	u32 high, low, lessLow, maxDelay, period, highLevel, lowLevel, timeout, cycle, onOff, support;
	size_t i;

	/* Two command words plus eleven parameters; there is no way to set only some of them. */
	if (argc != 13) {
		for (i = 0; i < ARRAY_SIZE(s_usage); ++i)
			DBG_Print("%s\n", s_usage[i]);
		return;
	}
	/* The checks stop at the first bad parameter, so one error is reported at a time. Indexes 7
	   and 8 are missing from the list because getWaterLevel reads the two levels from argv itself. */
	if (KP(getDelayTimeForWaterLevel)(argv, &high, &low, &lessLow) != 0 ||
	    !console_param(argv[5], 1, 5000, &maxDelay, " Param maxDelayTime is error.[1, 5000], uint: ms") ||
	    !console_param(argv[6], 1, 3600, &period, " Param hostIoPeriod is error.[1, 3600], uint: s") ||
	    KP(getWaterLevel)(argv, &highLevel, &lowLevel) != 0 ||
	    !console_param(argv[9], 1, 2500, &timeout, " Param timeout_duration is error.[1, 2500], uint: jiffes") ||
	    !console_param(argv[10], CYCLE_MIN, CYCLE_MAX, &cycle, " Param cycleMilliSec is error.[1, 10000], uint: ms") ||
	    !console_param(argv[11], 0, 1, &onOff, " Param unmapSwtich is error. 0: Off;1: On") ||
	    !console_param(argv[12], 0, 1, &support, " Param unmapSupportSwtich is error. 0: Off;1: On"))
		return;

	g_lunGlobalUnmapSwitch = (u8)support;
	CTRL.delayTimeForHigh = high;
	CTRL.delayTimeForLow = low;
	CTRL.delayTimeForLessLow = lessLow;
	CTRL.maxDelayTime = maxDelay;
	/* Widened before multiplying; the result is in jiffies, so 20 seconds become 5000. */
	CTRL.hostIoPeriod = (u64)period * JIFFIES_PER_S;
	CTRL.highWaterLevel = highLevel;
	CTRL.lowWaterLevel = lowLevel;
	CTRL.timeout = timeout;
	/* Switched last, so the flow control starts with the new delays and levels. */
	set_switch((u8)onOff);
	devlunChangeTimerInfo(cycle);
	DBG_Print("  Set unmap ctrl info: delayTimeForHigh(%u ms) delayTimeForLow(%u ms) delayTimeForLessLow(%u ms) "
		  "maxDelayTime(%u ms) hostIoPeriod(%llu s) highWaterLevel(%u) lowWaterLevel(%u) timeout(%llu) "
		  "cycleMilliSec(%u) unmaptSwitch(%u) unmapSupportSwitch(%u).\n",
		  high, low, lessLow, maxDelay, (u64)period, highLevel, lowLevel, (u64)timeout, cycle, onOff, support);
	/* Saved so that the next load restores these values. */
	devlunUpdateUnmapConfig(cycle);
}

/* ---- Unmap requests ---- */

/* The request goes back busy through the completion of its current step. */
static void bounce_busy(LUN_REQ_S *r)
{
	r->base.result = BUSY;
	/* index already points past the step in work, so it must be at least 1 here. The callback
	   takes the request over; don't touch it afterwards. */
	r->stepCtx.steps[r->stepCtx.index - 1].done(&r->base);
}

/* True means the request has been taken over, either queued or sent back busy, and the caller must
   leave it alone. False means it isn't under flow control and goes the normal way: no LUN, no
   unmap mark, or the switch is off. */
bool isEnterUnmapIoHandle(REQ_S *req)
{
	LUN_REQ_S *r = lun_req(req);
	LUN_CTRL_S *lun = KP(getLunCtrl)(lun_id_of(req));
	LUN_UNMAP_PART_S *u;

	if (lun == NULL || !r->priv.unmapMark)
		return false;
	u = &lun->unmap;
	/* Cleared before the switch is tested, so a request that skips the queue doesn't carry an old
	   time. */
	r->priv.enqueueTime = 0;
	if (!CTRL.isSwitchOn)
		return false;

	spin_lock(&lun->lock);
	/* Such a request never waits behind another. It goes back busy if an unmap is queued or in
	   work, and it is the host's turn to try again. */
	if ((r->ioFlag[3] & LUN_UNMAP_IO_FLAG_ONE_AT_A_TIME) && (!list_empty(&u->unmapWaitList) || u->unmapBusy)) {
		/* Released first, so the completion doesn't run under the LUN's lock. */
		spin_unlock(&lun->lock);
		bounce_busy(r);
		LOG(DBG_LOG_DBG, "there has unmap still processing, unmap IO back with busy!");
		return true;
	}
	spin_unlock(&lun->lock);

	(void)KP(getLunCurPossessWaterLevel)(&u->level);
	INIT_LIST_HEAD(&r->priv.unmapNode);
	r->priv.delayMs = 0;
	/* The timer measures the waiting time from here. */
	r->priv.enqueueTime = jiffies;
	/* genLunScsiIo raises the LUN's count with host writes; this keeps its value at the time of
	   queueing. */
	r->priv.hostWriteCount = u->hostWriteCount;
	atomic64_inc(&CTRL.enqueueNum);
	spin_lock(&lun->lock);
	/* Added at the tail and taken from the head, so unmaps leave in the order they came. */
	list_add_tail(&r->priv.unmapNode, &u->unmapWaitList);
	spin_unlock(&lun->lock);

	/* This starts the oldest waiting request, not necessarily the one just queued. If an unmap is
	   in work, dequeueUnmapIo gives NULL, which sendUnmapIo2Process accepts, and the new request
	   simply stays in the queue. */
	sendUnmapIo2Process(dequeueUnmapIo(lun));
	return true;
}

/* Gives the oldest waiting unmap, or NULL if there is none or one is in work. unmapBusy is set
   under the same lock that takes the request off the list, so two callers can't both start one.
   Until the flag is cleared, nothing more leaves this LUN's queue. */
REQ_S *dequeueUnmapIo(LUN_CTRL_S *lunCtrl)
{
	LUN_REQ_S *r = NULL;
	LUN_UNMAP_PART_S *u;
	if (lunCtrl == NULL)
		return NULL;
	u = &lunCtrl->unmap;
	spin_lock(&lunCtrl->lock);
	if (!u->unmapBusy && !list_empty(&u->unmapWaitList)) {
		u->unmapBusy = 1;
		r = list_first_entry(&u->unmapWaitList, LUN_REQ_S, priv.unmapNode);
		list_del_init(&r->priv.unmapNode);
		atomic64_inc(&CTRL.dequeueNumNormal);
		/* A flag left set would make sendUnmapIo2Process send the request at once, without any
		   delay for the water level. */
		r->ioFlag[3] &= (u8)~LUN_UNMAP_IO_FLAG_DELAYED_ONCE;
	}
	spin_unlock(&lunCtrl->lock);
	return r != NULL ? &r->base : NULL;
}

static void send_now(LUN_REQ_S *r)
{
	/* The step count and the ops have to be in place before the step runs, as both are handed to
	   execLunIodStep. */
	r->stepCtx.count++;
	r->base.ops = &KP(g_lunWriteReqOps);
	KP(execLunIodStep)(&r->stepCtx, &r->base);
}

/* The delay of a request by the LUN's water level (counted); the lowest level
 * marks the request delayed once. */
static u32 level_delay(LUN_REQ_S *r, LUN_CTRL_S *lun)
{
	/* A level equal to a threshold falls in the upper band. With the defaults of 70 and 30, level
	   70 gives 100 ms, level 30 gives 50 ms and level 29 gives 10 ms. */
	u32 level = KP(getLunCurPossessWaterLevel)(&lun->unmap.level);
	if (level >= CTRL.highWaterLevel) {
		CTRL.delayTimeForHighNum++;
		return CTRL.delayTimeForHigh;
	}
	if (level >= CTRL.lowWaterLevel) {
		CTRL.delayTimeForLowNum++;
		return CTRL.delayTimeForLow;
	}
	CTRL.delayTimeForLessLowNum++;
	/* Below the low level one delay is enough: the next time sendUnmapIo2Process sees the request,
	   this flag sends it on. */
	r->ioFlag[3] |= LUN_UNMAP_IO_FLAG_DELAYED_ONCE;
	return CTRL.delayTimeForLessLow;
}

/* Either sends the request on or delays it by one more slice; delayMs adds up the slices. With a
   high level, a delay of 100 and a bound of 150, the first two passes see 0 and 100 and delay it,
   and the third sees 200 and sends it. The bound is tested before a slice is added, so the total
   can pass it. */
void sendUnmapIo2Process(REQ_S *req)
{
	LUN_REQ_S *r;
	LUN_CTRL_S *lun;
	u32 delay, total;

	if (req == NULL)
		return;
	r = lun_req(req);
	lun = KP(getLunCtrl)(lun_id_of(req));
	/* Also sends at once when delaying makes no sense: the LUN has no control structure, hangs, or
	   has a status other than 1. The null test must stay ahead of the status test. maxDelayTimeNum
	   counts all these cases, not just requests that reached the bound. */
	if (lun == NULL || r->priv.delayMs >= CTRL.maxDelayTime || KP(isLunInHangState)(lun_id_of(req)) ||
	    lun->unmap.status != 1 || (r->ioFlag[3] & LUN_UNMAP_IO_FLAG_DELAYED_ONCE)) {
		CTRL.maxDelayTimeNum++;
		LOG(DBG_LOG_DBG, "1:req delay for (%d)ms", r->priv.delayMs);
		send_now(r);
		return;
	}
	delay = level_delay(r, lun);
	/* A delay setting of 0 turns off the waiting for that band. */
	if (delay == 0) {
		send_now(r);
		return;
	}
	/* The 16-bit total stops at its top instead of starting again at 0. */
	total = (u32)r->priv.delayMs + delay;
	r->priv.delayMs = (u16)(total > 0xFFFF ? 0xFFFF : total);
	/* Set before the handover, because the delay queue may start the request as soon as it has it. */
	r->base.ops = &KP(g_lunUnmapReqOps);
	(void)IOD_AddDelayStartQ(LUN_MID, delay, req);
}

/* Works in two phases. The scan gathers timed-out requests from all used LUNs on a private list
   under the tree lock, and they are sent back busy after that lock is released, so completions
   don't run under it. With the switch off, the tick does nothing. */
void devlunUnmapIoTimerProc(void *data)
{
	LUN_UNMAP_SCAN_CTX_S scan;
	LUN_REQ_S *r, *n;
	unsigned long flags;
	u64 count = 0;
	(void)data;

	spin_lock_irqsave(&CTRL.lock, flags);
	/* A tick that arrives while an earlier run is still going leaves at once. Testing and setting
	   isRunning under one hold of the lock is what keeps two runs apart. */
	if (CTRL.isRunning || !CTRL.isSwitchOn) {
		spin_unlock_irqrestore(&CTRL.lock, flags);
		return;
	}
	CTRL.isRunning = 1;
	spin_unlock_irqrestore(&CTRL.lock, flags);

	INIT_LIST_HEAD(&scan.timedOut);
	/* One time for the whole scan, so all requests are measured against the same moment. */
	scan.now = jiffies;
	scan.value = 125;
	spin_lock(&KP(g_globalUsedLunRBTreeRoot).lock);
	scanRbTreewithFuncIntf(&KP(g_globalUsedLunRBTreeRoot), KP(handleLocalLunUnmapIo), &scan);
	spin_unlock(&KP(g_globalUsedLunRBTreeRoot).lock);

	list_for_each_entry_safe(r, n, &scan.timedOut, priv.unmapNode) {
		list_del_init(&r->priv.unmapNode);
		/* Logged before the request goes back, since its fields may not be read after that. */
		LOG_LIMITED("Unmap req is time out, lun id %u, lba %llu, len %u, time(%llu jiffes-%llu jiffes).",
			    lun_id_of(&r->base), r->base.lba, r->base.len, CTRL.timeout,
			    (u64)(scan.now - r->priv.enqueueTime));
		bounce_busy(r);
		count++;
	}
	atomic64_add(count, &CTRL.dequeueNumTimeout);
	spin_lock_irqsave(&CTRL.lock, flags);
	/* Every later tick returns early unless this is cleared. */
	CTRL.isRunning = 0;
	spin_unlock_irqrestore(&CTRL.lock, flags);
}

/* Ten times the normal latency (the latency itself where that would not fit),
 * never below 5,000,000. */
static u64 timeout_latency(u64 normal)
{
	/* 400,000 gives 4,000,000 and is raised to the floor; 700,000 gives 7,000,000. */
	u64 t = normal > ~0ULL / 10 ? normal : normal * 10;
	return t > TIMEOUT_LATENCY_FLOOR ? t : TIMEOUT_LATENCY_FLOOR;
}

/* Needs two passes over the LUNs. The first adds up latencies in the manager, from which the
   average and the timeout latency are worked out; the second judges each LUN by them. Swapping or
   merging the passes would judge LUNs by unfinished numbers. */
void devlunSlowStatusTimerProc(void *data)
{
	LUN_SLOW_STATUS_TIMER_MGR_S *m = &KP(g_lunSlowStatusTimerMgr);
	RB_TREE_S *tree = &KP(g_globalUsedLunRBTreeRoot);
	unsigned long flags;
	(void)data;

	/* Stands before the check of the slow-status switch, so the unmap settings are loaded even
	   when that check is off. The flag is cleared first, so the load runs once, whether or not it
	   finds settings. */
	if (g_hasSetUnmapCtrlFlag) {
		g_hasSetUnmapCtrlFlag = 0;
		devlunAsyncUnmapConfigFromIni();
	}
	spin_lock_irqsave(&m->lock, flags);
	if (m->running || !KP(g_lunSlowStatusCheckSwitch)) {
		spin_unlock_irqrestore(&m->lock, flags);
		return;
	}
	m->running = 1;
	spin_unlock_irqrestore(&m->lock, flags);

	m->startTime = jiffies;
	/* The first scan adds to these, so sums from the last tick must not remain. */
	m->normalAvgLatencySum = 0;
	m->normalLunNum = 0;
	m->normalAvgLatency = 0;
	m->timeoutAvgLatency = 0;
	/* Held across both scans, so they see the same set of LUNs. */
	spin_lock(&tree->lock);
	scanRbTreewithFuncIntf(tree, KP(updateLunSlowStatusData), m);
	/* With no normal LUN the average stays 0, and the timeout latency comes out as its floor. */
	if (m->normalLunNum != 0)
		m->normalAvgLatency = m->normalAvgLatencySum / m->normalLunNum;
	m->timeoutAvgLatency = timeout_latency(m->normalAvgLatency);
	LOG(DBG_LOG_DBG, "normalAvgLatency %llu, normalAvgLatencySum %llu, normalLunNum %llu, timeoutAvgLatency %llu.",
	    m->normalAvgLatency, m->normalAvgLatencySum, m->normalLunNum, m->timeoutAvgLatency);
	scanRbTreewithFuncIntf(tree, KP(handleLunSlowStatus), m);
	spin_unlock(&tree->lock);

	spin_lock_irqsave(&m->lock, flags);
	m->running = 0;
	spin_unlock_irqrestore(&m->lock, flags);
}

/* Only sets bits and clears none, so the caller's earlier flags survive; flags must have at least
   three bytes. Type 0x09 sets 0x04 in flags[1] and 0x04 in flags[2], and with the flow control on
   also 0x02 in flags[2]. */
void setFlagByScsiIoExtendType(u8 type, u8 *flags)
{
	if (type & 0x01)
		flags[1] |= 0x04;
	if (type & 0x02)
		flags[1] |= 0x40;
	if (type & 0x04)
		flags[2] |= 0x02;
	if (type & 0x08) {
		flags[2] |= 0x04;
		if (CTRL.isSwitchOn)
			flags[2] |= 0x02;
	}
}

/* A broken expectation goes to the system's bug handler (looked up once). */
static void vols_bug(const char *text)
{
	VOLS_UTIL_QOS_INTF_S *intf = &KP(g_volsUtilQosIntf);
	/* The line is written even if no handler is found; the lookup is then tried again at the next
	   call. The function returns either way, so callers must leave by themselves. */
	LOG(DBG_LOG_CRI, "Vols bug handle: %s.", text);
	if (intf->sysBugHandle == NULL)
		intf->sysBugHandle = (sys_bug_handle_fn)lookupIntfMethod("SysCtrlIntf", "sysBugHandle", LUN_MID, 0);
	if (intf->sysBugHandle != NULL)
		intf->sysBugHandle(text, 0, 1, LUN_MID, __func__, __LINE__);
}

/* Builds the LUN's request for a host command, or returns NULL. The allocation is the last thing
   that can fail, so no error path has a request to free. The marks set here decide later whether
   isEnterUnmapIoHandle queues the request, bounces it or lets it pass. */
REQ_S *genLunScsiIo(GENIO_S *genIo)
{
	u64 start = ZULT_GetNanoSecond();
	LUN_CTRL_S *lun;
	LUN_REQ_S *r;
	REQ_S *req = NULL;

	if (genIo == NULL) {
		vols_bug("NULL != lunGenIo");
		return NULL;
	}
	if (!KP(devLunGetUsed)(genIo->lunId)) {
		LOG_LIMITED("Invalid LUN ID(%u), max LUN ID(%u).", genIo->lunId, KP(g_maxLunNumber) - 1);
		return NULL;
	}
	if (genIo->opcode == OPC_FORBIDDEN) {
		LOG_LIMITED("Opcode error(0x%x), can not be(0x%x), LUN ID(%u).", genIo->opcode, OPC_FORBIDDEN,
			    genIo->lunId);
		return NULL;
	}
	lun = KP(getLunCtrl)(genIo->lunId);
	/* The order matters: without a LUN nothing is allocated, so this exit can't leak a request. */
	if (lun == NULL || allocReq(&req, LUN_MID, "genLunScsiIo", __LINE__) == NULL) {
		LOG_LIMITED("Allocate req for scsi failed, LUN id(%u), opcode(%u), LBA(%llu), len(%u).", genIo->lunId,
			    genIo->opcode, genIo->lba, genIo->len);
		return NULL;
	}
	r = lun_req(req);
	r->marker[0] = 0xFF;
	r->marker[1] = 0xAB;
	req->result = 0;
	r->createTime = jiffies;
	r->startNs = start;
	copyGenio2Req(genIo, req);
	/* Set after the copy, so nothing copied from genIo can replace them. */
	req->objId = genIo->lunId;
	req->ops = &KP(g_devLunReqOps);
	r->lunU64 = lun->unmap.reqU64;
	/* Has to come before the priv fields are filled in below, or it could wipe them. */
	KP(initReqPrivInfo)(&r->priv);

	r->ioFlag[0] = 1;
	if (genIo->flag1 == 1) {
		r->ioFlag[0] = 5;
		r->priv.ioTypeU32 = genIo->flags;
	} else if (genIo->flag1 == 4) {
		r->ioFlag[3] |= LUN_UNMAP_IO_FLAG_TYPE4;
	}
	/* Decided when the request is made. Turning the flow control on later doesn't change requests
	   that already exist. */
	if (genIo->flag2 == HOST_VMWARE && CTRL.isSwitchOn) {
		r->ioFlag[3] |= LUN_UNMAP_IO_FLAG_ONE_AT_A_TIME;
		LOG(DBG_LOG_DBG, "set flag successfully for req from vmware");
	}
	setFlagByScsiIoExtendType(genIo->flag3, r->ioFlag);
	r->priv.lunU16 = lun->unmap.reqU16;
	r->priv.genIoU32 = genIo->flags;
	/* Split into low and high byte: 0x0102 gives 0x02 and 0x01. */
	r->priv.marks[0] = (u8)genIo->pairType;
	r->priv.marks[1] = (u8)(genIo->pairType >> 8);
	r->priv.marks[2] = genIo->flag4;
	/* Any value other than 0 makes this an unmap for isEnterUnmapIoHandle. */
	r->priv.unmapMark = genIo->flag4;
	r->priv.genIoU64 = genIo->volumeId;
	if (genIo->opcode == OPC_23) {
		r->priv.opcode23Byte = 2;
		r->priv.opcode23Bits &= (u8)~1u;
	}
	memset(r->iostatTimes, 0, sizeof(r->iostatTimes));
	KP(devLunSetIostatTime)(req);

	/* The count stops at its limit instead of growing on. */
	if (KP(g_lunSlowStatusCheckSwitch) && lun->unmap.leadingFlag &&
	    (genIo->opcode == OPC_WRITE || genIo->opcode == OPC_WRITE_SLOW) &&
	    lun->unmap.slowIoCount < LUN_UNMAP_MAX_SLOW_IO)
		lun->unmap.slowIoCount++;
	if (genIo->opcode == OPC_WRITE) {
		r->writeStartNs = start;
		KP(modifyLunWriteAllocReqToNew)(req);
		/* Unmaps can carry the write opcode too. They are left out, so hostWriteCount and
		   lastHostWrite reflect only the host's real writes. */
		if (lun->unmap.leadingFlag && !r->priv.unmapMark) {
			lun->unmap.hostWriteCount++;
			lun->unmap.lastHostWrite = jiffies;
		}
	}
	return req;
}

/* The bug handler's report of a missing volume operation; -1. */
static s32 thin_missing_op(LUN_CTRL_S *lun, const char *text)
{
	/* The caller must hold the LUN's lock, which is released here before the bug handler runs, so
	   the caller just returns the -1. */
	spin_unlock(&lun->lock);
	vols_bug(text);
	return -1;
}

/* Returns 0 with all four outputs set, or -1. On -1 some outputs may already have been written, so
   use them only after 0. Unmap is allowed for a thin LUN of kind 1 or 2 while the global switch is
   1. */
s32 getThinLunInfo(u32 lunId, bool *isThin, bool *isAllowUnmap, u32 *chunkSize, u64 *physicalSize)
{
	static struct kp_bucket badPara;
	LUN_CTRL_S *lun;
	LUN_UNMAP_PART_S *u;
	LUN_VOL_INFO_S info;
	u64 capacity = 0;

	if (isThin == NULL || isAllowUnmap == NULL || chunkSize == NULL || physicalSize == NULL) {
		LOG_LIMITED("Get thin LUN info error, LUN ID(%u).", lunId);
		return -1;
	}
	/* The id is checked before it is used for the lookup, and lun is set only if that check
	   passes. */
	if (KP(checkLunPara)(lunId, 0) != 0 || (lun = KP(getLunCtrl)(lunId)) == NULL) {
		KP_LOG_LIMITED(&badPara, BUCKET_PARAM, BUCKET_PARAM, LUN_MID, DBG_LOG_ERR, 0,
			       "Get THIN LUN(ID %u) information failed because the parameter of LUN is illegal.", lunId);
		return -1;
	}
	u = &lun->unmap;
	/* Held across the volume queries as well, so every exit from here on has to release it. */
	spin_lock(&lun->lock);
	*isThin = u->allocType == 1;
	*isAllowUnmap = *isThin && (u->kind == 1 || u->kind == 2) && g_lunGlobalUnmapSwitch == 1;
	/* Such a LUN doesn't ask its volume: the chunk size comes from the grain size and the capacity
	   from the LUN itself, so it works without ops. */
	if (*isThin && u->extDevice == 1) {
		spin_unlock(&lun->lock);
		*chunkSize = 2 * g_thinLunGrainSize;
		*physicalSize = u->capacity;
		LOG(DBG_LOG_DBG,
		    "Get THIN Edev LUN(ID %u, chunk size %u, physical size %llu) information(is Thin Lun %u, is allow unmap %u) succeed.",
		    lunId, *chunkSize, *physicalSize, *isThin, *isAllowUnmap);
		return 0;
	}
	/* Every way out releases the LUN's lock. */
	if (u->ops == NULL || u->ops->queryObjInfo == NULL)
		return thin_missing_op(lun, "NULL != lunCtrl->ops->queryObjInfo");
	/* info is not initialised, so it may be read only after this succeeds. */
	if (u->ops->queryObjInfo(u->volume, &info) != 0) {
		spin_unlock(&lun->lock);
		LOG(DBG_LOG_ERR, "Query volume(parent id %u) information failed.", lunId);
		return -1;
	}
	*chunkSize = info.chunkSize;
	if (u->ops->queryDataObjCapacity == NULL)
		return thin_missing_op(lun, "NULL != lunCtrl->ops->queryDataObjCapacity");
	/* The smaller of the LUN's and the volume's capacity is reported: 1000 and 800 give 800. */
	if (u->ops->queryDataObjCapacity(u->volume, &capacity) != 0) {
		spin_unlock(&lun->lock);
		LOG(DBG_LOG_ERR, "Query volume(parent id %u) capacity failed.", lunId);
		return -1;
	}
	spin_unlock(&lun->lock);
	*physicalSize = u->capacity < capacity ? u->capacity : capacity;
	LOG(DBG_LOG_DBG,
	    "Get THIN LUN(ID %u, chunk size %u, physical size %llu) information(is Thin Lun %u, is allow unmap %u) succeed.",
	    lunId, *chunkSize, *physicalSize, *isThin, *isAllowUnmap);
	return 0;
}

#include "kernel_patches/env/kp_patch.h"

/* Names the functions replaced below, except showunmapctrlinfo. Keep both lists in step when a
   replacement is added or dropped. */
KP_FORCE("isEnterUnmapIoHandle,dequeueUnmapIo,devlunUnmapIoTimerProc,sendUnmapIo2Process,devlunSlowStatusTimerProc,"
	 "setFlagByScsiIoExtendType,genLunScsiIo,getThinLunInfo");
/* Each function here takes the place of the one of the same name in the lun module, whose callers
   stay as they are, so its signature and the meaning of its return value must not change. */
KP_LIVEPATCH("lun", KP_REPLACE(showunmapctrlinfo), KP_REPLACE(isEnterUnmapIoHandle), KP_REPLACE(dequeueUnmapIo),
	     KP_REPLACE(devlunUnmapIoTimerProc), KP_REPLACE(sendUnmapIo2Process), KP_REPLACE(devlunSlowStatusTimerProc),
	     KP_REPLACE(setFlagByScsiIoExtendType), KP_REPLACE(genLunScsiIo), KP_REPLACE(getThinLunInfo));
