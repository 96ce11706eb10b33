// The context of SQL commands: the database and pooled connection they run
// on, the slot that carries a command's input or result, the last SQLite
// error, and the staging fields of scans and sets that the builders read.
// One context serves one command sequence on one thread at a time. (The
// request subsystem's operation context carries its own fields; an operation
// that runs SQL commands fills one of these from it.)
#ifndef VORN_SERVER_STORAGE_SQL_CONTEXT_H
#define VORN_SERVER_STORAGE_SQL_CONTEXT_H

#include <sqlite3.h>

#include <string>
#include <vector>

#include "platform/types.h"
#include "server/proto/arch_cell_value.h"
#include "server/proto/arch_query_result.h"
#include "server/proto/arch_set_op.h"
#include "server/storage/sql/sql_read_guard.h"

constexpr u32 VORN_SCAN_TEXT_LEN = 2048;
constexpr u32 VORN_SCAN_SHORT_TEXT_LEN = 256;
constexpr u32 VORN_SCAN_RESULT_COLUMNS_MAX = 50;
// The default and the largest row limit of a scan: a client's limit above the
// largest is cut to it, so the result archive (limit + 1 records) stays sized.
constexpr u32 VORN_SCAN_DEFAULT_LIMIT = 100;
constexpr u32 VORN_SCAN_ROW_LIMIT_MAX = 100000;

// A typed value that owns its text or blob bytes.
struct VornOwnedValue {
    VornValue value{};
    std::vector<u8> bytes;

    VornOwnedValue() = default;
    explicit VornOwnedValue(const VornValue &v);
    VornOwnedValue(VornOwnedValue &&) noexcept = default;
    VornOwnedValue &operator=(VornOwnedValue &&) noexcept = default;
    VornOwnedValue(const VornOwnedValue &) = delete;
    VornOwnedValue &operator=(const VornOwnedValue &) = delete;
};

struct SqlExecContext {
    s32 dbId = -1;
    u16 processorMode = 0;
    sqlite3 *conn = nullptr;
    void *result = nullptr;
    u32 opCode = 0;
    s32 lastError = 0;
    void *curSchemaField = nullptr;
    // The running request is the server's own write (copied from its
    // operation context on every use).
    bool serverOwnWrite = false;

    // Scan staging.
    char columnText[VORN_SCAN_TEXT_LEN] = {0};
    char aggregationText[VORN_SCAN_TEXT_LEN] = {0};
    u8 columnCount = 0;
    u8 aggregationCount = 0;
    u8 whereCount = 0;
    u8 orderCount = 0;
    char orderText[VORN_SCAN_SHORT_TEXT_LEN] = {0};
    char limitText[VORN_SCAN_SHORT_TEXT_LEN] = {0};
    char offsetText[VORN_SCAN_SHORT_TEXT_LEN] = {0};
    char joinText[VORN_SCAN_TEXT_LEN] = {0};
    char whereText[VORN_SCAN_TEXT_LEN] = {0};
    char distinctText[VORN_SCAN_SHORT_TEXT_LEN] = {0};
    std::vector<VornOwnedValue> scanValues;
    std::vector<ScanTableName> scanTables;
    u8 tableCount = 0;
    u32 rowLimit = 0;
    u32 resultColumnCount = 0;
    u32 resultColumnTypes[VORN_SCAN_RESULT_COLUMNS_MAX] = {0};
    u8 columnTypesKnown = 0;
    // The size of the scan's answer so far (VORN_CLIENT_SCAN_ANSWER_MAX).
    u64 answerBytes = 0;

    // Set staging.
    u64 nextSetKind = 0;
    u64 setKind = 0;
    char keyColumn[512] = {0};
    std::vector<std::string> setColumns;
    u32 setColumnTextLen = 0;
    std::vector<VornOwnedValue> setValues;
    RowOperation curRowOp{};
    RowOperation pendingRowOp{};
    u8 setInfoSaved = 0;
    // Cell type of the pending statement's key, found by its builder for the
    // binder of each of its statements (-1 unknown).
    s32 setKeyType = -1;
};

// A new context on a database and processor mode. Unless dbId is -1 it holds
// a pooled connection of the database (NULL when none is free); with -1 the
// caller puts a connection of its own into conn and closes it itself.
SqlExecContext *createSqlExecContext(s32 dbId, u16 processorMode);
// Gives a pooled connection back and frees the context (not what result
// points to); -1 for NULL.
s32 destorySqlExecContext(SqlExecContext *context);

// The scan's tables as the result-archive codecs read them (entries point into
// the context).
std::vector<ScanTblEntry> scanTblEntries(const SqlExecContext *context);

#endif
