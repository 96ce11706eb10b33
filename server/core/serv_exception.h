// Exceptions raised by the SQLite layer and the consensus log store: one
// dispatcher maps a code to its handler, and two lists remember faults per
// database across instance restarts.
#ifndef VORN_SERVER_CORE_SERV_EXCEPTION_H
#define VORN_SERVER_CORE_SERV_EXCEPTION_H

#include "platform/types.h"

typedef enum {
    VORN_EXCEPT_EXECUTE_ERROR = 0,
    VORN_EXCEPT_DISK_ERROR = 1,
    VORN_EXCEPT_SQLITE_FILE_ERROR = 3,
    VORN_EXCEPT_MEDIA_FULL = 5,
    VORN_EXCEPT_MALFORMED = 6,
    VORN_EXCEPT_PAXOS_LOG_FILE = 7,
} VORN_EXCEPTION_CODE_E;

// What the SQL executor hands with codes 0, 1, 3, 5 and 6: the fields of the
// request context that the handlers read.
struct VornExceptCtx {
    s32 dbId;
    u16 processorMode;
    u32 opCode;
};

typedef s32 (*ServExceptHandler)(void *context);
typedef s32 (*ServExceptCheck)(s32 idA, s32 idB, bool *result);
typedef s32 (*ServExceptDelete)(s32 idA, s32 idB);

struct ServExceptionEntry {
    u32 code;
    ServExceptHandler handler;
    ServExceptCheck check;
    ServExceptDelete del;
};

constexpr u32 VORN_EXCEPTION_TBL_NUM = 6;
constexpr u16 VORN_MAX_PAXOS_LOG_EXCEPTION = 51;
constexpr u64 g_min_add_interval_time = 3000000000ULL;
constexpr u64 g_min_refresh_interval_time = 86400000000000ULL;
constexpr s32 g_max_sql_error_limit = 10;

extern const ServExceptionEntry g_errExceptionTable[VORN_EXCEPTION_TBL_NUM];

s32 initExceptModule();
s32 exitExceptModule();
s32 processException(u32 code, void *context);
bool isCheckExistTheExcepiton(s32 idA, s32 idB, u32 code);
s32 deleteException(s32 idA, s32 idB, u32 code);

s32 prcocessDiskError(void *context);
s32 prcocessExcuteError(void *context);
s32 procMediaFullError(void *context);
s32 procSqliteFileErr(void *context);
s32 procSqliteMalformedErr(void *context);
s32 procPaxosLogFileError(void *context);
s32 isExistThePaxosLogFileExcepiton(s32 id, s32 idB, bool *result);
s32 deletePaxosLogFileError(s32 id, s32 idB);

void addDbSqlErrorNum(s32 dbId);
u8 isDbMalformedStatus(s32 dbId);
void setDbMalformedStatus(s32 dbId, u8 status);
bool isDbSqlErrorUpperLimit(s32 dbId);
void delDbSqlInfo(s32 dbId);

#endif
