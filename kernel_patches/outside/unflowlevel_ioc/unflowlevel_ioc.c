/*
 * unflowlevel_ioc (stand-in): the send of the routine IOBs (answers what a test
 * sets), the chip manager's event report, the trace controls and the original
 * queue routine with its fixed 10 s time-out.
 */
#include "kernel_patches/outside/unflowlevel_ioc/unflowlevel_ioc.h"
#include "kernel_patches/env/kp_bind.h"
#include "kernel_patches/env/kp_standin.h"

s32 g_iocSendResult;
u32 g_iocSends;
u32 g_iocChipEvents;
u32 g_iocLastChipEvent;
u32 g_uiUnfDbgLevel;
u32 g_uiLogAttributes;

/* Answers 0 whatever the event is and keeps only the last code, so a test compares the count as
   well to see that exactly one event came. */
static s32 ioc_event_report(void *chip, u32 event, void *arg)
{
	(void)chip;
	(void)arg;
	g_iocChipEvents++;
	g_iocLastChipEvent = event;
	return 0;
}

CM_OP_HANDLE_S g_stCMOpHandle = { ioc_event_report };

/* Puts the event report back too, so a test that swapped the handler in g_stCMOpHandle leaves
   nothing behind for the next one. */
void ioc_standin_init(void)
{
	g_iocSendResult = 0;
	g_iocSends = 0;
	g_iocChipEvents = 0;
	g_iocLastChipEvent = 0;
	g_uiUnfDbgLevel = 0;
	g_uiLogAttributes = 0;
	g_stCMOpHandle.eventReport = ioc_event_report;
}

KP_STANDIN s32 IOC_IobSendQueueRoutine(IOC_HBA_S *hba)
{
	(void)hba;
	g_iocSends++;
	return g_iocSendResult;
}

KP_STANDIN s32 KP_ORIGINAL(IOC_QueueRoutine)(IOC_HBA_S *hba)
{
	unsigned long flags;
	u64 status;
	s32 rc;
	KP_ORIGINAL_CALLED();
	if (hba == NULL)
		return -1;
	if (!(hba->routineSwitch & 1) || hba->state == IOC_HBA_STATE_NO_ROUTINE ||
	    hba->state2 == IOC_HBA_STATE2_NO_ROUTINE)
		return 0;
	spin_lock_irqsave(&hba->lock, flags);
	status = hba->routineStatusFlag;
	/* The mark and the send time change together under the lock. A status of 0x3 becomes 0x7 with
	   a new time, while 0x7 is left alone, so routineSendTime keeps the moment the three bits were
	   last completed. */
	if (!(status & IOC_ROUTINE_RECOVER_REPORTED) &&
	    (status & IOC_ROUTINE_OUTSTANDING) != IOC_ROUTINE_OUTSTANDING) {
		hba->routineSendTime = jiffies;
		hba->routineStatusFlag |= IOC_ROUTINE_OUTSTANDING;
	}
	spin_unlock_irqrestore(&hba->lock, flags);
	/* Decided on the copy taken under the lock, so the send itself runs with the lock released. */
	if (status & IOC_ROUTINE_RECOVER_REPORTED)
		return 0;
	rc = IOC_IobSendQueueRoutine(hba);
	return rc;
}

#ifdef __KERNEL__
/* An HBA whose three routine IOBs are outstanding past the time-out: the
 * replacement reports chip recovery and answers 0; the original sends again. */
static IOC_HBA_S s_hba;
static s32 s_answer;
static void call_queue_routine(void)
{
	memset(&s_hba, 0, sizeof(s_hba));
	spin_lock_init(&s_hba.lock);
	s_hba.portId = 0x11;
	s_hba.routineSwitch = 1;
	s_hba.routeTimeout = 5;
	s_hba.routeTimeStamp = jiffies_to_msecs(jiffies);
	s_hba.routineStatusFlag = IOC_ROUTINE_OUTSTANDING;
	/* 6000 ms back is past the 5 s in routeTimeout, with all three outstanding bits set. */
	s_hba.routineSendTime = jiffies - msecs_to_jiffies(6000);
	/* A send answer of 3 tells the two routines apart: the original passes it on, the replacement
	   answers 0 without it. */
	g_iocSendResult = 3;
	s_answer = IOC_QueueRoutine(&s_hba);
	g_iocSendResult = 0;
}
static const kp_standin_call s_ioc_calls[] = { call_queue_routine };

static const char *ioc_trigger(void)
{
	static char buf[32];
	u32 events = g_iocChipEvents;
	const char *answer = kp_run_calls(s_ioc_calls, ARRAY_SIZE(s_ioc_calls), buf, sizeof(buf));
	/* The event count runs on between triggers, so it is compared with the value read before the
	   call. */
	if (strcmp(answer, "patched") == 0 &&
	    (s_answer != 0 || g_iocChipEvents != events + 1 || !(s_hba.routineStatusFlag & IOC_ROUTINE_RECOVER_REPORTED)))
		return "recovery not reported";
	return answer;
}
KP_STANDIN_TRIGGER(ioc_trigger);

static int __init ioc_init(void)
{
	ioc_standin_init();
	return 0;
}
static void __exit ioc_exit(void) {}
module_init(ioc_init);
module_exit(ioc_exit);
MODULE_LICENSE("GPL");
#endif
