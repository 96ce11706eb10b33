/*
 * Runs the consensus library's instances for the server, from creation through start, stop and
 * reconfiguration to removal, with every library call going through the vornPaxosLib table.
 * Blocking calls pass a one-shot wait record that a paxosNotice callback posts to, and give up
 * after a time limit. Asynchronous calls pass the caller's WaitContext, which a paxosNtf callback
 * answers. A start clears an instance's stopping mark and an intended stop sets it, while the
 * restart after a consensus failure stops without it. Results that call for a full copy put the
 * instance's database on the force-sync list.
 */
#include "server/replication/paxos_bind.h"

#include <stdlib.h>

#include "ballot/paxos.h"
#include "platform/thread.h"
#include "server/core/serv_state.h"
#include "server/core/serv_facts.h"
#include "server/proto/vorn_log.h"
#include "server/storage/instance/force_sync_list.h"
#include "server/replication/paxos_async_reconf.h"
#include "server/replication/paxos_membership.h"
#include "server/replication/paxos_stop_marks.h"
#include "server/replication/paxos_sync_wait.h"
#include "server/replication/repl_env.h"
#include "server/replication/resolution_propose.h"

namespace {

// The log-file settings of a disk log and of an NVRAM log.
struct PaxosLogSizes {
    s32 fileBufSize;
    s32 fileFillupSize;
    u32 setSafeLogRegionSize;
    u32 setFileSplitNum;
    u32 setFileSplitSize;
    u32 setFileNotCopySize;
};
// Both tables are filled by position, so reordering the fields of PaxosLogSizes would silently
// move these values to other settings.
constexpr PaxosLogSizes kDiskLogSizes {200, 4096, 2000, 3000, 4096, 5120};
constexpr PaxosLogSizes kNvramLogSizes {200, 200, 500, 510, 600, 800};

// A recovery that needs a full copy puts the instance's own database on
// the force-sync list, so that the copy repairs the database that failed.
void forceSyncDbOfInst(s32 paxosInstId, u32 result)
{
    // A negative id or a failed name lookup ends the step with a log entry only; the caller still
    // reports its result to whoever waits.
    s32 dbId = vornInstLookup().dbIdOfPaxosInst(paxosInstId);
    char name[32] = {0};
    if (dbId < 0 || vornInstLookup().dbNameById(dbId, name, sizeof(name)) != 0) {
        VORN_LOG_ERR("set forceSyncDbName:%s failed!", "");
        return;
    }
    if (result == PAXOS_ERROR_RECONF_NOT_IN_SAFE_REGION) {
        VORN_LOG_WARN("set forceSyncDbName:%s,dbId %d paxosId %d.", name, dbId, paxosInstId);
    }
    // Also fails when the name is already listed, so a second failure of the same database logs
    // this error although its entry is in place.
    if (addForceSyncList(name) != 0) {
        VORN_LOG_ERR("set forceSyncDbName:%s failed!", name);
    }
}

// Wakes the thread blocked in waitPaxosSyncWait. A null context means nobody waits, and 0 is
// returned all the same.
s32 notifyWait(s32 paxosInstId, void *context, s32 result)
{
    if (context == nullptr) {
        VORN_LOG_WARN("paxos(paxos id = %d) notice vorn server result fail, maybe context is NULL.", paxosInstId);
        return 0;
    }
    postPaxosSyncWait(static_cast<PaxosSyncWait *>(context), result);
    return 0;
}

bool isNegativeId(s32 paxosInstId)
{
    if (paxosInstId < 0) {
        VORN_LOG_LIMIT(20, DBG_LOG_ERROR, "Stop paxos instance fail,paxosInstance id:%d.", paxosInstId);
        return true;
    }
    return false;
}

// A synchronous call: the request with a shared wait record, then a bounded
// wait. A refused request never calls back.
using PaxosRequestFn = s32 (*)(s32 id, INFORM_CALLBACK cb, void *context);
// Returns the library's own code when the request is refused, otherwise the value the callback
// posted or the wait's time-out result. The record is cancelled here only on refusal; once the
// request is accepted it is shared with a callback that may come after the wait has ended.
s32 callAndWait(s32 paxosInstId, PaxosRequestFn request, INFORM_CALLBACK cb, u32 limitMs)
{
    PaxosSyncWait *wait = allocPaxosSyncWait();
    if (wait == nullptr) {
        VORN_LOG_ERR("start paxos instance fail, alloc sync context fail.");
        return -1;
    }
    s32 ret = request(paxosInstId, cb, wait);
    if (ret != 0) {
        cancelPaxosSyncWait(wait);
        return ret;
    }
    // The limit passes through paxosSyncWaitLimitMs, which lets tests shorten it.
    return waitPaxosSyncWait(wait, paxosSyncWaitLimitMs(limitMs));
}

// The stop itself, without the stopping mark. stopPaxosInstance sets the mark first and then comes
// here; the failure thread calls it directly.
s32 stopPaxosInstanceUnmarked(s32 paxosInstId)
{
    if (isNegativeId(paxosInstId)) {
        return -1;
    }
    return callAndWait(paxosInstId, vornPaxosLib().paxosStop, paxosNoticeResultCb, VORN_PAXOS_START_WAIT_MS);
}

// Restarts a failed instance on a thread of its own. The start is tried only after a successful
// stop, and if either fails the server leaves service.
void *vornProcPaxosFailureThread(void *arg)
{
    s32 paxosInstId = *static_cast<s32 *>(arg);
    // The id was allocated by processPaxosConsultFailure; copying it and freeing it first covers
    // every path below.
    free(arg);
    bool failed = false;
    // Not marked as a stop of this server's own will: the instance failed,
    // and what it leaves undecided is a consensus fault.
    if (stopPaxosInstanceUnmarked(paxosInstId) != 0) {
        VORN_LOG_WARN("vorn server stop paxos instance(%d) failed.", paxosInstId);
        failed = true;
    } else if (startPaxosInstance(paxosInstId) != 0) {
        VORN_LOG_WARN("vorn server start paxos instance(%d) failed.", paxosInstId);
        failed = true;
    }
    if (failed) {
        vornReplEnv().leaveService();
    }
    return nullptr;
}

}  // namespace

s32 initPaxosModule() { return vornPaxosLib().paxosGlobalInit(); }

s32 finiPaxosModule()
{
    vornPaxosLib().paxosGlobalDestroy();
    return 0;
}

// Creates the instance and registers its callbacks in one step. When creation fails the id is set
// to -1, so the caller is not left with a stale one.
s32 createPaxosInstance(const VornPaxosCallbacks *callbacks, s32 *paxosInstId)
{
    if (paxosInstId == nullptr) {
        return -1;
    }
    if (vornPaxosLib().paxosCreate(paxosInstId) != 0) {
        *paxosInstId = -1;
        VORN_LOG_ERR("create paxos instance id fail.");
        return -1;
    }
    // A reused id starts a new instance: an earlier one's stop says nothing of it.
    clearPaxosInstStopping(*paxosInstId);
    return regCbOfPaxosInstance(*paxosInstId, callbacks);
}

s32 finiPaxosInstance(s32 paxosInstId)
{
    if (isNegativeId(paxosInstId)) {
        return -1;
    }
    s32 ret = vornPaxosLib().paxosDestroy(paxosInstId);
    // An instance that does not exist counts as removed, so removing it a second time succeeds.
    if (ret != 0 && ret != PAXOS_ERROR_INSTANCE_NOT_EXIST) {
        VORN_LOG_ERR("vorn server fini paxos instance fail.");
        return -1;
    }
    return 0;
}

// Three slots fall back to replication's own handlers when the table leaves them null: the two
// propose callbacks and the consult failure. The other four are passed on as they are, null
// included.
s32 regCbOfPaxosInstance(s32 paxosInstId, const VornPaxosCallbacks *callbacks)
{
    if (callbacks == nullptr) {
        return -1;
    }
    // The storage layer's table leaves replication's slots empty: they are
    // filled here.
    PAXOS_CALLBACK_S cb {};
    cb.proposeCallbackNoNeedFree = callbacks->proposeCallbackNoNeedFree != nullptr
                                       ? callbacks->proposeCallbackNoNeedFree
                                       : processPaxosPropose;
    cb.proposeCallbackNeedFree = callbacks->proposeCallbackNeedFree != nullptr ? callbacks->proposeCallbackNeedFree
                                                                                 : processPaxosResolution;
    cb.getSnapshotVersion = callbacks->getSnapshotVersion;
    cb.getRealSnapshotVersion = callbacks->getRealSnapshotVersion;
    cb.paxosConsultFailure = callbacks->paxosConsultFailure != nullptr ? callbacks->paxosConsultFailure
                                                                         : processPaxosConsultFailure;
    cb.isNeedStopRetry = callbacks->isNeedStopRetry;
    cb.handleLogFileException = callbacks->handleLogFileException;
    if (vornPaxosLib().paxosRegisterCb(paxosInstId, cb) != 0) {
        VORN_LOG_ERR("vorn server register paxos callback fail.");
        return -1;
    }
    return 0;
}

s32 unRegCbOfPaxosInstance(s32 paxosInstId)
{
    if (vornPaxosLib().paxosUnregisterCb(paxosInstId) != 0) {
        VORN_LOG_ERR("vorn server unregister paxos callback fail.");
        return -1;
    }
    return 0;
}

// Uses source 0 for the membership, the same value shrinkConfPaxosInst uses when it is not rolling
// back.
s32 confPaxosInstance(DbMediaType media, s32 paxosInstId, s32 dbId)
{
    PaxosMembership m;
    if (getPaxosInitParam(media, dbId, 0, &m) != 0 || vornPaxosLib().paxosConf(paxosInstId, m.param) != 0) {
        VORN_LOG_ERR("conf paxos instance fail.");
        return -1;
    }
    return 0;
}

s32 initPaxosInstance(s32 paxosInstId, const PaxosInstLogParam *param, DbMediaType media, const DbInstInfo *record)
{
    if (param == nullptr || record == nullptr) {
        VORN_LOG_ERR("conf paxos instance fail.");
        return -1;
    }
    // Either the medium or the database's name can select the NVRAM sizes. A disk database whose
    // log is kept on NVRAM by name gets a fileFillupSize of 200, not 4096. This choice affects the
    // sizes only: bIsNvramInst below comes from the caller's parameters.
    bool nvram = media == DB_MEDIA_NVRAM || vornInstLookup().paxosLogOnNvramByName(record->dbName);
    const PaxosLogSizes &sizes = nvram ? kNvramLogSizes : kDiskLogSizes;
    // The library copies the paths while it initialises.
    PaxosInstLogParam copy = *param;
    PAXOS_INIT_SET_PARAM_S p {};
    p.logPath = copy.logPath;
    p.nvramLogPath = copy.nvramLogPath;
    p.bIsNvramInst = copy.bIsNvramInst != 0;
    p.save2Disk = copy.save2Disk != 0;
    p.sync = copy.sync != 0;
    p.consistent = copy.consistent != 0;
    p.dbChoseSqlite = copy.dbChoseSqlite != 0;
    p.fileBufSize = sizes.fileBufSize;
    p.fileFillupSize = sizes.fileFillupSize;
    p.setSafeLogRegionSize = sizes.setSafeLogRegionSize;
    p.setFileSplitNum = sizes.setFileSplitNum;
    p.setFileSplitSize = sizes.setFileSplitSize;
    p.setFileNotCopySize = sizes.setFileNotCopySize;
    if (vornPaxosLib().paxosInit(paxosInstId, p) != 0) {
        VORN_LOG_ERR("conf paxos instance fail.");
        return -1;
    }
    return 0;
}

// Answers blocking starts and stops, reducing the library's code to 0 or -1.
s32 paxosNoticeResultCb(s32 paxosInstId, u32 result, void *context)
{
    if (result == PAXOS_ERROR_RECOVERY_NEED_FORCE_SNAPSHOT) {
        // Done before the waiter is woken, so the database is already listed when the blocked
        // start returns its failure.
        forceSyncDbOfInst(paxosInstId, result);
    }
    if (result != 0) {
        VORN_LOG_ERR("paxos(paxos id = %d) notice vorn server handle fail(ret = %u).", paxosInstId, result);
    }
    return notifyWait(paxosInstId, context, result == 0 ? 0 : -1);
}

// Unlike paxosNoticeResultCb, this passes the library's code on unchanged, so the caller of
// reConfPaxosInstance can tell the failures apart.
s32 paxosNoticeReconfResultCb(s32 paxosInstId, u32 result, void *context)
{
    if (result != 0) {
        VORN_LOG_ERR("paxos(paxos id = %d) notice vorn server reconf fail(ret = %u).", paxosInstId, result);
    }
    return notifyWait(paxosInstId, context, static_cast<s32>(result));
}

// Answers startPaxosInstAsync. The start line is logged only when startWorkCanPrint allows it, but
// the context is answered either way.
s32 paxosNtfStartRetCb(s32 paxosInstId, u32 result, void *context)
{
    if (vornServFacts().startWorkCanPrint()) {
        VORN_LOG_WARN("paxos(paxos id = %d) notice vorn server start result(ret=%u), start it.", paxosInstId, result);
    }
    if (context == nullptr) {
        VORN_LOG_WARN("wait result context is NULL.");
        return 0;
    }
    if (result == PAXOS_ERROR_RECOVERY_NEED_FORCE_SNAPSHOT) {
        forceSyncDbOfInst(paxosInstId, result);
    }
    // Comes after the force-sync step, so whoever waits on the context finds the database already
    // listed.
    ntfWaitContextRet(static_cast<WaitContext *>(context), result == 0 ? 0 : -1);
    return 0;
}

s32 paxosNtfStopRetCb(s32 paxosInstId, u32 result, void *context)
{
    if (vornServFacts().startWorkCanPrint()) {
        VORN_LOG_WARN("paxos(paxos id = %d) notice vorn server stop ret(ret=%u), stop it.", paxosInstId, result);
    }
    if (context == nullptr) {
        VORN_LOG_WARN("wait result context is NULL.");
        return 0;
    }
    ntfWaitContextRet(static_cast<WaitContext *>(context), result == 0 ? 0 : -1);
    return 0;
}

// Has the shape of the callback reConfPaxosInstanceAsyn takes, with a typed context instead of a
// void pointer. It passes on the full code: the time-out value 0xFFFFFFFF arrives at the context
// as -1.
void paxosNtfReconfRetCb(s32 paxosInstId, u32 result, WaitContext *context)
{
    VORN_LOG_WARN("paxos(paxos id = %d) notice vorn server reconf result(ret=%u), start it.", paxosInstId, result);
    if (context == nullptr) {
        VORN_LOG_WARN("wait result context is NULL.");
        return;
    }
    // A reconfiguration outside the safe region asks for a full copy, while the start callbacks
    // act on PAXOS_ERROR_RECOVERY_NEED_FORCE_SNAPSHOT.
    if (result == PAXOS_ERROR_RECONF_NOT_IN_SAFE_REGION) {
        forceSyncDbOfInst(paxosInstId, result);
    }
    ntfWaitContextRet(context, static_cast<s32>(result));
}

// Shared by the hang, write-back and write-through requests below; all three report plain success
// or failure to the context.
s32 paxosNtfWriteCtrlRetCb(s32 paxosInstId, u32 result, void *context)
{
    VORN_LOG_WARN("VORN_WRITE_CTRL: paxos(paxos id = %d) notice vorn server write ctrl result(ret=%u).", paxosInstId,
                  result);
    if (context == nullptr) {
        VORN_LOG_WARN("VORN_WRITE_CTRL: wait result context is NULL.");
        return 0;
    }
    ntfWaitContextRet(static_cast<WaitContext *>(context), result == 0 ? 0 : -1);
    return 0;
}

// Blocks until the instance has started, has failed or the time limit has passed. The stopping
// mark is cleared before the request, so that a mark from an earlier stop does not apply to the
// new run.
s32 startPaxosInstance(s32 paxosInstId)
{
    clearPaxosInstStopping(paxosInstId);
    s32 ret = callAndWait(paxosInstId, vornPaxosLib().paxosStart, paxosNoticeResultCb, VORN_PAXOS_START_WAIT_MS);
    if (ret != 0) {
        // A failed start leaves no instance behind.
        (void)stopPaxosInstance(paxosInstId);
        (void)finiPaxosInstance(paxosInstId);
        VORN_LOG_ERR("paxos(paxos id = %d) notice vorn server start fail, stop it.", paxosInstId);
    }
    // The code of the failed start, whatever the clean-up above returned. After a failure the
    // instance has been stopped and destroyed, with its stopping mark set by that stop.
    return ret;
}

// A stop the server wants. The id is checked here as well as in stopPaxosInstanceUnmarked so that
// a negative one is never marked.
s32 stopPaxosInstance(s32 paxosInstId)
{
    if (isNegativeId(paxosInstId)) {
        return -1;
    }
    // Set before the request, so the mark is already there while the instance gives up what is
    // undecided.
    markPaxosInstStopping(paxosInstId);
    return stopPaxosInstanceUnmarked(paxosInstId);
}

// Returns once the request is handed over: 0 means accepted, and the real outcome reaches the
// context through paxosNtfStartRetCb. A failed start is not cleaned up here, unlike in
// startPaxosInstance.
s32 startPaxosInstAsync(s32 paxosInstId, WaitContext *context)
{
    clearPaxosInstStopping(paxosInstId);
    return vornPaxosLib().paxosStart(paxosInstId, paxosNtfStartRetCb, context);
}

s32 stopPaxosInstAsync(s32 paxosInstId, WaitContext *context)
{
    if (isNegativeId(paxosInstId)) {
        return -1;
    }
    // As in the blocking stop, the mark comes before the request, since the library may act on it
    // before this call returns.
    markPaxosInstStopping(paxosInstId);
    return vornPaxosLib().paxosStop(paxosInstId, paxosNtfStopRetCb, context);
}

// Follows the same steps as callAndWait, but cannot use it: paxosReconf also needs the membership,
// and a PaxosRequestFn has no parameter for it.
s32 reConfPaxosInstance(DbMediaType media, s32 paxosInstId, s32 dbId, u32 source)
{
    PaxosMembership m;
    if (getPaxosInitParam(media, dbId, source, &m) != 0) {
        VORN_LOG_ERR("get paxos init param failed.");
        return -1;
    }
    PaxosSyncWait *wait = allocPaxosSyncWait();
    if (wait == nullptr) {
        VORN_LOG_ERR("start paxos instance fail, alloc sync context fail.");
        return -1;
    }
    s32 ret = vornPaxosLib().paxosReconf(paxosInstId, m.param, paxosNoticeReconfResultCb, wait);
    if (ret != 0) {
        cancelPaxosSyncWait(wait);
        VORN_LOG_ERR("reconf paxos instance fail.");
        return ret;
    }
    return waitPaxosSyncWait(wait, paxosSyncWaitLimitMs(VORN_PAXOS_RECONF_WAIT_MS));
}

// The callback runs once for each accepted request, with the library's result or the time-out
// code. When this returns nonzero the callback does not run, so the caller must settle its own
// count for that instance.
s32 reConfPaxosInstanceAsyn(DbMediaType media, s32 paxosInstId, s32 dbId, u32 source, PaxosReconfRetCb callback,
                            WaitContext *context)
{
    PaxosMembership m;
    if (callback == nullptr || getPaxosInitParam(media, dbId, source, &m) != 0) {
        VORN_LOG_ERR("get paxos init param failed.");
        return -1;
    }
    PaxosAsyncReconf *call = allocPaxosAsyncReconf(paxosInstId, callback, context);
    if (call == nullptr) {
        return -1;
    }
    // The library gets the inner wait as its context and not the record, so a late answer cannot
    // reach a record that the watch has already deleted.
    s32 ret = vornPaxosLib().paxosReconf(paxosInstId, m.param, answerPaxosAsyncReconf,
                                             paxosAsyncReconfAnswerContext(call));
    if (ret != 0) {
        cancelPaxosAsyncReconf(call);
    } else {
        // The record belongs to the watch from here and must not be used again. If no thread can
        // be started, the callback runs inside this call, so it may come before the return below.
        watchPaxosAsyncReconf(call, paxosSyncWaitLimitMs(VORN_PAXOS_ASYNC_RECONF_WAIT_MS));
    }
    return ret;
}

s32 shrinkConfPaxosInst(DbMediaType media, s32 paxosInstId, s32 dbId, u32 rollback)
{
    PaxosMembership m;
    // Only a rollback of exactly 1 selects source 1; any other value, 2 for example, selects 0.
    if (getPaxosInitParam(media, dbId, rollback == 1 ? 1 : 0, &m) != 0) {
        VORN_LOG_ERR("get paxos init param failed.");
        return -1;
    }
    s32 ret = vornPaxosLib().paxosShrinkConf(paxosInstId, m.param);
    if (ret != 0) {
        VORN_LOG_ERR("shrink conf paxos instance fail, ret=%d.", ret);
    }
    return ret;
}

// The first argument is ignored here and in the two functions below, which share one signature.
// The result reaches the context through paxosNtfWriteCtrlRetCb, and the return value says only
// whether the request was taken.
s32 hangPaxosInstAsync(s32, s32 paxosInstId, WaitContext *context)
{
    return vornPaxosLib().paxosThreadHung(paxosInstId, paxosNtfWriteCtrlRetCb, context);
}

s32 writeBackPaxosInst(s32, s32 paxosInstId, WaitContext *context)
{
    return vornPaxosLib().paxosDiskToNvram(paxosInstId, paxosNtfWriteCtrlRetCb, context);
}

s32 writeThroughPaxosInst(s32, s32 paxosInstId, WaitContext *context)
{
    return vornPaxosLib().paxosNvramToDisk(paxosInstId, paxosNtfWriteCtrlRetCb, context);
}

// Every library failure becomes -1. A return of 0 means that the value was submitted, not that it
// was decided.
s32 submitProposalToPaxos(u32 paxosInstId, void *value, u32 size, ProposalContext *context)
{
    if (vornPaxosLib().paxosProposeValue(static_cast<s32>(paxosInstId), value, size, context) != 0) {
        VORN_LOG_ERR("vorn server submit proposal to paxos fail.");
        return -1;
    }
    return 0;
}

// The library's code is returned unchanged and a failure is logged only as a warning.
s32 readPaxosLog(s32 paxosInstId, u64 version, void **value, u32 *length)
{
    s32 ret = vornPaxosLib().paxosReadLog(paxosInstId, version, value, length);
    if (ret != 0) {
        VORN_LOG_WARN("vorn server read paxos log fail, return(%d).", ret);
    }
    return ret;
}

s32 getPaxosMaxVersion(s32 paxosInstId, u64 *version)
{
    return vornPaxosLib().paxosGetMaxVersion(paxosInstId, version);
}

s32 removePaxosLogs(s32 paxosInstId)
{
    return vornPaxosLib().paxosRemoveLogs(paxosInstId);
}

// The default handler for a consensus failure. It acts only in the normal and upgrade states; in
// any other state it returns 0 and leaves the instance as it is.
s32 processPaxosConsultFailure(s32 paxosInstId, u32)
{
    u16 state = vornServFacts().servState();
    if (state != VORN_NORMAL_STATE && state != VORN_UPGRADE_STATE) {
        VORN_LOG_WARN("vorn server status is (%u), no need to process restart paxos instance(%d).", state,
                      paxosInstId);
        return 0;
    }
    // Kept on the heap because the new thread may read the id after this function has returned.
    // The thread frees it, or the branch below does when no thread was started.
    auto *arg = static_cast<s32 *>(malloc(sizeof(s32)));
    if (arg == nullptr) {
        VORN_LOG_ERR("Allocate memory for instance Id failed.");
        return -1;
    }
    *arg = paxosInstId;
    // The restart never runs on the instance's own thread.
    if (ZULT_CreateThread(vornProcPaxosFailureThread, arg, nullptr) != 0) {
        VORN_LOG_ERR("Fail to create thread for process resolution on server!");
        free(arg);
        return -1;
    }
    return 0;
}
