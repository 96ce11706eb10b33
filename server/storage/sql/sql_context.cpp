/*
 * Creates and releases the context that SQL commands run on, and copies values so that they
 * outlive their source. A context with a database takes its connection at creation and hands it
 * back on release, so each successful create needs one destroy. The scan table view it offers only
 * borrows from the context.
 */
#include "server/storage/sql/sql_context.h"

#include <string.h>

#include <new>

#include "server/storage/instance/db_inst.h"
#include "server/storage/storage_log.h"

VornOwnedValue::VornOwnedValue(const VornValue &v) : value(v)
{
    if (v.type == VORN_CELL_STRING || v.type == VORN_CELL_BLOB) {
        const u8 *src = v.type == VORN_CELL_STRING ? reinterpret_cast<const u8 *>(v.value.str) : v.value.blob;
        // The extra zero byte ends the text: abc takes 4 bytes, and an empty value still gets a
        // valid pointer.
        bytes.assign(v.length + 1, 0);
        if (src != nullptr && v.length > 0) {
            memcpy(bytes.data(), src, v.length);
        }
        // Points at the owned bytes; moving the vector keeps its buffer, so the pointer survives a
        // move.
        if (v.type == VORN_CELL_STRING) {
            value.value.str = reinterpret_cast<const char *>(bytes.data());
        } else {
            value.value.blob = bytes.data();
        }
    }
}

SqlExecContext *createSqlExecContext(s32 dbId, u16 processorMode)
{
    auto *context = new (std::nothrow) SqlExecContext();
    if (context == nullptr) {
        return nullptr;
    }
    context->dbId = dbId;
    context->processorMode = processorMode;
    if (dbId != -1) {
        context->conn = getDbConnOfDbInstance(dbId, processorMode);
        if (context->conn == nullptr) {
            VORN_LOG_WARN("create db proc req context fail, get db conn of db instance(%d) fail.", dbId);
            delete context;
            return nullptr;
        }
    }
    return context;
}

s32 destorySqlExecContext(SqlExecContext *context)
{
    if (context == nullptr) {
        VORN_LOG_WARN("reqContext is null. no need destory");
        return -1;
    }
    if (context->conn != nullptr && context->dbId != -1) {
        addDbConnToDbInst(context->dbId, context->conn, context->processorMode);
    }
    delete context;
    return 0;
}

std::vector<ScanTblEntry> scanTblEntries(const SqlExecContext *context)
{
    std::vector<ScanTblEntry> out;
    for (const auto &t : context->scanTables) {
        // These pointers hold only while scanTables is unchanged.
        out.push_back(ScanTblEntry{t.tableName.c_str(), t.schemaName.c_str()});
    }
    return out;
}
