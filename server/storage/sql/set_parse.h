// Staging of set requests: the row operations of a write package that address
// the same record are merged into one INSERT, UPDATE or DELETE (SQL command
// 27), which runs when the next row operation addresses another record, when
// the statement would grow too long, when the request closes, or before a
// table is created or dropped.
#ifndef VORN_SERVER_STORAGE_SET_PARSE_H
#define VORN_SERVER_STORAGE_SET_PARSE_H

#include "outside/nodefabric/archive.h"
#include "platform/types.h"
#include "server/storage/sql/sql_context.h"

// Kinds of the pending statement.
constexpr u64 VORN_SET_KIND_INSERT = 8;
constexpr u64 VORN_SET_KIND_UPDATE = 9;
constexpr u64 VORN_SET_KIND_DELETE = 12;
constexpr u64 VORN_SET_KIND_CREATE_TABLE = 31;
constexpr u64 VORN_SET_KIND_DELETE_TABLE = 32;
// A statement estimated at this length or more runs before it grows.
constexpr u32 VORN_SET_SQL_LIMIT = 4096;

// Row functions of the disk-operation table (42, 43, 44) and the close (40).
s32 parseInsertOper(ARCHIVE_OBJ_S *archive, SqlExecContext *context);
s32 parseUpdateOper(ARCHIVE_OBJ_S *archive, SqlExecContext *context);
s32 parseDeleteOper(ARCHIVE_OBJ_S *archive, SqlExecContext *context);
s32 execSqliteSet(ARCHIVE_OBJ_S *archive, SqlExecContext *context);

// Create and drop of a table named by a row operation (operations 89 and
// 90): a statement still pending runs first, so no staged write is lost.
s32 createTableOper(ARCHIVE_OBJ_S *archive, SqlExecContext *context);
s32 deleteTableOper(ARCHIVE_OBJ_S *archive, SqlExecContext *context);
// The record version of one row named by a row operation (operation 41), of
// a table that is not the server's own.
s32 updateRecordVersion(ARCHIVE_OBJ_S *archive, SqlExecContext *context);

// Whether the pending statement must run before the row operation just read.
bool IsNextSetOper(const SqlExecContext *context);
// Runs the pending insert, update or delete (when there is one) and clears it.
s32 flushPendingSetOper(SqlExecContext *context);
// Stages the row operation just read.
s32 addSetInfoToContext(SqlExecContext *context);

#endif
