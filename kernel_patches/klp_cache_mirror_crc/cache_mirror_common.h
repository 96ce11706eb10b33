/*
 * What both mirror patches of cache do alike: the wait list a request waits on
 * for its answer, and reports to the system's bug handler. Included by a patch
 * source after its KP_BINDINGS, whose list holds CACHE_MIRROR_COMMON_BINDINGS.
 */
#ifndef CACHE_MIRROR_COMMON_H
#define CACHE_MIRROR_COMMON_H

#include "kernel_patches/outside/cache/cache.h"
#include "kernel_patches/env/kp_bind.h"

#define CACHE_CALLER_ID 0x63

/* The wait list of a sent request: write opcodes by stripe or volume kind and
 * the LBA's lowest bit, read opcodes by kind, the others together. A request
 * without a mirror context is not of the stripe kind. */
static SPIN_LOCK_LIST_S *cache_wait_list(const CACHE_REQ_S *req)
{
	bool stripe = req->mirCtx != NULL && req->mirCtx->kind == 1;
	switch (req->mirOpcode) {
	case 3:
	case 5:
	case 6:
	case 7:
	case 21:
		return stripe ? &KP(g_stripeMirrorWriteWaitList)[req->lba & 1]
			      : &KP(g_volumeMirrorWriteWaitList)[req->lba & 1];
	case 8:
	case 9:
	case 10:
	case 11:
		return stripe ? &KP(g_stripeMirrorReadWaitList) : &KP(g_volumeMirrorReadWaitList);
	default:
		return &KP(g_cacheOtherMirrorWaitList);
	}
}

/* Hands text to the bug handler (looked up while its cached slot is empty); a
 * non-zero answer means the system is to stop here. */
static void cache_report(const char *text, const char *func, u32 line)
{
	CACHE_SYS_CTRL_INTF_S *intf = &KP(g_cacheSysCtrlIntf);
	if (intf->sysBugHandle == NULL)
		intf->sysBugHandle = (CACHE_SYS_BUG_FN)lookupIntfMethod("SysCtrlIntf", "sysBugHandle", CACHE_CALLER_ID, 0);
	if (intf->sysBugHandle != NULL && intf->sysBugHandle(text, 0, 1, CACHE_MID, func, line) != 0) {
		DBG_Log(CACHE_MID, DBG_LOG_CRI, func, line, 0, "Assert fail: (%s)", text);
		BUG();
	}
}

/* A request goes (back) to wait for an answer or a retry. */
static void cache_wait_on(CACHE_REQ_S *req, SPIN_LOCK_LIST_S *list)
{
	req->waitTime = jiffies;
	spinLockListAddTail(&req->waitNode, list);
}

#endif
