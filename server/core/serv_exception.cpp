/*
 * Routes an error code through a fixed table to a handler, which may change the server state,
 * reset the monitor epoch or record the fault. Paxos log faults go into a capped list that the
 * table's check and delete functions also use. Malformed databases go into a second list that
 * counts errors per database within a time window. Each list has its own lock, and no function
 * here holds both at once.
 */
#include "server/core/serv_exception.h"

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "outside/notifyproxy/notifyproxy.h"
#include "outside/nvram/nvram.h"
#include "server/proto/vorn_log.h"
#include "server/core/cls_info.h"
#include "server/core/core_seam.h"
#include "server/core/log_manager.h"
#include "server/core/serv_state.h"

// Rows are found by code, not by position, so their order is free. A missing row would be filled
// with zeros and so carry code 0, the value of VORN_EXCEPT_EXECUTE_ERROR, with a null handler.
// Null check or delete functions are allowed; the dispatchers test for them.
const ServExceptionEntry g_errExceptionTable[VORN_EXCEPTION_TBL_NUM] = {
    {VORN_EXCEPT_DISK_ERROR, prcocessDiskError, nullptr, nullptr},
    {VORN_EXCEPT_EXECUTE_ERROR, prcocessExcuteError, nullptr, nullptr},
    {VORN_EXCEPT_MEDIA_FULL, procMediaFullError, nullptr, nullptr},
    {VORN_EXCEPT_SQLITE_FILE_ERROR, procSqliteFileErr, nullptr, nullptr},
    {VORN_EXCEPT_MALFORMED, procSqliteMalformedErr, nullptr, nullptr},
    {VORN_EXCEPT_PAXOS_LOG_FILE, procPaxosLogFileError, isExistThePaxosLogFileExcepiton, deletePaxosLogFileError},
};

namespace {
struct PaxosLogException {
    u16 code;
    s32 id;
};
// There is one entry per database. While isMalformed is 1 further errors are not counted, so a
// database that keeps failing adds one error until setDbMalformedStatus clears the flag. Both
// times are in nanoseconds. The entries are built by position, so the field order matters.
struct SqlErrorEntry {
    s32 dbId;
    u8 isMalformed;
    s32 totalSqlErrNum;
    u64 lastSqlErrTime;
    u64 firstSqlErrTime;
};

std::mutex g_vornExceptionInfoLock;
std::vector<PaxosLogException> g_vornExceptionInfo;
// Guards g_exceptionList: queries take it shared, while changes to the list or to an entry take it
// exclusively.
std::shared_mutex s_exceptionListLock;
std::vector<SqlErrorEntry> g_exceptionList;

constexpr u32 VORN_MEDIA_FULL_WAIT_TICKS = 300;
constexpr u32 VORN_ERROR_CODE_EVENT_MALFORMED = 4;
constexpr u32 VORN_BEGIN_TRANSACTION_OP = 1;

const ServExceptionEntry *findEntry(u32 code)
{
    for (const auto &entry : g_errExceptionTable) {
        if (entry.code == code) {
            return &entry;
        }
    }
    return nullptr;
}

// The caller must hold s_exceptionListLock and drop the pointer before releasing it, since adding
// or erasing an entry can move the others.
SqlErrorEntry *findSqlEntry(s32 dbId)
{
    for (auto &entry : g_exceptionList) {
        if (entry.dbId == dbId) {
            return &entry;
        }
    }
    return nullptr;
}

void logSqlEntry(const char *what, const SqlErrorEntry &e)
{
    VORN_LOG_INFO("%s exception info, dbId:%d, isMalformed=%u, totalSqlErrNum:%d, lastSqlErrTime:%lu, "
                  "firstSqlErrTime:%lu.",
                  what, e.dbId, (u32)e.isMalformed, e.totalSqlErrNum, (unsigned long)e.lastSqlErrTime,
                  (unsigned long)e.firstSqlErrTime);
}
}  // namespace

s32 initExceptModule()
{
    {
        // The inner scope releases this lock before the second one is taken, so no lock order
        // arises between the two lists.
        std::lock_guard<std::mutex> guard(g_vornExceptionInfoLock);
        g_vornExceptionInfo.clear();
    }
    std::unique_lock<std::shared_mutex> guard(s_exceptionListLock);
    g_exceptionList.clear();
    return 0;
}

s32 exitExceptModule() { return initExceptModule(); }

// What context must point to depends on the code: an s32 id for VORN_EXCEPT_PAXOS_LOG_FILE, a
// VornExceptCtx for the handlers that read one. The handler's own result is returned; -1 also
// stands for an unknown code.
s32 processException(u32 code, void *context)
{
    const ServExceptionEntry *entry = findEntry(code);
    if (entry == nullptr) {
        VORN_LOG_ERR("Unknown error (%u).", code);
        return -1;
    }
    if (entry->handler == nullptr) {
        return -1;
    }
    return entry->handler(context);
}

// False also covers an unknown code and a code whose row has no check function.
bool isCheckExistTheExcepiton(s32 idA, s32 idB, u32 code)
{
    bool result = false;
    const ServExceptionEntry *entry = findEntry(code);
    if (entry != nullptr && entry->check != nullptr) {
        (void)entry->check(idA, idB, &result);
    }
    return result;
}

s32 deleteException(s32 idA, s32 idB, u32 code)
{
    const ServExceptionEntry *entry = findEntry(code);
    // Having nothing to delete counts as success, so callers may pass any code.
    if (entry == nullptr || entry->del == nullptr) {
        return 0;
    }
    return entry->del(idA, idB);
}

s32 prcocessDiskError(void *)
{
    VORN_LOG_ERR("Maybe sqlite disk error, need elect master.");
    setVornServState(VORN_ABNORMAL_STATE);
    return 0;
}

s32 prcocessExcuteError(void *context)
{
    const auto *ctx = static_cast<const VornExceptCtx *>(context);
    // A failed begin of a transaction is only logged; the nvram state is not consulted and the
    // server state stays as it is.
    if (ctx != nullptr && ctx->opCode == VORN_BEGIN_TRANSACTION_OP) {
        VORN_LOG_INFO("SQL_EXCEPTION: exec sql statement failed.");
        return 0;
    }
    if (isStartFeatureIncludeNvram()) {
        u32 nvramState = 0;
        if (getNvramState(&nvramState) == 0) {
            VORN_LOG_INFO("SQL_EXCEPTION: nvram state %u", nvramState);
            if (nvramState == 2) {
                setVornServState(VORN_ABNORMAL_STATE);
            }
        }
    }
    return 0;
}

// Frees space first, waits, and only then measures, so the ratio reflects what the log deletion
// achieved. At 100 the server turns abnormal; at 99 only the epoch is reset.
s32 procMediaFullError(void *context)
{
    const auto *ctx = static_cast<const VornExceptCtx *>(context);
    processHandleLogDelete();
    vornSleepTicks(VORN_MEDIA_FULL_WAIT_TICKS);
    u64 ratio = 0;
    // Without a context the mode becomes 2, which reads no ratio. The ratio then stays 0 and the
    // epoch branch is taken.
    u16 mode = ctx == nullptr ? 2 : ctx->processorMode;
    if (mode == 0) {
        (void)getDiskRatio(&ratio);
    } else if (mode == 1) {
        (void)getWriteCacheRatio(&ratio);
    }
    if (ratio == 100) {
        VORN_LOG_ERR("Media(%u) full set vorn state abnormal", (u32)mode);
        setVornServState(VORN_ABNORMAL_STATE);
    } else {
        vornServMonRestEpoch();
    }
    return 0;
}

s32 procSqliteFileErr(void *) { return 0; }

s32 procSqliteMalformedErr(void *context)
{
    const auto *ctx = static_cast<const VornExceptCtx *>(context);
    // Without a context the error cannot be charged to a database, but the epoch reset, state
    // change and event still follow.
    if (ctx != nullptr) {
        addDbSqlErrorNum(ctx->dbId);
    }
    VORN_LOG_ERR("Db is malformed, need elect master.");
    vornServMonRestEpoch();
    setVornServState(VORN_READY_STATE);
    (void)sendVornErrorCodeEvent(VORN_ERROR_CODE_EVENT_MALFORMED, nullptr, 0);
    return 0;
}

s32 procPaxosLogFileError(void *context)
{
    if (context == nullptr) {
        return -1;
    }
    s32 id = *static_cast<const s32 *>(context);
    std::lock_guard<std::mutex> guard(g_vornExceptionInfoLock);
    // Checked before adding, so 51 records fit and the next one is refused with -1 until a delete
    // makes room.
    if (g_vornExceptionInfo.size() >= VORN_MAX_PAXOS_LOG_EXCEPTION) {
        VORN_LOG_WARN("VORN_EXCEPTION: the number of exception record is %d.", (int)g_vornExceptionInfo.size());
        return -1;
    }
    g_vornExceptionInfo.push_back({VORN_EXCEPT_PAXOS_LOG_FILE, id});
    VORN_LOG_WARN("VORN_EXCEPTION: paxos log file exception, dbid=%d.", id);
    return 0;
}

// Writes only true and leaves the result alone when nothing matches, so the caller must set it to
// false first, as isCheckExistTheExcepiton does.
s32 isExistThePaxosLogFileExcepiton(s32 id, s32, bool *result)
{
    if (result == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_vornExceptionInfoLock);
    for (const auto &entry : g_vornExceptionInfo) {
        if (entry.id == id) {
            *result = true;
            VORN_LOG_INFO("VORN_EXCEPTION: paxos log file(id=%d) is exception.", id);
            break;
        }
    }
    return 0;
}

s32 deletePaxosLogFileError(s32 id, s32)
{
    std::lock_guard<std::mutex> guard(g_vornExceptionInfoLock);
    // Goes on after a match because the same id can be recorded more than once; erase returns the
    // next element, so the iterator is advanced only in the other branch.
    for (auto it = g_vornExceptionInfo.begin(); it != g_vornExceptionInfo.end();) {
        if (it->id == id) {
            VORN_LOG_WARN("VORN_EXCEPTION: paxos log file exception, dbid=%d.", id);
            it = g_vornExceptionInfo.erase(it);
        } else {
            ++it;
        }
    }
    return 0;
}

void addDbSqlErrorNum(s32 dbId)
{
    u64 now = vornMonoNs();
    std::unique_lock<std::shared_mutex> guard(s_exceptionListLock);
    SqlErrorEntry *entry = findSqlEntry(dbId);
    if (entry == nullptr) {
        g_exceptionList.push_back({dbId, 1, 1, now, now});
        logSqlEntry("Create", g_exceptionList.back());
        return;
    }
    // Both conditions must hold: the flag was cleared and more than 3 s passed since the last
    // counted error. An error 1 s later changes nothing here, not even lastSqlErrTime, so the gap
    // is measured from counted errors.
    if (now - entry->lastSqlErrTime > g_min_add_interval_time && entry->isMalformed != 1) {
        entry->totalSqlErrNum++;
        entry->isMalformed = 1;
        entry->lastSqlErrTime = now;
    }
    // Runs whether or not the error was counted above. Once the first error is more than 24 h old,
    // the entry restarts with this error as number 1 and the flag set.
    if (now - entry->firstSqlErrTime > g_min_refresh_interval_time) {
        *entry = {dbId, 1, 1, now, now};
    }
    logSqlEntry("Add", *entry);
}

u8 isDbMalformedStatus(s32 dbId)
{
    std::shared_lock<std::shared_mutex> guard(s_exceptionListLock);
    for (const auto &entry : g_exceptionList) {
        if (entry.dbId == dbId) {
            return entry.isMalformed;
        }
    }
    return 0;
}

// Clearing the flag to 0 lets the next error count. A database without an entry stays unlisted, so
// isDbMalformedStatus goes on returning 0 for it.
void setDbMalformedStatus(s32 dbId, u8 status)
{
    std::unique_lock<std::shared_mutex> guard(s_exceptionListLock);
    SqlErrorEntry *entry = findSqlEntry(dbId);
    if (entry != nullptr) {
        entry->isMalformed = status;
    }
}

bool isDbSqlErrorUpperLimit(s32 dbId)
{
    std::shared_lock<std::shared_mutex> guard(s_exceptionListLock);
    for (const auto &entry : g_exceptionList) {
        if (entry.dbId == dbId) {
            // The limit itself counts as reached: with 10 errors this is true, with 9 it is not.
            return entry.totalSqlErrNum >= g_max_sql_error_limit;
        }
    }
    return false;
}

void delDbSqlInfo(s32 dbId)
{
    std::unique_lock<std::shared_mutex> guard(s_exceptionListLock);
    for (auto it = g_exceptionList.begin(); it != g_exceptionList.end(); ++it) {
        if (it->dbId == dbId) {
            logSqlEntry("Delete", *it);
            g_exceptionList.erase(it);
            // Must leave at once, as erase has invalidated the iterator; addDbSqlErrorNum keeps at
            // most one entry per database, so no other can match.
            return;
        }
    }
}
