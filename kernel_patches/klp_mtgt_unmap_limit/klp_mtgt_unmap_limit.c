/*
 * klp_mtgt_unmap_limit: the SCSI target limits how many space-reclaim
 * commands (UNMAP, WRITE SAME(16) with the UNMAP bit) of hosts of type 7 may
 * be in work at once; one over the configured maximum ("globalTGTMaxUnmap" of
 * "SPECIFICATION", -1 = no limit, set from "tgt show io set maxunmap N") is
 * answered BUSY at once.
 */
#include "kernel_patches/outside/mtgt/mtgt.h"
#include "kernel_patches/outside/kservices/kservices.h"
#include "kernel_patches/env/kp_bind.h"
#include "kernel_patches/env/kp_ratelimit.h"

/* Parsing, finishing, the console command and the warning timer work on one shared count and one
   maximum. The parser marks each command it counts with a flag bit and raises the count; the
   finish path gives the count back by that mark, also for commands refused with BUSY. The timer
   loads the maximum on its first run, the console can change it later, and the parser reads it
   without a lock. Functions and data of the target module that are bound in this list are reached
   through KP(). */
#define MTGT_BINDINGS(X)                                                                  \
	X(tgtCmdFinishAccout)                                                             \
	X(g_astTgtBackTemplate)                                                           \
	X(TGT_ReleaseMiddleRS)                                                            \
	X(tgtDecServiceIocount)                                                           \
	X(tgtGetHostLunId)                                                                \
	X(tgtBeginTraceIO)                                                                \
	X(tgtPostCmdToExec)                                                               \
	X(tgtGetKeyCmdInfo)                                                               \
	X(tgtFrontSndRsp)                                                                 \
	X(tgtGetLocalControllerIdItf)                                                     \
	X(QUIB_SendErrorInner)                                                            \
	X(g_tgtSysCtrlIntf)                                                               \
	X(tgtSessionWarningChk)                                                           \
	X(tgtCheckControllerAlarm)                                                        \
	X(gTgtWarningChkTimer)                                                            \
	X(g_tgtRestrictQuery)                                                             \
	X(tgtWarningChkFunc)                                                              \
	X(diagnoseShowSingleTgtHelpInfo)                                                  \
	X(g_tgttraceio)                                                                   \
	X(g_stTGTNotBackIOCount)                                                          \
	X(g_stTGTNotBackBlockCount)
KP_BINDINGS(MTGT_BINDINGS);

#define MAX_UNMAP_KEY "globalTGTMaxUnmap"
/* Inclusive: the console stores 8192 as it is, while 8193 turns the limit off. */
#define MAX_UNMAP_LIMIT 8192
/* Milliseconds, so the timer runs every three and a half minutes. */
#define WARNING_CHECK_PERIOD 210000
#define SHORT_WINDOW 30000
#define LONG_WINDOW 150000

/* A change applies to commands parsed afterwards. 0 is a real limit that refuses every counted
   command; only a negative value lets them all through. */
s32 g_maxUnmapNumUPF60 = -1;
EXPORT_SYMBOL_GPL(g_maxUnmapNumUPF60);
/* Counted commands not yet finished, including those answered BUSY, so it can stand above the
   maximum: with a maximum of 2 and three commands in work it is 3. */
static atomic_t g_curentUnMapNum = ATOMIC_INIT(0);
/* 0 until the first attempt to load the maximum, then 1, so later timer runs do not read the
   configuration again. */
static u32 g_tgtUnmapSwitch;

#ifndef __KERNEL__
/* Logic tests look at and steer the count and the load switch. */
atomic_t *mtgt_unmap_count(void);
u32 *mtgt_unmap_switch(void);
atomic_t *mtgt_unmap_count(void) { return &g_curentUnMapNum; }
u32 *mtgt_unmap_switch(void) { return &g_tgtUnmapSwitch; }
#endif

void tgtGetGlobalMaxUnmap(void);
s32 tgtSetMaxUnmapItem(s32 value);
s32 tgtCheckLimitUnmapCmd(TGT_CMD_S *cmd);
void tgt_releaseUnmapNum(TGT_CMD_S *cmd);

void tgtGetGlobalMaxUnmap(void)
{
	CST_ITEM_S item;

	/* Set before the lookup, so a missing item is not looked up again at each timer run; the
	   maximum then keeps the value it had. */
	g_tgtUnmapSwitch = 1;
	memset(&item, 0, sizeof(item));
	/* Here 0 means the item was not found, the reverse of CST_SetItem below, where 0 means
	   success. */
	if (CST_GetItem("SPECIFICATION", MAX_UNMAP_KEY, &item) == 0) {
		DBG_Log(TGT_MID, DBG_LOG_ERR, __func__, __LINE__, 0, "Get globalTGTMaxUnmap info from product ini failed.");
		return;
	}
	g_maxUnmapNumUPF60 = (s32)ZULT_StrToS64(item.value);
	DBG_Log(TGT_MID, DBG_LOG_INFO, __func__, __LINE__, 0, "Set max unmap num(%d)", g_maxUnmapNumUPF60);
}

/* Stores the value in two steps and returns the result of the second. If the first fails, the
   second is skipped and -1 is returned; if the second fails, the first is not undone. */
s32 tgtSetMaxUnmapItem(s32 value)
{
	CST_ITEM_S item;
	s32 rc;

	memset(&item, 0, sizeof(item));
	snprintf(item.name, sizeof(item.name), "%s", MAX_UNMAP_KEY);
	snprintf(item.value, 33, "%d", value);
	rc = CST_SetItem("SPECIFICATION", &item);
	if (rc != 0) {
		DBG_Log(TGT_MID, DBG_LOG_ERR, __func__, __LINE__, 0, "Set item %s value %d failed, ret %d.", item.name,
			value, rc);
		return -1;
	}
	rc = ECONF_ModifyConfig("SPECIFICATION", item.name, item.value);
	DBG_Log(TGT_MID, DBG_LOG_INFO, __func__, __LINE__, 0, "Set item %s value %d ret %d.", item.name, value, rc);
	return rc;
}

/* More than a test: a command that falls under the limit is also marked here. A caller that gets 1
   must raise the count, because the finish path lowers it for each marked command. */
s32 tgtCheckLimitUnmapCmd(TGT_CMD_S *cmd)
{
	const u8 *cdb = cmd->cdb->cdb;

	/* Without a limit nothing is marked, so a command taken in now does not lower the count when
	   it finishes, even if a limit is set in between. */
	if (g_maxUnmapNumUPF60 == -1 || cmd->initiator->hostType != TGT_HOST_TYPE_LIMITED)
		return 0;
	/* For WRITE SAME(16) the UNMAP bit is 0x08 of byte 1: 0x08 is counted, 0xF7 is not. */
	if (cdb[0] == TGT_OPC_UNMAP || (cdb[0] == TGT_OPC_WRITE_SAME16 && (cdb[1] & 0x08))) {
		cmd->flag |= 1u << TGT_FLAG_UNMAP_LIMIT;
		return 1;
	}
	return 0;
}

/* One step: the count is decremented only while it is above 0, so two
 * commands finishing together, or finishing after the console cleared the
 * count, never take it below 0. */
void tgt_releaseUnmapNum(TGT_CMD_S *cmd)
{
	int c;

	/* The mark decides, not the present maximum, so changing the limit while commands are in work
	   does not upset the count. */
	if (!(cmd->flag & (1u << TGT_FLAG_UNMAP_LIMIT)))
		return;
	c = atomic_read(&g_curentUnMapNum);
	while (c > 0) {
		/* The exchange returns the value it found; anything but c means another CPU was faster,
		   and the loop tries again from that value. With a count of 1 and two finishers that both
		   read 1, the first stores 0, the second gets 0 back and leaves the loop. */
		int seen = atomic_cmpxchg(&g_curentUnMapNum, c, c - 1);
		if (seen == c)
			break;
		c = seen;
	}
}

/* Lets the system's handler decide how hard an assertion fails: a nonzero answer ends in BUG().
   With no handler, or an answer of 0, it returns, so callers must still leave by themselves. */
static void tgt_bug(const char *text, u32 line)
{
	if (KP(g_tgtSysCtrlIntf) == NULL)
		KP(g_tgtSysCtrlIntf) = (TGT_SYS_BUG_HANDLE)lookupIntfMethod("SysCtrlIntf", "sysBugHandle", TGT_MID, 0);
	if (KP(g_tgtSysCtrlIntf) != NULL && KP(g_tgtSysCtrlIntf)(text, 0, 1, TGT_MID, "tgtParseTargetCmd", line) != 0) {
		DBG_Log(TGT_MID, DBG_LOG_CRI, "tgtParseTargetCmd", line, 0, "Assert fail: (%s)", text);
		BUG();
	}
}

void tgtParseTargetCmd(TGT_DRV_CMD_S *drvCmd)
{
	/* Static, so the log limit holds across calls; each message has its own bucket and does not
	   use up the allowance of another. */
	static struct kp_bucket no_drv, no_tgt, not_front, tgt_null, in_back, over_limit;
	TGT_CMD_S *cmd;

	if (drvCmd == NULL) {
		KP_LOG_LIMITED(&no_drv, SHORT_WINDOW, SHORT_WINDOW, TGT_MID, DBG_LOG_ERR, 0, "Input param drvCmd is NULL.");
		KP(QUIB_SendErrorInner)(TGT_MID, 0xF0000501, __LINE__, __func__, 1, "%u,%u,%u,%u",
					KP(tgtGetLocalControllerIdItf)(), TGT_MID, 26, 0);
		return;
	}
	cmd = drvCmd->tgtCmd;
	if (cmd == NULL) {
		KP_LOG_LIMITED(&no_tgt, SHORT_WINDOW, SHORT_WINDOW, TGT_MID, DBG_LOG_ERR, 0, "Input param tgtCmd is NULL.");
		KP_LOG_LIMITED(&tgt_null, LONG_WINDOW, LONG_WINDOW, TGT_MID, DBG_LOG_CRI, 0, "TgtCmd is NULL.");
		tgt_bug("TgtCmd is NULL.", __LINE__);
		return;
	}
	/* The bit is cleared as it is tested, so a command gets past this point once; parsing it again
	   without setting the bit anew ends in this branch. */
	if (!test_and_clear_bit_s(TGT_FLAG_FRONT, &cmd->flag, 32)) {
		KP_LOG_LIMITED(&not_front, SHORT_WINDOW, SHORT_WINDOW, TGT_MID, DBG_LOG_ERR, 0,
			       "TgtCmd(0x%p) is not in front.", (void *)cmd);
		DBG_Log(TGT_MID, DBG_LOG_INFO, __func__, __LINE__, 0,
			"CMD(%p):opc(0x%x),lba(%llu),stat(%d),tgtflg(0x%x),scsiflg(0x%x),I_T_L(%llx_0x%x_%d),LUN(%d),difT(%d),time(%lld us).",
			(void *)cmd, cmd->cdb != NULL ? cmd->cdb->cdb[0] : 0, cmd->lba, cmd->state, cmd->flag, cmd->scsiFlag,
			cmd->initiator != NULL ? cmd->initiator->wwn : 0ULL, 0, 0, cmd->hostLunId, cmd->difType,
			(s64)(PERF_GetMicroSecond() - cmd->startTime));
		cmd->scsiStatus = TGT_SCSI_STATUS_BUSY;
		KP_LOG_LIMITED(&in_back, LONG_WINDOW, LONG_WINDOW, TGT_MID, DBG_LOG_CRI, 0, "TgtCmd should not be in back .");
		tgt_bug("TgtCmd should not be in back .", __LINE__);
		return;
	}
	if (tgtCheckLimitUnmapCmd(cmd) == 1) {
		/* Raised first and compared afterwards, so commands arriving together each get their own
		   number. With a maximum of 2, the third gets 3 and is refused. */
		s32 now = atomic_add_return(1, &g_curentUnMapNum);
		/* The maximum is tested for a limit again because the console may have set it to -1 since
		   the check above, and any count is greater than -1. */
		if (g_maxUnmapNumUPF60 >= 0 && now > g_maxUnmapNumUPF60) {
			cmd->senseKey = 0;
			cmd->asc = 0;
			cmd->residual = 0;
			cmd->scsiStatus = TGT_SCSI_STATUS_BUSY;
			KP_LOG_LIMITED(&over_limit, LONG_WINDOW, LONG_WINDOW, TGT_MID, DBG_LOG_WARN, 0,
				       "g_curentUnMapNum:%d bigger than g_maxUnmapNumUPF60:%d", now, g_maxUnmapNumUPF60);
			/* The command is answered without being posted. Its mark and its share of the count
			   stay until TGT_ProcessFinished runs for it. */
			KP(tgtFrontSndRsp)(cmd);
			return;
		}
	}
	/* Only status and state are set; the command still goes on to be posted. */
	if (cmd->flag & (1u << TGT_FLAG_BIT9)) {
		cmd->scsiStatus = 0x22;
		cmd->state = 6;
	}
	cmd->hostLunId = KP(tgtGetHostLunId)(drvCmd->lunAddr);
	KP(tgtBeginTraceIO)(cmd);
	memcpy_s(cmd->key, sizeof(cmd->key), drvCmd->key, sizeof(drvCmd->key));
	KP(tgtPostCmdToExec)(cmd);
	KP(tgtGetKeyCmdInfo)(cmd);
}

void TGT_ProcessFinished(TGT_CMD_S *cmd)
{
	KP(tgtCmdFinishAccout)(cmd);
	/* Reads the mark from the command, so it comes before the release calls below. */
	tgt_releaseUnmapNum(cmd);
	KP(g_astTgtBackTemplate)[0].releaseBack(cmd);
	KP(TGT_ReleaseMiddleRS)(cmd);
	KP(tgtDecServiceIocount)(cmd);
}

void tgtWarningChkFunc(void *data)
{
	(void)data;
	/* The maximum is loaded at the first expiry, not when the patch is applied; until then there
	   is no limit unless the console sets one. */
	if (g_tgtUnmapSwitch == 0)
		tgtGetGlobalMaxUnmap();
	DBG_Log(TGT_MID, DBG_LOG_DBG, __func__, __LINE__, 0, "Tgt warnning check timer expired.");
	/* Looked up again at each expiry until it is found. While it is missing, the checks run as if
	   unrestricted. */
	if (KP(g_tgtRestrictQuery) == NULL)
		KP(g_tgtRestrictQuery) = (TGT_RESTRICT_QUERY)ZULT_kallsyms_lookup_name("QUIB_GetRestrictTaskStatusSub");
	if (KP(g_tgtRestrictQuery) != NULL && KP(g_tgtRestrictQuery)(-5, TGT_MID, __func__) != 0) {
		DBG_Log(TGT_MID, DBG_LOG_INFO, __func__, __LINE__, 0, "warning chk timer has been restricted.");
	} else {
		KP(tgtSessionWarningChk)();
		KP(tgtCheckControllerAlarm)();
	}
	/* Re-armed on the object's own entry, which is this function while the
	 * patch is in force and the original once it is gone. */
	ZULT_DbgInitTimer(&KP(gTgtWarningChkTimer), WARNING_CHECK_PERIOD, NULL, KP(tgtWarningChkFunc), __func__,
			  __LINE__);
	ZULT_DbgAddTimer(&KP(gTgtWarningChkTimer), __func__, __LINE__);
}

static void tgt_print_not_back(void)
{
	DBG_Print("Current not back io      : %d \n", atomic_read(&KP(g_stTGTNotBackIOCount)));
	DBG_Print("Current not back block   : %d\n", atomic_read(&KP(g_stTGTNotBackBlockCount)));
}

/* "tgt show io set maxunmap N": the whole number is range-checked before it is
 * stored as 32 bits (4294967297 is out of range, not 1). */
static void tgt_set_max_unmap(const char *text)
{
	u64 n = ZULT_StrToU64(text);

	if (n > MAX_UNMAP_LIMIT) {
		DBG_Print("MaxUnmap:(%llu) is out of 0~8192, MaxUnmap will be set to -1\n", n);
		/* The maximum goes to -1 before the count is cleared, so commands parsed from then on no
		   longer raise it. Marked commands still in work find 0 when they finish and leave it
		   there. */
		g_maxUnmapNumUPF60 = -1;
		tgtSetMaxUnmapItem(-1);
		atomic_set(&g_curentUnMapNum, 0);
	} else {
		/* The count is kept, so commands already in work weigh against the new maximum. */
		g_maxUnmapNumUPF60 = (s32)n;
		tgtSetMaxUnmapItem(g_maxUnmapNumUPF60);
	}
	DBG_Print("The number of system MaxUnmap io:(%d)\n", g_maxUnmapNumUPF60);
}

/* The words "tgt show io" are part of argc, so options start at argv[3]. With four or six words
   the not-back counters are printed before the options are looked at, even if the input is then
   refused. */
void tgtDgShowTgtIO(s32 argc, char **argv)
{
	u32 i;

	if (argc == 3) {
		DBG_Print("io                              phase\n");
		DBG_Print("------------------------------  ------------\n");
		for (i = 0; i < TGT_TRACE_PHASES; ++i)
			DBG_Print("%-32d%s\n", KP(g_tgttraceio)[i].count, KP(g_tgttraceio)[i].phase);
		tgt_print_not_back();
		return;
	}
	if (argc == 4 || argc == 6)
		tgt_print_not_back();
	if (argc == 4 && strcmp(argv[3], "maxunmap") == 0) {
		DBG_Print("When MaxUnmap is bigger than 0\n");
		DBG_Print("The system will limit the number of unmap io\n");
		DBG_Print("If the current number of unmap io is greater than MaxUnmap\n");
		DBG_Print("The next unmap io will report 'busy'\n");
		DBG_Print("The range of MaxUnmap is 0 to 8192\n");
		DBG_Print("The the current number of unmap io:(%d), MaxUnmap:(%d)\n", atomic_read(&g_curentUnMapNum),
			  g_maxUnmapNumUPF60);
		return;
	}
	/* The digit check returns 0 for a good number. "-1" does not pass it, so the limit is switched
	   off with a number above 8192. */
	if (argc == 6 && strcmp(argv[3], "set") == 0 && strcmp(argv[4], "maxunmap") == 0 &&
	    ZULT_IsUnsignedNumbericStr(argv[5]) == 0) {
		tgt_set_max_unmap(argv[5]);
		return;
	}
	DBG_Print("Input is illegal.\n");
	KP(diagnoseShowSingleTgtHelpInfo)("io");
}

#include "kernel_patches/env/kp_patch.h"

KP_FORCE("tgtParseTargetCmd,TGT_ProcessFinished");
/* Parsing and finishing have to be replaced together: with the parser alone, the count would never
   be given back, and once past the maximum every further counted command would be answered BUSY. */
KP_LIVEPATCH("mtgt", KP_REPLACE_FIRST(tgtDgShowTgtIO), KP_REPLACE(tgtParseTargetCmd), KP_REPLACE_FIRST(tgtWarningChkFunc),
	     KP_REPLACE(TGT_ProcessFinished));
