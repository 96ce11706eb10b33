/*
 * Decides whether a request has to wait, from a set of control bits, one per strategy, kept with a
 * limit and a timer id behind one reader-writer lock. isVornServNeedCtrlReq copies the bits, then
 * runs the test of each strategy that is switched on until one says hold. Cycle control is started
 * with a timer whose expiry clears its bit; current control stays on until it is stopped or the
 * bits are cleared. Functions that take the lock must not be called with it held, because it is
 * not recursive.
 */
#include "server/core/req_ctrl.h"

#include <mutex>
#include <shared_mutex>

#include "outside/nodefabric/slow_timer.h"
#include "server/proto/vorn_log.h"
#include "server/core/request_ops.h"
#include "server/core/storage_ops.h"

// Cycle control stands first, so it is asked first and current control is reached only when it
// lets the request pass.
const VornReqCtrlStrategy g_vornServReqCtrlStrategy[2] = {
    {VORN_CYCLE_CTRL_REQ, isNeedCycleCtrlReq, "cycle ctrl req"},
    {VORN_CUR_CTRL_REQ, isNeedCurCtrlReq, "cur ctrl req"},
};

namespace {
std::shared_mutex g_vornReqCtrlLock;
u16 g_vornReqCtrlInfo = 0;
u16 maxReqCtrlNum = 0;
u32 g_vornReqCtrltimerID = VORN_INVALID_TIMER_ID;
constexpr s32 VORN_META_DB_ID = 0;
}  // namespace

s32 initVornReqCtrlMode()
{
    std::unique_lock<std::shared_mutex> guard(g_vornReqCtrlLock);
    g_vornReqCtrlInfo = 0;
    maxReqCtrlNum = 0;
    g_vornReqCtrltimerID = VORN_INVALID_TIMER_ID;
    return 0;
}

s32 finiVornReqCtrlMode() { return 0; }

// Works on a copy of the bits, with the lock already released, because isNeedCurCtrlReq takes the
// same lock to read its limit.
bool isVornServNeedCtrlReq(s32 dbId)
{
    u16 bits = getVornReqCtrlInfo();
    if (bits == 0) {
        return false;
    }
    for (const auto &row : g_vornServReqCtrlStrategy) {
        // The bit is checked before the test runs, so a control that is off costs no storage or
        // queue lookup.
        if ((bits & row.bit) != 0 && row.test(dbId)) {
            return true;
        }
    }
    return false;
}

// Holds a request once the current version plus the waiting operations reaches the cycle's start
// plus its allowance. With start 500 and allowance 1000 the limit is 1500: version 1400 with 99
// waiting passes, with 100 waiting it is held. Database 0 is held for the whole cycle, and a
// failed lookup lets the request pass.
bool isNeedCycleCtrlReq(s32 dbId)
{
    if (dbId == VORN_META_DB_ID) {
        return true;
    }
    u64 curVersion = 0;
    u64 cycleStart = 0;
    u16 allowance = 0;
    if (getCycleReqCtrlnfo(dbId, &curVersion, &cycleStart, &allowance) != 0) {
        return false;
    }
    u32 opsNum = 0;
    if (vornRequest().getOpsNumFromOpsQueue(dbId, &opsNum) != 0) {
        return false;
    }
    if (curVersion + opsNum < cycleStart + allowance) {
        return false;
    }
    VORN_LOG_LIMIT(20, DBG_LOG_WARNING,
                   "VORN_REQ_CTRL:  (startSnapshotVersion + maxReqNum) = %lu less than or equal to (curSnapshotVersion "
                   "+ opsNum) = %lu need ctrl req.",
                   (unsigned long)(cycleStart + allowance), (unsigned long)(curVersion + opsNum));
    return true;
}

// The limit itself already holds: with a limit of 20, 19 requests in flight pass and 20 do not. A
// limit of 0 holds everything.
bool isNeedCurCtrlReq(s32)
{
    u16 cur = vornRequest().getCurTotalReqNum();
    u16 maxNum = getCurReqCtrlMaxNum();
    if (cur < maxNum) {
        return false;
    }
    VORN_LOG_WARN("VORN_REQ_CTRL:  curTotalReqNum(%u) more than or equal to maxReqNum(%u) need ctrl req.", (u32)cur,
                  (u32)maxNum);
    return true;
}

s32 getCycleReqCtrlnfo(s32 dbId, u64 *curVersion, u64 *cycleStart, u16 *allowance)
{
    return vornStorage().getCycleReqCtrlnfo(dbId, curVersion, cycleStart, allowance);
}

// A running timer is kept and reported as success, so a second start does not prolong the cycle.
s32 startCycleReqCtrlTimer()
{
    std::unique_lock<std::shared_mutex> guard(g_vornReqCtrlLock);
    if (g_vornReqCtrltimerID != VORN_INVALID_TIMER_ID) {
        VORN_LOG_WARN("VORN_REQ_CTRL:  VORN cycle req ctrl timer(%u) exist.", g_vornReqCtrltimerID);
        return 0;
    }
    // Started under the lock, so a callback that fires at once waits until the new id is stored
    // and can be compared.
    u32 id = CLUSTER_SLOWTIMER_StartTimer(VORN_CYCLE_CTRL_TIMER_VALUE, cycleReqCtrlTimeout, nullptr);
    if (id == VORN_INVALID_TIMER_ID) {
        VORN_LOG_WARN("VORN_REQ_CTRL: start VORN cycle req ctrl timer failed.");
        return -1;
    }
    g_vornReqCtrltimerID = id;
    VORN_LOG_WARN("VORN_REQ_CTRL: start VORN cycle req ctrl timer(%u) success.", id);
    return 0;
}

s32 stopCycleReqCtrlTimer()
{
    std::unique_lock<std::shared_mutex> guard(g_vornReqCtrlLock);
    if (g_vornReqCtrltimerID == VORN_INVALID_TIMER_ID) {
        VORN_LOG_WARN("VORN_REQ_CTRL:  VORN cycle req ctrl timer has been stop.");
        return 0;
    }
    if (CLUSTER_SLOWTIMER_StopTimer(g_vornReqCtrltimerID) != 0) {
        VORN_LOG_WARN("VORN_REQ_CTRL:  stop VORN cycle req ctrl timer(%u) failed.", g_vornReqCtrltimerID);
    }
    VORN_LOG_WARN("VORN_REQ_CTRL:  stop VORN cycle req ctrl timer(%u) success.", g_vornReqCtrltimerID);
    // With the id forgotten, a late callback of this timer fails the id comparison and changes
    // nothing.
    g_vornReqCtrltimerID = VORN_INVALID_TIMER_ID;
    return 0;
}

void cycleReqCtrlTimeout(void *, u32 timerId)
{
    std::unique_lock<std::shared_mutex> guard(g_vornReqCtrlLock);
    VORN_LOG_WARN("VORN_REQ_CTRL: VORN cycle req ctrl timeout(%u).", timerId);
    // A timer stopped and replaced while it fired must not end the new cycle.
    if (g_vornReqCtrltimerID != timerId) {
        return;
    }
    g_vornReqCtrltimerID = VORN_INVALID_TIMER_ID;
    // The bit goes with the timer under the same lock: a cycle started right
    // after the expiry starts a new timer and keeps its bit.
    g_vornReqCtrlInfo = (u16)(g_vornReqCtrlInfo & ~VORN_CYCLE_CTRL_REQ);
    VORN_LOG_WARN("VORN_REQ_CTRL: del VORN req ctrl info (%u) successful, new req ctrl info (%u).",
                  (u32)VORN_CYCLE_CTRL_REQ, (u32)g_vornReqCtrlInfo);
}

u32 getCycleReqCtrlTimerId()
{
    std::shared_lock<std::shared_mutex> guard(g_vornReqCtrlLock);
    return g_vornReqCtrltimerID;
}

// The timer comes first: if it cannot start, no bit is set that nothing would end. The bit comes
// last, so requests are tested only after storage has been called.
s32 startCycleReqCtrl()
{
    if (startCycleReqCtrlTimer() != 0) {
        return -1;
    }
    (void)vornStorage().setCycleReqCtrlInfo();
    addVornServReqCtrlInfo(VORN_CYCLE_CTRL_REQ);
    return 0;
}

s32 stopCycleReqCtrl()
{
    (void)stopCycleReqCtrlTimer();
    delVornServReqCtrlInfo(VORN_CYCLE_CTRL_REQ);
    return 0;
}

// The limit is stored before the bit, otherwise a request could be compared with the previous
// limit, which is 0 after init.
void startCurReqCtrl(u16 maxNum)
{
    setCurReqCtrlMaxNum(maxNum);
    if (!checkReqCtrlInfo(VORN_CUR_CTRL_REQ)) {
        addVornServReqCtrlInfo(VORN_CUR_CTRL_REQ);
    }
}

void stopCurReqCtrl()
{
    if (checkReqCtrlInfo(VORN_CUR_CTRL_REQ)) {
        delVornServReqCtrlInfo(VORN_CUR_CTRL_REQ);
    }
}

// The value 31 switches the control off; other values, 0 included, become the new limit.
void handleCurReqCtrl(u16 maxNum)
{
    if (maxNum == 31) {
        stopCurReqCtrl();
    } else {
        startCurReqCtrl(maxNum);
    }
}

// Drops both controls at once but leaves the timer id and the limit as they are.
void clearVornServReqCtrlInfo()
{
    std::unique_lock<std::shared_mutex> guard(g_vornReqCtrlLock);
    u16 old = g_vornReqCtrlInfo;
    g_vornReqCtrlInfo = 0;
    VORN_LOG_WARN("VORN_REQ_CTRL: clear VORN req ctrl info (%u) successful.", (u32)old);
}

void addVornServReqCtrlInfo(u16 bits)
{
    std::unique_lock<std::shared_mutex> guard(g_vornReqCtrlLock);
    g_vornReqCtrlInfo = (u16)(g_vornReqCtrlInfo | bits);
    VORN_LOG_WARN("VORN_REQ_CTRL: add VORN req ctrl info (%u) successful, new req ctrl info (%u).", (u32)bits,
                  (u32)g_vornReqCtrlInfo);
}

void delVornServReqCtrlInfo(u16 bits)
{
    std::unique_lock<std::shared_mutex> guard(g_vornReqCtrlLock);
    // Only the given bits go: 3 without 1 leaves 2.
    g_vornReqCtrlInfo = (u16)(g_vornReqCtrlInfo & ~bits);
    VORN_LOG_WARN("VORN_REQ_CTRL: del VORN req ctrl info (%u) successful, new req ctrl info (%u).", (u32)bits,
                  (u32)g_vornReqCtrlInfo);
}

u16 getVornReqCtrlInfo()
{
    std::shared_lock<std::shared_mutex> guard(g_vornReqCtrlLock);
    return g_vornReqCtrlInfo;
}

// True when at least one of the given bits is set, not only when all are.
bool checkReqCtrlInfo(u16 bits)
{
    std::unique_lock<std::shared_mutex> guard(g_vornReqCtrlLock);
    return (g_vornReqCtrlInfo & bits) != 0;
}

void setCurReqCtrlMaxNum(u16 maxNum)
{
    std::unique_lock<std::shared_mutex> guard(g_vornReqCtrlLock);
    maxReqCtrlNum = maxNum;
}

u16 getCurReqCtrlMaxNum()
{
    std::shared_lock<std::shared_mutex> guard(g_vornReqCtrlLock);
    return maxReqCtrlNum;
}
