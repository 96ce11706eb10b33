/*
 * klp_ioc_route_time: the HBA's queue routine counts its routine IOBs as lost
 * after a configured time-out (item "ROUTE_TIMEOUT_INTERVAL" of "GLOBAL", 5 to
 * 10 s, read at most once a minute per HBA; 10 s by default) instead of a fixed
 * one, then reports the chip for recovery.
 */
#include "kernel_patches/outside/unflowlevel_ioc/unflowlevel_ioc.h"
#include "kernel_patches/outside/kservices/kservices.h"
#include "kernel_patches/env/kp_bind.h"
#include "kernel_patches/env/kp_ratelimit.h"

#define IOC_BINDINGS(X) X(IOC_IobSendQueueRoutine) X(g_stCMOpHandle) X(g_uiUnfDbgLevel) X(g_uiLogAttributes)
KP_BINDINGS(IOC_BINDINGS);

#define ROUTE_REFRESH_MS 59999u
#define ROUTE_TIMEOUT_MIN 5
#define ROUTE_TIMEOUT_MAX 10
#define ROUTE_TIMEOUT_DEFAULT 10
#define TRACE_WINDOW_MS 60000u
#define TRACE_LEVEL_MIN 3

/* The driver's trace gating, per message site: with the class bit clear in
 * g_uiLogAttributes a line always goes out; with it set, a site may write again
 * once its last line is a minute old (the budget starts again), else while its
 * budget lasts. */
enum { TRACE_PARAM, TRACE_NOT_BACK, TRACE_RETRY, TRACE_TIMEOUT_RECOVER, TRACE_FAIL_RECOVER, TRACE_SITES };

static const struct {
	u32 classBit;
	s32 budget;
	bool aboveZero; /* emitted when the decremented budget is above 0, else when non-zero */
} s_trace_rules[TRACE_SITES] = {
	[TRACE_PARAM] = { 1u << 1, 2, false },
	[TRACE_NOT_BACK] = { 1u << 1, 2, false },
	[TRACE_RETRY] = { 1u << 2, 9, false },
	[TRACE_TIMEOUT_RECOVER] = { 1u << 0, 59, true },
	[TRACE_FAIL_RECOVER] = { 1u << 2, 9, true },
};

static struct ioc_trace_site {
	unsigned long last;
	s32 budget;
	unsigned generation;
} s_trace_sites[TRACE_SITES];

static bool ioc_trace_allowed(int site)
{
	struct ioc_trace_site *s = &s_trace_sites[site];
	bool emit;

	if (KP(g_uiUnfDbgLevel) <= TRACE_LEVEL_MIN)
		return false;
	if (s->generation != kp_bucket_generation) {
		s->generation = kp_bucket_generation;
		s->last = 0;
		s->budget = 0;
	}
	if (!(KP(g_uiLogAttributes) & s_trace_rules[site].classBit))
		emit = true;
	else if (jiffies - s->last >= msecs_to_jiffies(TRACE_WINDOW_MS)) {
		s->budget = s_trace_rules[site].budget;
		emit = true;
	} else if (s->budget < 0) {
		s->budget = -1;
		emit = false;
	} else {
		s->budget--;
		emit = s_trace_rules[site].aboveZero ? s->budget > 0 : s->budget != 0;
	}
	if (emit)
		s->last = jiffies;
	return emit;
}

#define IOC_TRACE(site, line, cls, ...)                                                   \
	do {                                                                               \
		if (ioc_trace_allowed(site))                                               \
			DBG_Log(IOC_MID, DBG_LOG_INFO, "IOC_QueueRoutine", (line), (cls), __VA_ARGS__); \
	} while (0)

void IOC_GetRouteTime(IOC_HBA_S *hba)
{
	u32 now = jiffies_to_msecs(jiffies);
	u32 elapsed = now >= hba->routeTimeStamp ? now - hba->routeTimeStamp : (0xFFFFFFFFu - hba->routeTimeStamp) + now;
	CST_ITEM_S item;
	u64 value;

	if (elapsed <= ROUTE_REFRESH_MS)
		return;
	hba->routeTimeStamp = now;
	memset(&item, 0, sizeof(item));
	if (CST_GetItem("GLOBAL", "ROUTE_TIMEOUT_INTERVAL", &item) != 1)
		return;
	/* The whole number is checked before it is narrowed to the 8-bit field:
	 * 261 is out of range, not 5 s. */
	value = ZULT_StrToU64(item.value);
	if (value >= ROUTE_TIMEOUT_MIN && value <= ROUTE_TIMEOUT_MAX)
		hba->routeTimeout = (u8)value;
}

static void ioc_report_chip_recover(IOC_HBA_S *hba)
{
	unsigned long flags;

	if (KP(g_stCMOpHandle).eventReport != NULL)
		KP(g_stCMOpHandle).eventReport(hba->chipHandle, IOC_CHIP_EVENT_RECOVER, NULL);
	spin_lock_irqsave(&hba->lock, flags);
	hba->routineStatusFlag |= IOC_ROUTINE_RECOVER_REPORTED;
	spin_unlock_irqrestore(&hba->lock, flags);
}

static u64 ioc_status(IOC_HBA_S *hba)
{
	unsigned long flags;
	u64 status;

	spin_lock_irqsave(&hba->lock, flags);
	status = hba->routineStatusFlag;
	spin_unlock_irqrestore(&hba->lock, flags);
	return status;
}

s32 IOC_QueueRoutine(IOC_HBA_S *hba)
{
	unsigned long now = jiffies, flags;
	u64 status;
	s32 rc;
	int i;

	if (hba == NULL) {
		IOC_TRACE(TRACE_PARAM, 7345, (u32)-1, "Func:%s para check[%s] invalid.", "IOC_QueueRoutine",
			  "NULL != pstHba");
		return -1;
	}
	if (!(hba->routineSwitch & 1) || hba->state == IOC_HBA_STATE_NO_ROUTINE ||
	    hba->state2 == IOC_HBA_STATE2_NO_ROUTINE)
		return 0;
	status = ioc_status(hba);
	if (status & IOC_ROUTINE_RECOVER_REPORTED)
		return 0;
	IOC_GetRouteTime(hba);
	if (hba->routeTimeout == 0)
		hba->routeTimeout = ROUTE_TIMEOUT_DEFAULT;

	if ((status & IOC_ROUTINE_OUTSTANDING) == IOC_ROUTINE_OUTSTANDING) {
		u64 send = hba->routineSendTime;
		if ((long)(now - (unsigned long)(send + msecs_to_jiffies(hba->routeTimeout * 1000u))) > 0) {
			IOC_TRACE(TRACE_TIMEOUT_RECOVER, 7372, IOC_LOG_CLASS,
				  "HBA(0x%x) Iob routine timeout(0x%llx_0x%llx), report chip recover.", hba->portId,
				  (u64)now, send);
			ioc_report_chip_recover(hba);
			return 0;
		}
		IOC_TRACE(TRACE_NOT_BACK, 7384, IOC_LOG_CLASS,
			  "HBA(0x%x) last routine iob all not back (0x%llx_0x%llx) for %u ms.", hba->portId, (u64)now,
			  send, jiffies_to_msecs(now - (unsigned long)send));
		rc = KP(IOC_IobSendQueueRoutine)(hba);
	} else {
		spin_lock_irqsave(&hba->lock, flags);
		hba->routineSendTime = now;
		hba->routineStatusFlag |= IOC_ROUTINE_OUTSTANDING;
		spin_unlock_irqrestore(&hba->lock, flags);
		rc = KP(IOC_IobSendQueueRoutine)(hba);
		if (rc != 0) {
			spin_lock_irqsave(&hba->lock, flags);
			hba->routineStatusFlag &= ~IOC_ROUTINE_OUTSTANDING;
			spin_unlock_irqrestore(&hba->lock, flags);
		}
	}

	for (i = 0; i < 3; ++i) {
		u8 *cnt = hba->routineTimeoutCnt;
		if (cnt[i] > 2) {
			IOC_TRACE(TRACE_FAIL_RECOVER, 7409, IOC_LOG_CLASS,
				  "HBA(0x%x) Iob routine fail, status flag(0x%llx), timeout count(%d_%d_%d), report chip recover.",
				  hba->portId, status, cnt[0], cnt[1], cnt[2]);
			ioc_report_chip_recover(hba);
			return 0;
		}
		if (cnt[i] != 0)
			IOC_TRACE(TRACE_RETRY, 7424, IOC_LOG_CLASS,
				  "HBA(0x%x) Iob routine timeout, status flag(0x%llx), timeout count(%d_%d_%d), retry.",
				  hba->portId, ioc_status(hba), cnt[0], cnt[1], cnt[2]);
	}
	return rc;
}

#include "kernel_patches/env/kp_patch.h"

KP_FORCE("IOC_QueueRoutine,IOC_GetRouteTime");
KP_LIVEPATCH("unflowlevel_ioc", KP_REPLACE(IOC_QueueRoutine));
