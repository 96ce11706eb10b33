/*
 * klp_pair_write_retry: slave writes of pair under a deadline. With the
 * disconnect switch on, a configurable double-write time-out ("PairDwTimeout")
 * sets the deadline of slave writes for LUNs with a user time of 30 s; retries
 * are decided against the deadline, the time spent and hang indications; an
 * aborted host write is finished on the slave before the transfer; a console
 * command shows and sets the time-out.
 *
 * A method missing from the interface registry fails its own call; a time-out
 * in the configuration that does not convert keeps the default.
 */
#include "kernel_patches/outside/pair/pair.h"
#include "kernel_patches/outside/kservices/kservices.h"
#include "kernel_patches/env/kp_bind.h"

/* Slave writes are sent, retried or given up against one deadline worked out from the LUN's user
   time, the source request's deadline and, with the disconnect switch on, the configured time-out.
   The background tick refreshes the switch and the time-out in memory, and the send and retry
   paths read those globals. Each send path finds the volume, builds an inner write that carries
   the deadline, and then gets pages through a callback if time is left. A write that cannot go on
   must still complete its source request, either directly or through the page-done function once
   inner writes exist. The console command writes the time-out to the configuration, from where the
   tick picks it up. */
#define PAIR_BINDINGS(X)                                                            \
	X(finishPostRw)                                                             \
	X(finishReqListPostRwAndFree)                                               \
	X(finishObjectSynchroWritePage)                                             \
	X(getSynchroWritePageDone)                                                  \
	X(getTransWritePageDone)                                                    \
	X(pairGenInnerLunWriteReq)                                                  \
	X(pairObjAllocSgl)                                                          \
	X(recordPairSingleReqTrace)                                                 \
	X(isNeedEmergencyWrite_Onetrack)                                            \
	X(continueMergeLeftLogBgr)                                                  \
	X(getPairEntryObj)                                                          \
	X(pairStrToInt)                                                             \
	X(g_pairCallbackReqOps)                                                     \
	X(g_LogMgrInfo)                                                             \
	X(g_stopBkgrdLog)                                                           \
	X(PAIR_LOG_LEVEL7)                                                          \
	X(g_RepLunObjIntf)                                                          \
	X(g_ReppagePoolIntf)                                                        \
	X(g_RepfsSysIntf)                                                           \
	X(g_RepvNodeIntf)                                                           \
	X(g_RepsysCtrlIntf)
KP_BINDINGS(PAIR_BINDINGS);

/* The disconnect switch of active-active pairs; klp_lun_io_abort reads it. */
u8 g_VcInterrptFlag;
EXPORT_SYMBOL_GPL(g_VcInterrptFlag);

/* Equals the 30000 ms user time minus the 7000 ms margin, so the default time-out gives the same
   user side as the plain calculation. */
#define DEFAULT_SLV_TIMEOUT 23000u
/* The code here stores only values of at least 23000 in it, so the deadline sums can count on that
   floor. */
u32 g_repvcConfSlaveTimeout = DEFAULT_SLV_TIMEOUT;
s32 g_ReadCstCount;

#include "kernel_patches/pair_patch/pair_patch.h"

#define PAIR_CONF_SECTION "PERFORMANCE_DEFAULT"
#define PAIR_CONF_KEY "PairDwTimeout"
#define PAIR_VC_USER_TIME 30000u

/* Returns what is configured even when it is below 23000; applying the floor is left to
   pair_refresh_settings. A missing item gives the default. */
u32 getPairDwTimeoutFromConfig(void)
{
	u32 timeout = DEFAULT_SLV_TIMEOUT;
	CST_ITEM_S item;
	u32 found;

	memset_s(&item, sizeof(item), 0, sizeof(item));
	/* Nonzero means the item was found, unlike the calls here that return 0 for success. */
	found = CST_GetItem(PAIR_CONF_SECTION, PAIR_CONF_KEY, &item);
	if (found != 0) {
		u64 value = ZULT_StrToU64(item.value);
		/* Low 32 bits all ones is a failed conversion; a value past 32 bits
		 * is no time-out either. Slave writes keep the default then. */
		if ((u32)value == 0xFFFFFFFFu || value > 0xFFFFFFFFULL)
			PAIR_LOG(DBG_LOG_ERR, 3483, "get pair double write timeout failed, value(%s) is not a number, keep (%u).",
				 item.value, timeout);
		else
			timeout = (u32)value;
	}
	PAIR_LOG(DBG_LOG_DBG, 3483, "get pair double write timeout(%u),readret(%d).", timeout, (s32)found);
	return timeout;
}

/* Succeeds only if the value can be read back unchanged. It does not touch
   g_repvcConfSlaveTimeout, so a new time-out takes effect with the next background tick. */
s32 writePairDwTimeoutConfigRm(u32 value)
{
	char text[33];
	CST_ITEM_S item;
	/* Stays 0 if the write fails or the item is not found. The console passes only values above
	   23000, so 0 cannot be mistaken for a match. */
	u32 read_back = 0;
	s32 rc;

	snprintf(text, sizeof(text), "%u", value);
	rc = ECONF_ModifyConfig(PAIR_CONF_SECTION, PAIR_CONF_KEY, text);
	if (rc == 0) {
		memset_s(&item, sizeof(item), 0, sizeof(item));
		if (CST_GetItem(PAIR_CONF_SECTION, PAIR_CONF_KEY, &item) != 0)
			read_back = (u32)ZULT_StrToU64(item.value);
	}
	if (rc != 0 || read_back != value) {
		PAIR_LOG(DBG_LOG_ERR, 0, "Write pair double wite timeout , ret(%d), setVal(%u), readVal(%u).", rc, value, read_back);
		return -1;
	}
	PAIR_LOG(DBG_LOG_DBG, 0, "Write pair double wite timeout success , ret(%d), setVal(%u), readVal(%u).", rc, value, read_back);
	return 0;
}

/* The settings: the switch, and a time-out above the default's floor. */
static void pair_refresh_settings(void)
{
	u32 timeout;
	pair_refresh_vc_flag();
	timeout = getPairDwTimeoutFromConfig();
	/* A configured value below 23000 is ignored and the time-out already in memory stays, which
	   may be an earlier configured one rather than the default. */
	if (timeout > DEFAULT_SLV_TIMEOUT - 1)
		g_repvcConfSlaveTimeout = timeout;
}

void procLogBackground(void)
{
	pair_log_background(pair_refresh_settings);
}

/* Every send path and the retry decision use this function, so they agree on when a write is late.
   The result is an absolute time in milliseconds. */
u64 getWriteSlaveDeadline(u32 userTime, u64 srcDeadline, u64 start)
{
	u64 user_deadline = start + userTime;
	u64 counted = userTime;
	u32 conf = g_repvcConfSlaveTimeout;
	u64 deadline;

	if (g_VcInterrptFlag && userTime == PAIR_VC_USER_TIME && conf > DEFAULT_SLV_TIMEOUT - 1) {
		/* The 7000 added here is taken off again below, so the user side becomes start + conf: a
		   time-out of 40000 gives the larger of start + 40000 and the source deadline - 5000. */
		user_deadline = start + conf + 7000;
		/* With conf at least 23000 this is at least 30001, which moves the LUN from the "smaller
		   of" case to the "larger of" case. Adding only 7000 would leave the default at 30000, in
		   the other case. */
		counted = (u64)conf + 7001;
	}
	/* Short user times are used whole, without the margin. At 9999 the deadline is start + 9999,
	   while at 10000 the user side is start + 3000. */
	if (counted <= 9999)
		return user_deadline;
	if (counted <= 30000)
		deadline = min_t(u64, user_deadline - 7000, srcDeadline - 5000);
	else
		deadline = max_t(u64, user_deadline - 7000, srcDeadline - 5000);
	PAIR_LOG(DBG_LOG_DBG, 3547, "usertime(%llu) conf time (%u) deadline(%llu) userCfgTime(%d) srcDeadline(%llu) startTime(%llu) ",
		 user_deadline, conf, deadline, (s32)counted, srcDeadline, start);
	return deadline;
}

/* Also records its decision: a yes counts one more retry, and a no marks the request as given up.
   It must therefore be called once per decision, not as a mere query. */
bool isTimeEnoughToTransWrite(PAIR_REQ_S *req)
{
	u64 now = ZULT_GetMilliSecond();
	u64 d = req->srcReq->deadline;
	u32 conf = g_repvcConfSlaveTimeout;
	/* With the default of 23000 the first test means that 5000 ms or less are left before d; each
	   millisecond of time-out above that moves the limit later by the same amount. With the switch
	   off, 14000 ms or less is too little. Sums are used on both sides because a difference of
	   unsigned times could wrap. */
	bool short_of_time = g_VcInterrptFlag ? now + 28000 >= d + conf : now + 14000 >= d;

	if (short_of_time) {
		PAIR_LOG_LIMITED(450000, 15000, DBG_LOG_ERR, 3538,
				 "Not enough time to trans write: obj%llu,lba%llu,len%u,opCode%u,ret:%d;retry(%u),time(s:%llu,c:%llu,d:%llu,u:%d ms).",
				 req->objId, req->lba, req->len, req->opcode, req->result, req->retry.retryCnt,
				 req->retry.start, now, d, (s32)req->lun->userTime);
		req->retry.stopMark = PAIR_STOP_GIVE_UP;
		return false;
	}
	req->retry.retryCnt++;
	PAIR_LOG_LIMITED(15000, 15000, DBG_LOG_INFO, 3539,
			 "Trans write retry(%u) write: objId%llu,lba%llu,len%u,opCode%u,ret%d;time(s:%llu,c:%llu,d:%llu,u:%d ms) conftime(%u).",
			 req->retry.retryCnt, req->objId, req->lba, req->len, req->opcode, req->result, req->retry.start,
			 now, d, (s32)req->lun->userTime, conf);
	return true;
}

/* Completion of the finish-abort write: child is the generated I/O and parent the callback request
   that was set up for it. A failed child is only logged, and both requests are completed in either
   case. */
void pairFinishAbortReqChildDone(REQ_S *parent, REQ_S *child)
{
	PAIR_LOG(DBG_LOG_DBG, 0, "pairFinishAbortReqChildDone: req(opcode %u, lun %llu, lba %llu, len %u, ret %d, ret %d).",
		 child->opcode, child->objId, child->lba, child->len, child->result, parent->result);
	if (child->result != 0)
		PAIR_LOG(DBG_LOG_ERR, 0, "Finish abort alloc req failed result (%d);objId(%llu),lba(%llu),len(%u) seiralNumber(%llu),opcode(%u).",
			 child->result, child->objId, child->lba, child->len, child->sn, child->opcode);
	/* The child's fields are logged before this call, and it is not touched afterwards. The parent
	   comes last for the same reason. */
	if (child->ops != NULL)
		child->ops->done(child);
	if (parent->ops != NULL)
		parent->ops->done(parent);
}

/* With the switch on, a host write the LUN layer aborted is first finished on
 * the slave by a finish-abort write. */
void sendFinishAbortBeforeTrans(PAIR_REQ_S *req)
{
	/* A missing method is treated below like a LUN whose write was not aborted, so the transfer
	   goes on without the extra write. */
	bool (*is_abort)(u32, u64, u32) = PAIR_METHOD(g_RepLunObjIntf, isLunIoAbort, "lunSvcOp", "isLunIoAbort");
	gen_lun_abort_io_fn gen_io;
	GENIO_S io, *out;
	REQ_S *cb = NULL;

	if (!g_VcInterrptFlag)
		return;
	if (is_abort == NULL || !is_abort((u32)req->objId, req->lba, req->len)) {
		PAIR_LOG(DBG_LOG_DBG, 0, "lun io is not aborted , objId(%llu), lba(%llu), length(%u), opCode(%u).",
			 req->objId, req->lba, req->len, req->opcode);
		return;
	}
	/* A failed allocation skips the finish-abort write but does not stop the transfer, since this
	   function reports nothing back. */
	if (allocReq(&cb, PAIR_MID, "allocCallbackReq", __LINE__) == NULL) {
		PAIR_LOG(DBG_LOG_ERR, 0, "Allocate Callback req failed.");
		PAIR_LOG(DBG_LOG_ERR, 0, "Finish abort alloc req fail;objId(%llu),lba(%llu),len(%u) seiralNumber(%llu),opcode(%u).",
			 req->objId, req->lba, req->len, req->sn, req->opcode);
		return;
	}
	INIT_LIST_HEAD(&cb->childList);
	INIT_LIST_HEAD(&cb->link1);
	INIT_LIST_HEAD(&cb->link2);
	INIT_LIST_HEAD(&cb->link3);
	/* Set before anything can fail, because the error path below completes the request through
	   these operations. */
	cb->ops = &KP(g_pairCallbackReqOps);
	cb->opcode = PAIR_OPC_FINISH_ABORT;
	cb->objId = req->objId;
	cb->lba = req->lba;
	cb->len = req->len;
	cb->childDone = pairFinishAbortReqChildDone;

	memset(&io, 0, sizeof(io));
	copyReq2Genio(cb, &io);
	/* The flags and the serial number are set after the copy so that it cannot overwrite them. The
	   number comes from the pair request, as cb was not given one. */
	io.flag1 = 1;
	io.flag2 = 1;
	io.flag3 = 0;
	io.flag4 = 0;
	io.sn = req->sn;
	gen_io = (gen_lun_abort_io_fn)lookupIntfMethod("LunObjIntf", "genLunScsiAbortHostWriteIo", PAIR_INTF_CALLER, 0);
	out = gen_io != NULL ? gen_io(&io) : NULL;
	if (out == NULL) {
		PAIR_LOG(DBG_LOG_ERR, 0, "Gen lun io fail;objId(%llu),lba(%llu),len(%u) seiralNumber(%llu),opcode(%u).",
			 req->objId, req->lba, req->len, req->sn, req->opcode);
		/* No child exists yet to complete cb through childDone, so it is completed here. */
		cb->ops->done(cb);
		return;
	}
	PAIR_LOG(DBG_LOG_DBG, 0, "Pair start finish abort: req(opcode %u, lun %llu, lba %llu, len %u,sn(%llu)).",
		 cb->opcode, cb->objId, cb->lba, cb->len, req->sn);
	/* Only queues the write. The caller goes on to the transfer without waiting for its result. */
	IOD_AddStartQ(PAIR_MID, out);
}

/* The data volume id of a LUN; a missing method fails like the call. */
static s32 pair_data_volume_id(u32 lun_id, u64 *volume_id)
{
	s32 (*get)(u32, u64 *) = PAIR_METHOD(g_RepLunObjIntf, getLunDataVolumeId, "LunObjIntf", "getLunDataVolumeId");
	return get != NULL ? get(lun_id, volume_id) : -1;
}

/* The inner LUN write of a pair request, marked and timed. */
static REQ_S *pair_inner_write(PAIR_REQ_S *req, u32 opcode, u64 volume_id, u32 lun_id, u32 flags, u64 deadline, u64 now)
{
	GENIO_S io;
	REQ_S *inner;

	memset(&io, 0, sizeof(io));
	io.opcode = opcode;
	io.objId = req->objId;
	io.lba = req->lba;
	io.len = req->len;
	io.sn = req->sn;
	io.volumeId = volume_id;
	io.lunId = lun_id;
	io.pairType = req->lun->desc.pairType;
	/* Links the inner write back to the pair request it was made for. */
	io.owner = req;
	io.flags = flags;
	io.deadline = deadline;
	inner = KP(pairGenInnerLunWriteReq)(&io);
	if (inner != NULL) {
		repIoAdapterSetBit(inner, PAIR_INNER_REQ_BIT);
		/* The time spent on a transfer counts from here. If no inner write could be made, the
		   earlier start time stays. */
		req->retry.transStart = now;
	}
	return inner;
}

static void pair_trace(u32 point, void *req)
{
	if (g_isFtdsStatOn && g_ftdsIntf.stat != NULL)
		g_ftdsIntf.stat(point, req);
}

/* Returns 0 once the page copy has been started and -1 if nothing was sent. On each -1 path the
   counters are untouched and an inner write already made has been freed, so the caller has no
   clean-up to do for them. */
s32 sendVcPairTransWriteReq(PAIR_REQ_S *req)
{
	PAIR_SRC_REQ_S *src = req->srcReq;
	u32 lun_id = pair_desc_lun_id(&req->lun->desc);
	u64 volume_id = 0, deadline, now, left = 0;
	REQ_S *inner;
	s32 rc;
	__typeof__(KP(g_ReppagePoolIntf).copyWritePagesToWriteTimeOut) copy;

	PAIR_LOG(KP(PAIR_LOG_LEVEL7), 0, "Vc start send trans write, objId(%llu),lba(%llu),len(%u),opCode(%u).",
		 req->objId, req->lba, req->len, req->opcode);
	/* Comes first, so that the finish-abort write is queued ahead of the transfer to the same
	   range. */
	sendFinishAbortBeforeTrans(req);

	rc = pair_data_volume_id(lun_id, &volume_id);
	if (rc != 0) {
		PAIR_LOG(DBG_LOG_ERR, 0, "Get data volume id failed when trans write, objId(%llu),lba(%llu),len(%u),opCode(%u),ret(%d).",
			 req->objId, req->lba, req->len, req->opcode, rc);
		return -1;
	}
	deadline = getWriteSlaveDeadline(req->lun->userTime, src->deadline, req->retry.start);
	now = ZULT_GetMilliSecond();
	inner = pair_inner_write(req, PAIR_OPC_VC_TRANS_WRITE, volume_id, lun_id, 0x10000, deadline, now);
	if (inner == NULL) {
		PAIR_LOG_LIMITED(15000, 15000, DBG_LOG_ERR, 0, "Generate inner LUN IO failed. objId(%llu),lba(%llu),len(%u),opCode(%u).",
				 req->objId, req->lba, req->len, req->opcode);
		return -1;
	}

	/* The two modes measure against different deadlines. With the switch on it is the calculated
	   one; with it off, the source's own, and only if more than 5000 ms remain: exactly 5000 ms
	   left counts as no time. */
	if (g_VcInterrptFlag)
		left = deadline > now ? deadline - now : 0;
	else if (now + 5000 < src->deadline)
		left = src->deadline - now;
	/* Without the page-copy method there is no way to send in time either;
	 * it is checked before anything is counted. */
	copy = PAIR_METHOD(g_ReppagePoolIntf, copyWritePagesToWriteTimeOut, "pagePoolIntf", "copyWritePagesToWriteTimeOut");
	if (left == 0 || copy == NULL) {
		PAIR_LOG_LIMITED(15000, 15000, DBG_LOG_ERR, 0, "No time for alloc write page when trans write, objId(%llu),lba(%llu),len(%u),opCode(%u).",
				 req->objId, req->lba, req->len, req->opcode);
		/* Freed directly, because the inner write has not been counted or passed on yet. */
		freeReq(inner, __func__, __LINE__);
		return -1;
	}

	/* Both counts go up before the copy starts, since its callback is what carries the request on
	   from there. */
	atomic_inc(&src->outstanding[0]);
	atomic_inc(&src->outstanding[1]);
	repIoIncStartCountInner(PAIR_CNT_SLAVE_START);
	repIoIncStartCountInner(PAIR_CNT_TRANS_START);
	pair_trace(PAIR_CNT_TRANS_START, req);
	/* The wait is in whole seconds and rounded up, so it is never 0: 5400 ms left gives 6. */
	copy(src->pages, src->len, inner, PAIR_PAGE_POOL_KIND, (u32)(left / 1000) + 1, KP(getTransWritePageDone), inner,
	     PAIR_MID, __func__, __LINE__);
	return 0;
}

/* A slave write that gives up ends its source request towards the host. */
static void pair_give_up(PAIR_REQ_S *req)
{
	/* The mark has to be set before finishPostRw, which takes the source request onwards. */
	repIoIncBackCountInner(PAIR_CNT_SLAVE_BACK, -1);
	req->retry.stopMark = PAIR_STOP_GIVE_UP;
	KP(finishPostRw)(req->srcReq);
}

/* Reports nothing back. Each path either calls pair_give_up or ends in getSynchroWritePageDone,
   with pages or with NULL, so the source request is not left waiting. */
void sendPairSyncWriteReq(PAIR_REQ_S *req)
{
	PAIR_SRC_REQ_S *src = req->srcReq;
	u32 lun_id = pair_desc_lun_id(&req->lun->desc);
	u64 volume_id = 0;
	u64 deadline = getWriteSlaveDeadline(req->lun->userTime, src->deadline, req->retry.start);
	u64 now = ZULT_GetMilliSecond();
	__typeof__(KP(g_ReppagePoolIntf).copyWritePagesToWriteTimeOut) copy;
	REQ_S *inner;
	s32 rc;

	/* Bit 0x8 is ignored, so states 1 and 9 give up at once when late. In any other state a late
	   write goes on, and is ended further down through its inner write. */
	if (now >= deadline && (req->retry.state & ~0x8) == 1) {
		PAIR_LOG_LIMITED(15000, 15000, DBG_LOG_ERR, 0,
				 "Time(%llu) up to deadline(%llu) when writing slave:user time(%dms),slave start(%llu),volId(%llu),objId(%llu),lba(%llu),length(%u),opCode(%u),flag(%u).",
				 now, deadline, (s32)req->lun->userTime, req->retry.start, volume_id, req->objId, req->lba,
				 req->len, req->opcode, req->flag);
		pair_give_up(req);
		return;
	}
	rc = pair_data_volume_id(lun_id, &volume_id);
	if (rc != 0) {
		PAIR_LOG(DBG_LOG_ERR, 0, "Get data volume id failed. objId(%llu),lba(%llu),len(%u),opCode(%u),ret(%d).",
			 req->objId, req->lba, req->len, req->opcode, rc);
		/* The result must be in place before pair_give_up, because that ends the source request. */
		req->result = PAIR_RESULT_WRITE_NOT_ISSUED;
		pair_give_up(req);
		return;
	}
	/* Taken only for writes that have passed the deadline check and have a volume. */
	KP(recordPairSingleReqTrace)(req);
	inner = pair_inner_write(req, PAIR_OPC_WRITE_SLAVE, volume_id, lun_id, 0, deadline, now);
	if (inner == NULL) {
		PAIR_LOG(DBG_LOG_ERR, 0, "Generate inner LUN IO failed. objId(%llu),lba(%llu),len(%u),opCode(%u).",
			 req->objId, req->lba, req->len, req->opcode);
		req->result = PAIR_RESULT_WRITE_NOT_ISSUED;
		pair_give_up(req);
		return;
	}
	/* From here on the write counts as started, so the failure below ends it through the page-done
	   function and not through pair_give_up. */
	repIoIncStartCountInner(PAIR_CNT_SLAVE_START);
	pair_trace(PAIR_CNT_SLAVE_START, req);

	/* Pages not yet attached need the page-copy method; without it there is
	 * no way to write in time. */
	copy = PAIR_METHOD(g_ReppagePoolIntf, copyWritePagesToWriteTimeOut, "pagePoolIntf", "copyWritePagesToWriteTimeOut");
	/* Pages kept from an earlier attempt are used straight away and need no copy method, but the
	   deadline applies to them as well. */
	if (deadline > now && (req->retry.pagesReady == 1 || copy != NULL)) {
		PAIR_LOG(DBG_LOG_DBG, 0, "Get writepage for write slave LUN. objId(%u),lba(%llu),len(%u),opCode(%u), time(%llx,dead:%llx,cur:%llx)ms.",
			 lun_id, req->lba, req->len, req->opcode, req->retry.start, deadline, now);
		if (req->retry.pagesReady == 1)
			KP(getSynchroWritePageDone)(req->sgl, inner);
		else
			copy(src->pages, src->len, inner, PAIR_PAGE_POOL_KIND, (u32)((deadline - now) / 1000) + 1,
			     KP(getSynchroWritePageDone), inner, PAIR_MID, __func__, __LINE__);
		return;
	}
	PAIR_LOG(DBG_LOG_ERR, 0, "No time for write slave LUN. objId(%u),lba(%llu),len(%u),opCode(%u), deadLine(%llx), nowTime(%llx), retry(%u), sgl(%p).",
		 lun_id, req->lba, req->len, req->opcode, deadline, now, req->retry.retryCnt, req->sgl);
	if (req->sgl != NULL) {
		void (*release)(void *, u32) = PAIR_METHOD(g_ReppagePoolIntf, freeWritePages, "pagePoolIntf", "freeWritePages");
		if (release != NULL)
			release(req->sgl, PAIR_PAGE_POOL_KIND);
		/* Cleared so that nobody uses or releases the pages through this request again. */
		req->sgl = NULL;
	}
	/* NULL pages tell the page-done function that there is nothing to write; it still receives the
	   inner write to finish. */
	KP(getSynchroWritePageDone)(NULL, inner);
}

/* The volume of a file-system pair, and its work controller once. */
static s32 pair_objset_volume(PAIR_DESC_S *desc, u64 *volume_id)
{
	u64 srv_id = 0;
	/* Two lookups in a row: the file system gives the service, and the service gives the volume. */
	if (getSrvIdByFsId(desc->fsId, &srv_id) != 0) {
		PAIR_LOG(DBG_LOG_ERR, 0, "Fail to get srvid by fsid(%u)", desc->fsId);
		return -1;
	}
	if (getObsIdBySrvId(srv_id, volume_id) != 0) {
		PAIR_LOG(DBG_LOG_ERR, 0, "Fail to get volid by srvid(%llu)fsid(%u)", srv_id, desc->fsId);
		return -1;
	}
	/* All ones means that the controller is not known yet. The method writes straight into the
	   descriptor, so later writes of this pair skip the lookup. */
	if (desc->workCtrl == 0xFFFFFFFFu) {
		s32 (*work_ctrl)(u32, u32 *) = PAIR_METHOD(g_RepfsSysIntf, getFsWorkController, "FS_INTF", "getFsWorkController");
		if (work_ctrl == NULL || work_ctrl(desc->fsId, &desc->workCtrl) != 0) {
			PAIR_LOG(DBG_LOG_ERR, 0, "Fail to get workCtrlid by fsid(%u)", desc->fsId);
			return -1;
		}
	}
	PAIR_LOG(DBG_LOG_DBG, 0, "volid by volid(%llu) fsid(%u)", *volume_id, desc->fsId);
	return 0;
}

/* One inner object-set I/O per request of the chain (the request first). */
static s32 pair_objset_inner_ios(PAIR_REQ_S *req, u64 volume_id, u64 deadline, u64 now)
{
	PAIR_REQ_S *r = req;
	/* The chain head lies in the first request and is no member itself. The loop therefore handles
	   req, follows the links and stops on returning to the head; an empty chain gives one inner
	   write. */
	struct list_head *pos = &req->chain;

	for (;;) {
		REQ_S *inner;
		PAIR_LOG(DBG_LOG_DBG, 0, "Get writepage for writting slave LUN. DstFsId(%u), volumeId(%llu), objectLba(%llu), length(%u), opCode(%u).",
			 req->lun->desc.fsId, volume_id, r->lba, r->len, PAIR_OPC_WRITE_SLAVE);
		inner = pair_inner_write(r, PAIR_OPC_WRITE_SLAVE, volume_id, 0, 0, deadline, now);
		if (inner == NULL) {
			PAIR_LOG(DBG_LOG_ERR, 0, "Generate inner Objset IO failed. volumeId(%llu), objectId(%llu), objectLba(%llu), length(%u), opCode(%u).",
				 volume_id, r->objId, r->lba, r->len, PAIR_OPC_WRITE_SLAVE);
			/* The inner writes made so far stay on innerList, and the caller has to finish them. */
			return -1;
		}
		/* Added at the tail, so the inner writes are in the same order as the requests they belong
		   to. */
		list_add_tail(&inner->node, &req->innerList);
		pos = pos->next;
		if (pos == &req->chain)
			return 0;
		r = list_entry(pos, PAIR_REQ_S, chainNode);
	}
}

void sendObjsetPairSynchroWriteReq(PAIR_REQ_S *req)
{
	PAIR_SRC_REQ_S *src = req->srcReq;
	PAIR_DESC_S *desc = &req->lun->desc;
	u64 volume_id = 0, deadline, now;
	PAIR_REQ_S *r;

	/* Before the first failure exit, so that the list is valid whichever way the function ends. */
	INIT_LIST_HEAD(&req->innerList);
	if (pair_objset_volume(desc, &volume_id) != 0) {
		pair_give_up(req);
		return;
	}
	deadline = getWriteSlaveDeadline(req->lun->userTime, src->deadline, req->retry.start);
	now = ZULT_GetMilliSecond();
	/* Checked before any inner write is built, so a late request can simply be given up. */
	if (now >= deadline) {
		PAIR_LOG_LIMITED(6250, 1250, DBG_LOG_ERR, 0,
				 "Time(%llu) up to deadline(%llu) ,usercfgTime(%d),userdeadline(%llu),slave start(%llu),volId(%llu),objId(%llu),lba(%llu),length(%u),opCode(%u),flag(%u).",
				 now, deadline, (s32)req->lun->userTime, req->retry.start + req->lun->userTime, req->retry.start,
				 volume_id, req->objId, req->lba, req->len, req->opcode, req->flag);
		pair_give_up(req);
		return;
	}
	if (pair_objset_inner_ios(req, volume_id, deadline, now) != 0) {
		/* Finishes the part of the chain that was built, before the source request is ended. */
		KP(finishReqListPostRwAndFree)(&req->innerList);
		pair_give_up(req);
		return;
	}

	/* The clock is read again because building a long chain takes time and the deadline may have
	   passed meanwhile. */
	now = ZULT_GetMilliSecond();
	if (deadline > now) {
		PAIR_LOG(DBG_LOG_DBG, 0, "Get writepage for writting slave LUN.objId(%u),lba(%llu),len(%u), opCode(%u), time(%llx,dead:%llx,cur:%llx)ms.",
			 (u32)req->objId, req->lba, req->len, req->opcode, req->retry.start, deadline, now);
		/* The first request is not on its own chain, so it gets its pages here and the others in
		   the loop. */
		KP(pairObjAllocSgl)(req);
		PAIR_LOG(DBG_LOG_DBG, 0, "req:%p, sgl:%p, offset:%u, length %u", (void *)req, req->sgl, 0u, req->len);
		list_for_each_entry(r, &req->chain, chainNode) {
			KP(pairObjAllocSgl)(r);
			PAIR_LOG(DBG_LOG_DBG, 0, "req:%p, sgl:%p, offset:%u, length %u", (void *)r, r->sgl, 0u, r->len);
		}
		KP(finishObjectSynchroWritePage)(req);
		return;
	}
	PAIR_LOG(DBG_LOG_ERR, 0, "No time for write slave LUN. objId(%u),lba(%llu),len(%u),opCode(%u), deadLine(%llx), nowTime(%llx).",
		 (u32)req->objId, req->lba, req->len, req->opcode, deadline, now);
	req->retry.stopMark = PAIR_STOP_GIVE_UP;
	/* The inner writes exist by now, so the request is ended through finishObjectSynchroWritePage,
	   with the mark and the result set first, and not through pair_give_up. */
	req->result = PAIR_RESULT_OBJSET_NO_TIME;
	KP(finishObjectSynchroWritePage)(req);
}

bool pairWriteSlaveRetry(PAIR_REQ_S *req, PAIR_RSP_S *rsp)
{
	/* Passing the same deadline function that the send paths use keeps a retry from being granted
	   to a write that would be late on sending. */
	return pair_write_slave_retry(req, rsp, getWriteSlaveDeadline);
}

/* Console. */
#define PAIR_TYPE1_HEADER " Num    objId      objLba     len    opCode     result     PreCnt     PostCnt    QueueCnt   SetDclCnt  SetDclRet  Flag timePoint        logId            reqType\n"
#define PAIR_TYPE2_HEADER " Num    objId      objLba     len    opCode     result     PairType Flag     PairStatus DclId      WaitingCnt ChunkNum    QueueFlag  WaitCkCnt  FlyingCnt  PostCnt    PairId     SrcLun     DstLun     Status\n"
/* Expands its argument once for each field, so pass a plain pointer. The order must match the
   conversions in both row formats that use it. */
#define PAIR_SRC_ROW_FIELDS(s)                                                                       \
	(s)->objId, (s)->lba, (s)->len, (s)->opcode, (s)->result, (s)->preCnt, (s)->postCnt, (s)->queueCnt, \
		(s)->setDclCnt, (s)->setDclRet, (s)->flag, (s)->timePoint, (u64)(uintptr_t)(s), (s)->logId, (s)->reqType

void pairShowSrcReqInfoPatch(PAIR_SRC_REQ_S *src, u32 num)
{
	DBG_PrintBuf(" %6u %10llu %10llu %6u %10u %10d %10u %10u %10u %10u %10u %4u %10u %16llx %16llx %7u.\n", num,
		     PAIR_SRC_ROW_FIELDS(src));
}

/* Rows are numbered as source.held, so the second request held by source 3 shows as 3 and 1. The
   list is read without taking a lock here; the console command holds hostFilterLock around the
   call. */
void pairShowHoldReqBySrcReqPatch(PAIR_SRC_REQ_S *src, u32 num)
{
	PAIR_SRC_REQ_S *held;
	u32 n = 0;
	list_for_each_entry(held, &src->heldList, heldNode)
		DBG_PrintBuf(" %3u.%2u %10llu %10llu %6u %10u %10d %10u %10u %10u %10u %10u %4u %10u %16llx %16llx %7u.\n", num,
			     n++, PAIR_SRC_ROW_FIELDS(held));
}

/* All pair requests of one source carry the same number, which ties them together in the output. */
void pairShowPairReqOfSrcReqPatch(PAIR_SRC_REQ_S *src, u32 num)
{
	PAIR_REQ_S *r;
	list_for_each_entry(r, &src->pairReqList, srcNode)
		DBG_PrintBuf(" %6u %10llu %10llu %6u %10u %10d %8u %8u %10u %10u %10x %10x %10u %10u %10u %10u %10llu %10u %10u %6u.\n",
			     num, r->objId, r->lba, r->len, r->opcode, r->result, r->lun->desc.pairType, r->flag,
			     r->pairStatus, r->dclId, r->waitingCnt, r->chunkNum, r->queueFlag, r->waitCkCnt, r->flyingCnt,
			     r->postCnt, r->pairId, r->srcLun, r->dstLun, r->status);
}

void PAIR_MML_pairIoTimeoutProc(PAIR_MML_ARGS_S *args)
{
	s32 timeout = KP(pairStrToInt)(args->arg[0]);
	s32 type;

	/* The limit itself is refused: 23001 is the smallest value accepted. Showing the time-out with
	   type 4 needs a valid value here too. */
	if (timeout == -1 || (u32)timeout <= DEFAULT_SLV_TIMEOUT) {
		DBG_PrintBuf("\nInvalid timeout value (%u)!\n\n", (u32)timeout);
		return;
	}
	type = KP(pairStrToInt)(args->arg[1]);
	if (type == -1) {
		DBG_PrintBuf("\nInvalid type!\n\n");
		return;
	}
	/* Type 3 stores the time-out and type 4 shows the configured and the active one. These can
	   differ until the next tick. Other types do nothing here. */
	if (type == 3) {
		s32 rc = writePairDwTimeoutConfigRm((u32)timeout);
		DBG_PrintBuf("\nSet Double write timeout to %d ret %d !\n\n", timeout, rc);
	} else if (type == 4) {
		DBG_PrintBuf("\nCurrent Config file Double write timeout is %d  !\n\n", (s32)getPairDwTimeoutFromConfig());
		DBG_PrintBuf("\nCurrent memory Double write timeout is %d  !\n\n", (s32)g_repvcConfSlaveTimeout);
	}
}

static void pair_print_header(const char *header)
{
	char dashes[256];
	/* Leaves out the line break at the end of the header, so the dashes are as long as the visible
	   text. The header must not be empty, or the length would wrap. */
	size_t n = strlen(header) - 1;
	if (n >= sizeof(dashes))
		n = sizeof(dashes) - 1;
	memset(dashes, '-', n);
	dashes[n] = '\0';
	DBG_PrintBuf("%s", header);
	DBG_PrintBuf("%s\n", dashes);
}

void PAIR_MML_showHostFilterReq(PAIR_MML_ARGS_S *args)
{
	PAIR_ENTRY_S *entry = NULL;
	PAIR_SRC_REQ_S *src;
	s32 lun_id, type;
	u32 num = 0;

	/* The same two arguments are read in two ways: as a time-out with types 3 and 4 here, and as a
	   LUN id with types 1 and 2 below. */
	PAIR_MML_pairIoTimeoutProc(args);
	lun_id = KP(pairStrToInt)(args->arg[0]);
	if (lun_id == -1) {
		DBG_PrintBuf("\nInvalid lunId!\n\n");
		return;
	}
	type = KP(pairStrToInt)(args->arg[1]);
	if (type == -1) {
		DBG_PrintBuf("\nInvalid type!\n\n");
		return;
	}
	if (type != 1 && type != 2) {
		DBG_PrintBuf("\nInvalid type(%u), type must be %u and %u!\n\n", (u32)type, 1u, 2u);
		return;
	}
	/* Both the return code and the pointer are checked, as entry is used right after. */
	if (KP(getPairEntryObj)((u32)lun_id, &entry) != 0 || entry == NULL) {
		DBG_PrintBuf("\nLunID=%d Have No Rss!\n\n", lun_id);
		return;
	}
	if (entry->pairInfo == NULL) {
		DBG_PrintBuf("\nNo pair info in the lun (lunId: %u)\n\n", (u32)lun_id);
		return;
	}
	pair_print_header(type == 1 ? PAIR_TYPE1_HEADER : PAIR_TYPE2_HEADER);
	/* Held over the whole walk, including the nested lists of each source request. All checks that
	   can return come before it, so there is one unlock. */
	spin_lock(&entry->hostFilterLock);
	list_for_each_entry(src, &entry->hostFilterList, hostFilterNode) {
		if (type == 1) {
			pairShowSrcReqInfoPatch(src, num);
			pairShowHoldReqBySrcReqPatch(src, num);
		} else {
			pairShowPairReqOfSrcReqPatch(src, num);
		}
		/* Counts source requests, not printed rows: one source can give several rows or, with type
		   2, none. */
		num++;
	}
	spin_unlock(&entry->hostFilterLock);
}

#include "kernel_patches/env/kp_patch.h"

/* getWriteSlaveDeadline is called from within this code and is also replaced in pair, so a change
   to its signature affects callers on both sides. */
KP_FORCE("getWriteSlaveDeadline,pairWriteSlaveRetry");
KP_LIVEPATCH("pair", KP_REPLACE(procLogBackground), KP_REPLACE(getVnodeBitMap), KP_REPLACE(PAIR_MML_showHostFilterReq),
	     KP_REPLACE(isTimeEnoughToTransWrite), KP_REPLACE(sendVcPairTransWriteReq), KP_REPLACE(sendPairSyncWriteReq),
	     KP_REPLACE(getWriteSlaveDeadline), KP_REPLACE(pairWriteSlaveRetry), KP_REPLACE(sendObjsetPairSynchroWriteReq));
