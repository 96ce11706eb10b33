/*
 * mtgt, the SCSI target that receives host commands: its command records, the
 * steps of parsing and finishing a command, the warning-check timer and the
 * debug console's "tgt show io".
 */
#ifndef MTGT_H
#define MTGT_H

#include "kernel_patches/env/kp_env.h"
#include "kernel_patches/outside/kservices/kservices.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TGT_MID 13
#define TGT_FLAG_FRONT 6       /* the command is in the front stage */
#define TGT_FLAG_BIT9 9
#define TGT_FLAG_UNMAP_LIMIT 23 /* counted by the unmap limit */
#define TGT_SCSI_STATUS_BUSY 8
#define TGT_HOST_TYPE_LIMITED 7
#define TGT_OPC_UNMAP 0x42
#define TGT_OPC_WRITE_SAME16 0x93
#define TGT_TRACE_PHASES 12

typedef struct TGT_CDB_S {
	u8 cdb[16];
} TGT_CDB_S;

typedef struct TGT_INITIATOR_S {
	u32 hostType;
	u64 wwn;
} TGT_INITIATOR_S;

typedef struct TGT_CMD_S {
	u32 flag;
	u32 scsiFlag;
	u8 state;
	u8 scsiStatus;
	u8 senseKey;   /* the three result fields after the status */
	u16 asc;
	u32 residual;
	u32 hostLunId;
	u64 startTime; /* microseconds */
	u64 lba;
	u8 difType;
	TGT_CDB_S *cdb;
	TGT_INITIATOR_S *initiator;
	u8 key[16];
} TGT_CMD_S;

/* The driver's command that carries a target command. */
typedef struct TGT_DRV_CMD_S {
	TGT_CMD_S *tgtCmd;
	u8 key[16];
	u64 lunAddr;
} TGT_DRV_CMD_S;

/* The back-end template; its sixth function releases the back-end's part. */
typedef struct TGT_BACK_TEMPLATE_S {
	void (*ops[5])(TGT_CMD_S *cmd);
	void (*releaseBack)(TGT_CMD_S *cmd);
} TGT_BACK_TEMPLATE_S;

typedef s32 (*TGT_SYS_BUG_HANDLE)(const char *text, u32 code, u32 stop, u32 mid, const char *func, u32 line);
typedef s32 (*TGT_RESTRICT_QUERY)(s32 kind, u32 mid, const char *func);

typedef struct TGT_TRACE_IO_S {
	s32 count;
	const char *phase;
} TGT_TRACE_IO_S;

extern TGT_BACK_TEMPLATE_S g_astTgtBackTemplate[1];
extern TGT_SYS_BUG_HANDLE g_tgtSysCtrlIntf;
extern TGT_RESTRICT_QUERY g_tgtRestrictQuery;
extern ZULT_TIMER_S gTgtWarningChkTimer;
extern TGT_TRACE_IO_S g_tgttraceio[TGT_TRACE_PHASES];
extern atomic_t g_stTGTNotBackIOCount;
extern atomic_t g_stTGTNotBackBlockCount;

void tgtCmdFinishAccout(TGT_CMD_S *cmd);
void TGT_ReleaseMiddleRS(TGT_CMD_S *cmd);
void tgtDecServiceIocount(TGT_CMD_S *cmd);
u32 tgtGetHostLunId(u64 lunAddr);
void tgtBeginTraceIO(TGT_CMD_S *cmd);
void tgtPostCmdToExec(TGT_CMD_S *cmd);
void tgtGetKeyCmdInfo(TGT_CMD_S *cmd);
void tgtFrontSndRsp(TGT_CMD_S *cmd);
u32 tgtGetLocalControllerIdItf(void);
void QUIB_SendErrorInner(u32 mid, u32 code, u32 line, const char *func, u32 kind, const char *fmt, ...);
void tgtSessionWarningChk(void);
void tgtCheckControllerAlarm(void);
void diagnoseShowSingleTgtHelpInfo(const char *name);

/* The replaced functions (the originals are name_original in logic tests). */
void tgtDgShowTgtIO(s32 argc, char **argv);
void tgtParseTargetCmd(TGT_DRV_CMD_S *drvCmd);
void tgtWarningChkFunc(void *data);
void TGT_ProcessFinished(TGT_CMD_S *cmd);
void tgtDgShowTgtIO_original(s32 argc, char **argv);
void tgtParseTargetCmd_original(TGT_DRV_CMD_S *drvCmd);
void tgtWarningChkFunc_original(void *data);
void TGT_ProcessFinished_original(TGT_CMD_S *cmd);

/* Stand-in bookkeeping: what each step saw, in counts. */
struct mtgt_calls {
	u32 finishAccount, releaseBack, releaseMiddle, decService;
	u32 traceBegun, posted, keyed, frontRsp, errorEvents, sessionChecks, alarmChecks, help;
	u32 lastErrorCode;
};
extern struct mtgt_calls g_mtgtCalls;
void mtgt_standin_init(void);

#ifdef __cplusplus
}
#endif

#endif
