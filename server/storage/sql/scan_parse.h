// Staging of a scan request: each scan object of the request archive adds one
// fragment (a column, a condition, a join, an order term, limit, distinct, a
// counting column) to the texts of the SQL context, and the closing object
// turns them into one SELECT (SQL command 7). Names copied into the text must
// be identifiers (letters, digits, underscores); values are bound in order.
//
// Each function reads the current object of the archive and gives 0 or -1.
#ifndef VORN_SERVER_STORAGE_SCAN_PARSE_H
#define VORN_SERVER_STORAGE_SCAN_PARSE_H

#include "outside/nodefabric/archive.h"
#include "platform/types.h"
#include "server/storage/sql/sql_context.h"

// Adds {table, schema table} to the scan's table list unless the table is there.
s32 addTblToContext(SqlExecContext *context, const char *tableName, const char *schemaName);

s32 parseScanColumn(ARCHIVE_OBJ_S *archive, SqlExecContext *context);
// Every column of a table's description (type 14 excepted), then its record
// version column.
s32 parseScanAllColumn(ARCHIVE_OBJ_S *archive, SqlExecContext *context);
s32 parseScanWhere(ARCHIVE_OBJ_S *archive, SqlExecContext *context);
s32 parseScanWhereNoCase(ARCHIVE_OBJ_S *archive, SqlExecContext *context);
s32 parseScanSimpleWhere(ARCHIVE_OBJ_S *archive, SqlExecContext *context);
s32 parseScanJoin(ARCHIVE_OBJ_S *archive, SqlExecContext *context);
s32 parseScanOrder(ARCHIVE_OBJ_S *archive, SqlExecContext *context);
s32 parseScanLimit(ARCHIVE_OBJ_S *archive, SqlExecContext *context);
s32 parseScanDistinct(ARCHIVE_OBJ_S *archive, SqlExecContext *context);
s32 parseScanAggregation(ARCHIVE_OBJ_S *archive, SqlExecContext *context);

// True for a name that may be copied into statement text.
bool isScanIdentifier(const char *name);

#endif
