/*
 * Keeps the set of reasons for write-through in one atomic bit mask and runs the step tables of a
 * mode change. The setters and queries work on the mask without a lock, while both table runners
 * share one template that differs only in how a row's action is called. The runners never touch
 * the mask.
 */
#include "server/storage/write_mode/write_ctrl.h"

#include <stdint.h>

#include <atomic>

#include "server/storage/storage_log.h"

namespace {

// Written by the monitor's operations and read by the housekeeping thread.
std::atomic<u16> g_vornWriteThroughInfo{0};

// What the runner's call gives for an absent action.
constexpr s32 kAbsent = INT32_MIN;

// The runner of both kinds of table; call(row, undo) runs one action and
// gives its result, or kAbsent when the action is absent.
template <typename Row, typename Call>
s32 runWriteCtrl(const Row *table, u32 count, Call call)
{
    if (table == nullptr) {
        VORN_LOG_WARN("VORN_WRITE_CTRL: param is NULL.");
        return -1;
    }
    for (u32 i = 0; i < count; ++i) {
        s32 ret = call(table[i], false);
        if (ret == kAbsent) {
            VORN_LOG_INFO("VORN_WRITE_CTRL:vorn server write ctrl flow step %d(%s) is NULL, pass it.", (int)i,
                          table[i].name);
            continue;
        }
        // Any nonzero result is a failure, and the caller sees -1 whatever the step returned.
        if (ret != 0) {
            VORN_LOG_WARN("VORN_WRITE_CTRL:vorn server write ctrl flow step %d(%s) exec fail.", (int)i, table[i].name);
            // Testing before decrementing keeps the unsigned index from wrapping: a failure at row
            // 3 visits 2, 1, 0, and one at row 0 visits none. Undo results are dropped, so one
            // failing undo does not stop the rest.
            for (u32 j = i; j-- > 0;) {
                (void)call(table[j], true);
            }
            return -1;
        }
        VORN_LOG_INFO("VORN_WRITE_CTRL:vorn server write ctrl flow step %d(%s) exec success.", (int)i, table[i].name);
    }
    return 0;
}

}  // namespace

void setVornWriteThroughInfo(u16 reason)
{
    u16 before = g_vornWriteThroughInfo.fetch_or(reason);
    // The old mask shows whether a bit is new, so repeating a reason logs nothing.
    if ((before & reason) != reason) {
        VORN_LOG_INFO("VORN_WRITE_CTRL: add write through info %u, cur write through info %u.", (u32)reason,
                      (u32)(before | reason));
    }
}

void delVornWriteThroughInfo(u16 reason)
{
    u16 before = g_vornWriteThroughInfo.fetch_and((u16)~reason);
    if ((before & reason) != 0) {
        VORN_LOG_INFO("VORN_WRITE_CTRL: del write through info %u, cur write through info %u.", (u32)reason,
                      (u32)(before & (u16)~reason));
    }
}

// With mask 3 and reason 1, bit 2 remains and the answer is 0; with mask 1 or 0 it is 1.
s32 isNeedWriteBack(u16 reason) { return (g_vornWriteThroughInfo.load() & (u16)~reason) == 0 ? 1 : 0; }

s32 isExistWriteThrough(u16 reason) { return (g_vornWriteThroughInfo.load() & reason) != 0 ? 1 : 0; }

void clearCVornWriteThroughInfo() { g_vornWriteThroughInfo.store(0); }

u16 getVornWriteThroughInfo() { return g_vornWriteThroughInfo.load(); }

s32 processVornServWriteCtrl(const ServFlowStep *table, u32 count)
{
    return runWriteCtrl(table, count, [](const ServFlowStep &row, bool undo) -> s32 {
        ServFlowFunc fn = undo ? row.undoFunc : row.doFunc;
        return fn == nullptr ? kAbsent : fn();
    });
}

s32 processDbWriteCtrl(const DbWriteCtrlStep *table, u32 count, s32 dbId)
{
    return runWriteCtrl(table, count, [dbId](const DbWriteCtrlStep &row, bool undo) -> s32 {
        s32 (*fn)(s32) = undo ? row.undoFunc : row.doFunc;
        return fn == nullptr ? kAbsent : fn(dbId);
    });
}
