/*
 * What the two patches of pair (klp_pair_write_retry and its earlier
 * alternative klp_pair_log_bgr) do alike: the disconnect switch, the background
 * tick, the vnode bitmap and the retry decision for a busy slave write. Included
 * by each after its KP_BINDINGS, which must name continueMergeLeftLogBgr,
 * isNeedEmergencyWrite_Onetrack, g_LogMgrInfo, g_stopBkgrdLog, g_RepLunObjIntf,
 * g_RepfsSysIntf, g_RepvNodeIntf and g_RepsysCtrlIntf; the including module
 * defines g_VcInterrptFlag and g_ReadCstCount.
 */
#ifndef PAIR_PATCH_H
#define PAIR_PATCH_H

#include "kernel_patches/env/kp_ratelimit.h"
#include "kernel_patches/outside/pair/pair.h"

#define PAIR_LOG(level, cls, ...) DBG_Log(PAIR_MID, (level), __func__, __LINE__, (cls), __VA_ARGS__)
#define PAIR_LOG_LIMITED(capacity, cost, level, cls, ...)                              \
	do {                                                                           \
		static struct kp_bucket bucket_;                                       \
		KP_LOG_LIMITED(&bucket_, (capacity), (cost), PAIR_MID, (level), (cls), __VA_ARGS__); \
	} while (0)

#define PAIR_TASK_CTRL_FILE "/startup_disk/conf/conf_local/task_ctrl.ini"
#define PAIR_REFRESH_TICKS 30
#define PAIR_HANG_PER_MS 2800
#define PAIR_MAX_HIGH_PRIORITY 19

/* A method of an interface, kept in its slot of the pair's table once found. */
#define PAIR_METHOD(table, slot, intf, name)                                         \
	(KP(table).slot != NULL ? KP(table).slot                                       \
				: (KP(table).slot = lookupIntfMethod((intf), (name), PAIR_INTF_CALLER, 0)))

/* The LUN id of a pair descriptor: the first unless its top four bits are set. */
static inline u32 pair_desc_lun_id(const PAIR_DESC_S *desc)
{
	return (desc->lunId[0] >> 28) == 0 ? desc->lunId[0] : desc->lunId[1];
}

bool GetVcInterruptFlag(void)
{
	CST_ITEM_S item;
	u64 value;

	memset_s(&item, sizeof(item), 0, sizeof(item));
	if (CST_GetItemFromFile(PAIR_TASK_CTRL_FILE, "TASK_LIST", "TASK_VC_DISCONNECT_FLAG", &item) == 0) {
		PAIR_LOG(DBG_LOG_DBG, 6, "VC: Get VC disconnect info failed.");
		return false;
	}
	value = ZULT_StrToU64(item.value);
	PAIR_LOG(DBG_LOG_DBG, 6, "VC: Get VC disconnect  info(%u) success.", (u32)value);
	return value == 1;
}

/* The disconnect switch from the configuration, logged when it changes. */
static void pair_refresh_vc_flag(void)
{
	u8 flag = GetVcInterruptFlag() ? 1 : 0;
	if (flag != g_VcInterrptFlag) {
		PAIR_LOG(DBG_LOG_INFO, 6, "VC_CFG: change disconnect flag from (%d) to (%d).", g_VcInterrptFlag, flag);
		g_VcInterrptFlag = flag;
	}
}

/* The background tick: the settings on the first tick and every thirtieth
 * (ticks that find the background log stopped do not count), then the merge of
 * logs left over when none runs. */
static void pair_log_background(void (*refresh)(void))
{
	PAIR_LOG_MGR_S *mgr = &KP(g_LogMgrInfo);

	if (KP(g_stopBkgrdLog))
		return;
	if (g_ReadCstCount % PAIR_REFRESH_TICKS == 0)
		refresh();
	g_ReadCstCount++;

	spin_lock(&mgr->lock);
	if (!mgr->mergeRunning && mgr->leftToMerge > 0) {
		mgr->mergeRunning = 1;
		spin_unlock(&mgr->lock);
		KP(continueMergeLeftLogBgr)();
		return;
	}
	spin_unlock(&mgr->lock);
}

/* A vnode into the bitmap; -1 for one past the tasks there are. */
static s32 pair_set_vnode(u16 vnode, void *bitmap)
{
	if (vnode > PAIR_MAX_VNODE) {
		PAIR_LOG(DBG_LOG_ERR, 0, "Failed to merge log to dcl because of no task resource.");
		return -1;
	}
	set_bit_s(vnode, bitmap, VNODE_BITMAP_BITS);
	return 0;
}

/* Small card: the vnodes of the local and the peer node. */
static s32 pair_vnodes_small_card(void *bitmap)
{
	s32 (*to_vnode)(u16, u16 *) = PAIR_METHOD(g_RepvNodeIntf, getVnodeByHomeWorkNode, "VnodeIntf", "getVnodeByHomeWorkNode");
	u16 (*peer_nid)(void) = PAIR_METHOD(g_RepsysCtrlIntf, getPeerNid, "SysCtrlIntf", "getPeerNid");
	u16 nid = getLocalNid();
	u16 vnode = 0;
	s32 rc = to_vnode != NULL ? to_vnode(nid, &vnode) : -1;

	if (rc != 0) {
		PAIR_LOG(DBG_LOG_WARN, 2, "Local nid to vnode failed!nid(%u), type(%u), return(%d)", nid, 2u, rc);
		return rc;
	}
	rc = pair_set_vnode(vnode, bitmap);
	if (rc != 0)
		return rc;
	nid = peer_nid != NULL ? peer_nid() : 0xFFFF;
	rc = to_vnode(nid, &vnode);
	if (rc != 0) {
		PAIR_LOG(DBG_LOG_WARN, 2, "Peer nid to vnode failed!nid(%u), type(%u), return(%d)", nid, 2u, rc);
		return rc;
	}
	return pair_set_vnode(vnode, bitmap);
}

/* Big card: the vnode of every id, all file systems or all LUNs by the first.
 * A method the registry does not have fails the call (-1). */
static s32 pair_vnodes_big_card(u32 ids[], u32 count, void *bitmap)
{
	bool (*is_fs)(u32) = PAIR_METHOD(g_RepfsSysIntf, isInnerFsExist, "FS_INTF", "isInnerFsExist");
	s32 (*vnode_of)(u32, u16 *);
	u32 i;

	if (count == 0)
		return 0;
	if (is_fs == NULL) {
		PAIR_LOG(DBG_LOG_ERR, 0, "Failed to get vNode of ds(%u).", ids[0]);
		return -1;
	}
	if (is_fs(ids[0]))
		vnode_of = PAIR_METHOD(g_RepfsSysIntf, getFsVNode, "FS_INTF", "getFsVNode");
	else
		vnode_of = PAIR_METHOD(g_RepLunObjIntf, getLunVNode, "LunObjIntf", "getLunVNode");
	for (i = 0; i < count; ++i) {
		u16 vnode = 0;
		s32 rc = vnode_of != NULL ? vnode_of(ids[i], &vnode) : -1;
		if (rc != 0) {
			PAIR_LOG(DBG_LOG_ERR, 0, "Failed to get vNode of ds(%u).", ids[i]);
			return rc;
		}
		rc = pair_set_vnode(vnode, bitmap);
		if (rc != 0)
			return rc;
	}
	return 0;
}

s32 getVnodeBitMap(u32 ids[], u32 count, void *bitmap)
{
	if (GET_LINKED() == 2) {
		PAIR_LOG(DBG_LOG_DBG, 0, "link is small card!");
		return pair_vnodes_small_card(bitmap);
	}
	PAIR_LOG(DBG_LOG_DBG, 0, "link is big card!");
	return pair_vnodes_big_card(ids, count, bitmap);
}

/*
 * Whether a slave write answered busy is sent again, with the deadline the
 * module computes: not past the deadline, and for active-active pairs not marked
 * no-retry, not aborted by the host (asked only while the switch is off) and not
 * stuck on a hanging link; a retry may be raised to a high-priority write.
 */
static bool pair_write_slave_retry(PAIR_REQ_S *req, PAIR_RSP_S *rsp, u64 (*deadline_of)(u32, u64, u64))
{
	PAIR_LUN_S *lun = req->lun;
	PAIR_DESC_S *desc = &lun->desc;
	PAIR_SRC_REQ_S *src = req->srcReq;
	u64 now, per, cost, deadline, left;
	bool passed, aborted = false, give_up;

	if (rsp->result != PAIR_RESULT_BUSY)
		return false;
	now = ZULT_GetMilliSecond();
	per = now - req->retry.transStart;
	if (per > PAIR_HANG_PER_MS)
		req->retry.hangCnt++;
	cost = now - req->retry.start;
	deadline = deadline_of(lun->userTime, src->deadline, req->retry.start);
	passed = now >= deadline;

	if (desc->pairType == PAIR_TYPE_ACTIVE_ACTIVE) {
		if (g_VcInterrptFlag) {
			give_up = passed || desc->noRetry;
		} else {
			bool (*is_abort)(u32, u64, u32) = PAIR_METHOD(g_RepLunObjIntf, isLunIoAbort, "lunSvcOp", "isLunIoAbort");
			aborted = is_abort != NULL && is_abort((u32)req->objId, req->lba, req->len);
			give_up = passed || desc->noRetry || aborted;
		}
		if (!give_up && desc->hang == 1 && per <= 99 && cost > 3000)
			give_up = true;
	} else {
		give_up = passed;
	}

	if (give_up) {
		PAIR_LOG_LIMITED(450000, 15000, DBG_LOG_ERR, 0,
				 "Don't retry:obj%llu,lba%llu,len%u,opC%u,ret:%d;try(%u),cost:%llu,s:%llu,c:%llu,d:%llu,u:%dms,Hang%u,per%llu,aFlg(%u)t%d,f%d",
				 req->objId, req->lba, req->len, req->opcode, rsp->result, req->retry.retryCnt, cost,
				 req->retry.start, now, src->deadline, (s32)lun->userTime, desc->hang, per, (u32)aborted,
				 (s32)passed, (s32)g_VcInterrptFlag);
		req->retry.stopMark = PAIR_STOP_GIVE_UP;
		return false;
	}

	left = deadline - now;
	if (req->retry.hpcCnt == 0) {
		if (KP(isNeedEmergencyWrite_Onetrack)(desc, left)) {
			bool high = atomic_read(&lun->hpcCount) <= PAIR_MAX_HIGH_PRIORITY &&
				    req->opcode == PAIR_OPC_WRITE_SLAVE;
			if (high) {
				atomic_inc(&lun->hpcCount);
				req->opcode = PAIR_OPC_HIGH_PRIORITY_WRITE;
				req->retry.hpcCnt++;
			}
			PAIR_LOG(DBG_LOG_WARN, 0,
				 "Retry(%u) %s: objId%llu,lba%llu,len%u,opCode%u,ret%d;time(start:%llu,cur:%llu,d:%llu,u:%d,left:%llu ms) hpc %u.",
				 req->retry.retryCnt, high ? "hwrite" : "lwrite", req->objId, req->lba, req->len,
				 req->opcode, rsp->result, req->retry.start, now, deadline, (s32)lun->userTime, left,
				 (u32)atomic_read(&lun->hpcCount));
		}
	} else {
		req->opcode = PAIR_OPC_RETRY_AFTER_HIGH_PRIORITY;
	}
	req->retry.retryCnt++;
	PAIR_LOG_LIMITED(15000, 15000, DBG_LOG_INFO, 0,
			 "Retry(%u): objId%llu,lba%llu,len%u,opC%u,ret%d;time(s:%llu,c:%llu,d:%llu,u:%d,left:%llu ms).",
			 req->retry.retryCnt, req->objId, req->lba, req->len, req->opcode, rsp->result, req->retry.start,
			 now, deadline, (s32)lun->userTime, left);
	return true;
}

#endif
