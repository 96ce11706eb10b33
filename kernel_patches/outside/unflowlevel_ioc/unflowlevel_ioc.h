/*
 * unflowlevel_ioc, the host bus adapter I/O controller driver: the HBA record
 * its queue routine uses, the chip manager's operations and the driver's
 * trace controls.
 */
#ifndef UNFLOWLEVEL_IOC_H
#define UNFLOWLEVEL_IOC_H

#include "kernel_patches/env/kp_env.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IOC_MID 12
#define IOC_LOG_CLASS 22328
#define IOC_HBA_STATE_NO_ROUTINE 2
#define IOC_HBA_STATE2_NO_ROUTINE 1
#define IOC_ROUTINE_OUTSTANDING 0x7ULL   /* bits 0-2: the three routine IOBs */
#define IOC_ROUTINE_RECOVER_REPORTED (1ULL << 7)
#define IOC_CHIP_EVENT_RECOVER 6

typedef struct IOC_HBA_S {
	u32 portId;
	u8 state;
	u16 state2;
	void *chipHandle;
	spinlock_t lock;            /* the status flags and the send time */
	u32 routeTimeStamp;         /* ms: when IOC_GetRouteTime last read the configuration */
	u8 routeTimeout;            /* s; 0 = not set */
	u64 routineSendTime;        /* jiffies */
	u64 routineStatusFlag;
	u8 routineTimeoutCnt[3];
	u8 routineSwitch;           /* bit 0: the routine runs */
} IOC_HBA_S;

/* The chip manager's operations; only the event report is used here. */
typedef struct CM_OP_HANDLE_S {
	s32 (*eventReport)(void *chip, u32 event, void *arg);
} CM_OP_HANDLE_S;

extern CM_OP_HANDLE_S g_stCMOpHandle;
extern u32 g_uiUnfDbgLevel;
extern u32 g_uiLogAttributes;

s32 IOC_IobSendQueueRoutine(IOC_HBA_S *hba);
s32 IOC_QueueRoutine(IOC_HBA_S *hba);
s32 IOC_QueueRoutine_original(IOC_HBA_S *hba);
void IOC_GetRouteTime(IOC_HBA_S *hba);

/* Stand-in bookkeeping: what the next send answers, sends made, the chip
 * events reported (count and last code). */
extern s32 g_iocSendResult;
extern u32 g_iocSends;
extern u32 g_iocChipEvents;
extern u32 g_iocLastChipEvent;
void ioc_standin_init(void);

#ifdef __cplusplus
}
#endif

#endif
