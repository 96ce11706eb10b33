/*
 * mtgt (stand-in): the steps a command passes (each counts its calls), the
 * warning checks, the trace table and the originals of the four functions the
 * unmap limit replaces, which know no limit.
 */
#include "kernel_patches/outside/mtgt/mtgt.h"
#include "kernel_patches/env/kp_bind.h"
#include "kernel_patches/env/kp_standin.h"

/* Passes a target command through parsing and finishing, where each step only bumps its counter in
   g_mtgtCalls, so a caller can tell from the counts which steps ran. The parse path fills in the
   command and posts it; the finish path releases it through g_astTgtBackTemplate and the other
   release steps. In the kernel build a trigger sends one UNMAP command down both paths and reports
   which version of the four functions answered. The limit has to be set before the parse, and the
   parse has to precede the finish, because both work on the same static command. */
struct mtgt_calls g_mtgtCalls;
TGT_SYS_BUG_HANDLE g_tgtSysCtrlIntf;
TGT_RESTRICT_QUERY g_tgtRestrictQuery;
ZULT_TIMER_S gTgtWarningChkTimer;
atomic_t g_stTGTNotBackIOCount;
atomic_t g_stTGTNotBackBlockCount;
TGT_TRACE_IO_S g_tgttraceio[TGT_TRACE_PHASES] = {
	{ 0, "receive" }, { 0, "parse" },     { 0, "exec" },     { 0, "back" },
	{ 0, "data in" }, { 0, "data out" },  { 0, "response" }, { 0, "abort" },
	{ 0, "reset" },   { 0, "middle" },    { 0, "finish" },   { 0, "release" },
};

static void tgt_release_back(TGT_CMD_S *cmd)
{
	(void)cmd;
	g_mtgtCalls.releaseBack++;
}
/* The five ops slots stay NULL, so only releaseBack may be called through this entry. */
TGT_BACK_TEMPLATE_S g_astTgtBackTemplate[1] = { { { NULL }, tgt_release_back } };

void mtgt_standin_init(void)
{
	/* The warning timer and the trace table are not reset here. */
	memset(&g_mtgtCalls, 0, sizeof(g_mtgtCalls));
	g_tgtSysCtrlIntf = NULL;
	g_tgtRestrictQuery = NULL;
	atomic_set(&g_stTGTNotBackIOCount, 0);
	atomic_set(&g_stTGTNotBackBlockCount, 0);
}

KP_STANDIN void tgtCmdFinishAccout(TGT_CMD_S *cmd) { (void)cmd; g_mtgtCalls.finishAccount++; }
KP_STANDIN void TGT_ReleaseMiddleRS(TGT_CMD_S *cmd) { (void)cmd; g_mtgtCalls.releaseMiddle++; }
KP_STANDIN void tgtDecServiceIocount(TGT_CMD_S *cmd) { (void)cmd; g_mtgtCalls.decService++; }
/* Keeps the low 14 bits: 0x4005 gives LUN 5, because bit 14 is masked off. */
KP_STANDIN u32 tgtGetHostLunId(u64 lunAddr) { return (u32)(lunAddr & 0x3FFF); }
KP_STANDIN void tgtBeginTraceIO(TGT_CMD_S *cmd) { (void)cmd; g_mtgtCalls.traceBegun++; }
KP_STANDIN void tgtPostCmdToExec(TGT_CMD_S *cmd) { (void)cmd; g_mtgtCalls.posted++; }
KP_STANDIN void tgtGetKeyCmdInfo(TGT_CMD_S *cmd) { (void)cmd; g_mtgtCalls.keyed++; }
KP_STANDIN void tgtFrontSndRsp(TGT_CMD_S *cmd) { (void)cmd; g_mtgtCalls.frontRsp++; }
KP_STANDIN u32 tgtGetLocalControllerIdItf(void) { return 0; }
KP_STANDIN void QUIB_SendErrorInner(u32 mid, u32 code, u32 line, const char *func, u32 kind, const char *fmt, ...)
{
	(void)mid; (void)line; (void)func; (void)kind; (void)fmt;
	g_mtgtCalls.errorEvents++;
	/* Each event overwrites the code of the one before; only errorEvents accumulates. */
	g_mtgtCalls.lastErrorCode = code;
}
KP_STANDIN void tgtSessionWarningChk(void) { g_mtgtCalls.sessionChecks++; }
KP_STANDIN void tgtCheckControllerAlarm(void) { g_mtgtCalls.alarmChecks++; }
KP_STANDIN void diagnoseShowSingleTgtHelpInfo(const char *name) { (void)name; g_mtgtCalls.help++; }

KP_STANDIN void KP_ORIGINAL(tgtDgShowTgtIO)(s32 argc, char **argv)
{
	(void)argv;
	KP_ORIGINAL_CALLED();
	/* Exactly three words are accepted, so the six-word "tgt show io set maxunmap 0" ends in the
	   help text here. */
	if (argc != 3) {
		DBG_Print("Input is illegal.\n");
		diagnoseShowSingleTgtHelpInfo("io");
		return;
	}
	DBG_Print("Current not back io      : %d \n", atomic_read(&g_stTGTNotBackIOCount));
	DBG_Print("Current not back block   : %d\n", atomic_read(&g_stTGTNotBackBlockCount));
}

KP_STANDIN void KP_ORIGINAL(tgtParseTargetCmd)(TGT_DRV_CMD_S *drvCmd)
{
	TGT_CMD_S *cmd;
	KP_ORIGINAL_CALLED();
	/* A missing command returns before any step is counted, though the call itself is already
	   recorded. */
	if (drvCmd == NULL || drvCmd->tgtCmd == NULL)
		return;
	cmd = drvCmd->tgtCmd;
	/* Clears bit 6 alone; the other flag bits survive. */
	cmd->flag &= ~(1u << TGT_FLAG_FRONT);
	cmd->hostLunId = tgtGetHostLunId(drvCmd->lunAddr);
	tgtBeginTraceIO(cmd);
	/* The key and hostLunId are filled in before the post, so the exec step receives a complete
	   command. */
	memcpy(cmd->key, drvCmd->key, sizeof(cmd->key));
	tgtPostCmdToExec(cmd);
	tgtGetKeyCmdInfo(cmd);
}

KP_STANDIN void KP_ORIGINAL(tgtWarningChkFunc)(void *data)
{
	(void)data;
	KP_ORIGINAL_CALLED();
	tgtSessionWarningChk();
	tgtCheckControllerAlarm();
}

KP_STANDIN void KP_ORIGINAL(TGT_ProcessFinished)(TGT_CMD_S *cmd)
{
	KP_ORIGINAL_CALLED();
	tgtCmdFinishAccout(cmd);
	g_astTgtBackTemplate[0].releaseBack(cmd);
	TGT_ReleaseMiddleRS(cmd);
	tgtDecServiceIocount(cmd);
}

#ifdef __KERNEL__
/* The maximum set to 0 from the console, then an UNMAP from a host of type 7:
 * answered BUSY with the patch; finished, it gives its count back. The timer
 * function runs once (the stand-in stops the timer it re-arms). */
static TGT_INITIATOR_S s_host = { TGT_HOST_TYPE_LIMITED, 0 };
static TGT_CDB_S s_cdb = { { TGT_OPC_UNMAP } };
/* Static because call_finish and mtgt_trigger still read it after call_parse has returned. */
static TGT_CMD_S s_cmd;
static void call_show_io(void)
{
	static char w0[] = "tgt", w1[] = "show", w2[] = "io", w3[] = "set", w4[] = "maxunmap", w5[] = "0";
	char *argv[] = { w0, w1, w2, w3, w4, w5 };
	tgtDgShowTgtIO(6, argv);
}
static void call_parse(void)
{
	/* LUN address 5 yields hostLunId 5; drv itself lives only for this call. */
	TGT_DRV_CMD_S drv = { &s_cmd, { 0 }, 5 };
	memset(&s_cmd, 0, sizeof(s_cmd));
	s_cmd.flag = 1u << TGT_FLAG_FRONT;
	s_cmd.cdb = &s_cdb;
	s_cmd.initiator = &s_host;
	tgtParseTargetCmd(&drv);
}
static void call_timer(void) { tgtWarningChkFunc(NULL); }
static void call_finish(void) { TGT_ProcessFinished(&s_cmd); }
/* The order matters: mtgt_trigger runs entries 0 and 1 first, then 2 and 3 by offset. */
static const kp_standin_call s_mtgt_calls[] = { call_show_io, call_parse, call_timer, call_finish };

static const char *mtgt_trigger(void)
{
	static char buf[32];
	u32 busy;
	const char *answer = kp_run_calls(s_mtgt_calls, 2, buf, sizeof(buf));
	/* scsiStatus is fresh because call_parse clears s_cmd, whereas frontRsp has been counting
	   since the module was loaded. */
	busy = s_cmd.scsiStatus == TGT_SCSI_STATUS_BUSY && g_mtgtCalls.frontRsp > 0;
	if (strcmp(answer, "patched") == 0) {
		if (!busy)
			return "unmap not answered busy";
		/* The finish and the timer of the patch, now that the limit is known. */
		answer = kp_run_calls(s_mtgt_calls + 2, 2, buf, sizeof(buf));
		/* Stopped before the answer is checked, so the early return leaves no armed timer behind
		   either. */
		ZULT_DbgDelTimer(&gTgtWarningChkTimer);
		if (strcmp(answer, "patched") != 0)
			return answer;
		/* Tested after the finish, so bit 23 must still be set once the command has been finished. */
		if (!(s_cmd.flag & (1u << TGT_FLAG_UNMAP_LIMIT)))
			return "command not counted";
		return "patched";
	}
	/* A first pair that answers neither "patched" nor "original" is reported as it is, without
	   running the second pair. */
	if (strcmp(answer, "original") != 0)
		return answer;
	answer = kp_run_calls(s_mtgt_calls + 2, 2, buf, sizeof(buf));
	return answer;
}
KP_STANDIN_TRIGGER(mtgt_trigger);

static int __init mtgt_init(void)
{
	mtgt_standin_init();
	return 0;
}
static void __exit mtgt_exit(void)
{
	/* A timer still pending after unload would call into code that is gone. */
	if (gTgtWarningChkTimer.handler != NULL)
		ZULT_DbgDelTimer(&gTgtWarningChkTimer);
}
module_init(mtgt_init);
module_exit(mtgt_exit);
MODULE_LICENSE("GPL");
#endif
