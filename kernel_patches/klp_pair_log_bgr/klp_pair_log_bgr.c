/*
 * klp_pair_log_bgr: the earlier, smaller set of the pair changes (the
 * alternative to klp_pair_write_retry for the same functions): the disconnect
 * switch refreshed by the background tick, the vnode bitmap, and the retry
 * decision for busy slave writes against a deadline from the LUN's user time.
 */
#include "kernel_patches/outside/pair/pair.h"
#include "kernel_patches/outside/kservices/kservices.h"
#include "kernel_patches/env/kp_bind.h"

#define PAIR_BINDINGS(X)                                                            \
	X(isNeedEmergencyWrite_Onetrack)                                            \
	X(continueMergeLeftLogBgr)                                                  \
	X(g_LogMgrInfo)                                                             \
	X(g_stopBkgrdLog)                                                           \
	X(g_RepLunObjIntf)                                                          \
	X(g_RepfsSysIntf)                                                           \
	X(g_RepvNodeIntf)                                                           \
	X(g_RepsysCtrlIntf)
KP_BINDINGS(PAIR_BINDINGS);

/* The disconnect switch, private to this module. */
u8 g_VcInterrptFlag;
s32 g_ReadCstCount;

#include "kernel_patches/pair_patch/pair_patch.h"

void procLogBackground(void)
{
	pair_log_background(pair_refresh_vc_flag);
}

/* The deadline from the LUN's user time u alone: start + u up to 9999 ms; up to
 * 30 s the smaller of start + u - 7000 and the source deadline - 5000; above
 * that the larger. */
static u64 pair_user_deadline(u32 userTime, u64 srcDeadline, u64 start)
{
	u64 user_deadline = start + userTime;
	if (userTime <= 9999)
		return user_deadline;
	if (userTime <= 30000)
		return min_t(u64, user_deadline - 7000, srcDeadline - 5000);
	return max_t(u64, user_deadline - 7000, srcDeadline - 5000);
}

bool pairWriteSlaveRetry(PAIR_REQ_S *req, PAIR_RSP_S *rsp)
{
	return pair_write_slave_retry(req, rsp, pair_user_deadline);
}

#include "kernel_patches/env/kp_patch.h"

KP_LIVEPATCH("pair", KP_REPLACE(procLogBackground), KP_REPLACE(getVnodeBitMap), KP_REPLACE(pairWriteSlaveRetry));
