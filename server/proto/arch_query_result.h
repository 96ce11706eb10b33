// Archives of scan results: a summary record describing the result columns
// and one record per row, filled while the prepared statement is stepped; and
// the readers clients use.
#ifndef VORN_SERVER_PROTO_ARCH_QUERY_RESULT_H
#define VORN_SERVER_PROTO_ARCH_QUERY_RESULT_H

#include <sqlite3.h>

#include "outside/nodefabric/archive.h"
#include "platform/types.h"
#include "server/proto/arch_cell_value.h"
#include "server/proto/subsys_table.h"

#define VORN_RESERVED_VERSION_COLUMN "vorn_resverved_version"

// Table names of a scan and the schema (object type) name of each.
struct ScanTblEntry {
    const char *tableName;
    const char *schemaName;
};
struct ScanTblList {
    const ScanTblEntry *entries;
    u32 count;
};
const char *findSchemaFromTblList(const ScanTblList *list, const char *tableName);

// Where the cell type and declared size of a column come from: the registry
// of object descriptions, then the database's schema catalogue. Each lookup
// gives 0 with the answer or -1. Filled by the modules that own them.
// Absent, no lookup answers (-1); the composition root installs storage's.
struct VornColumnLookup {
    s32 (*plovCellType)(const char *schemaTable, const char *column, u32 *cellType) =
        [](const char *, const char *, u32 *) { return -1; };
    s32 (*plovColumnSize)(const char *schemaTable, const char *column, u32 *size) =
        [](const char *, const char *, u32 *) { return -1; };
    s32 (*schemaField)(s32 dbId, const char *schemaTable, const char *column, u16 *type, u32 *size) =
        [](s32, const char *, const char *, u16 *, u32 *) { return -1; };
};
inline const VornColumnLookup &vornColumnLookup() { return VornSubsysTable<VornColumnLookup>::installed(); }
// Installs the lookup by the one rule of the records: null slots keep their
// absent answer, and their count is returned.
inline u32 setVornColumnLookup(const VornColumnLookup &lookup)
{
    return VornSubsysTable<VornColumnLookup>::install(lookup);
}

s32 getColumnTypeFromPlov(const char *schemaTable, const char *column, s32 dbId, u32 *cellType);
s32 getColumnSizeFromPlov(const char *schemaTable, const char *column, s32 dbId, u32 *size);

s32 addResultSummaryToArch(ARCHIVE_OBJ_S *archive, sqlite3_stmt *stmt, s32 n, const ScanTblList *tables, s32 dbId);
s32 OArchiveResultSummaryBlob(ARCHIVE_OBJ_S *archive, sqlite3_stmt *stmt, s32 n, const ScanTblList *tables, s32 dbId);
s32 getResultSummaryBlob(sqlite3_stmt *stmt, s32 n, u8 **blob, u32 *len, const ScanTblList *tables, s32 dbId);
s32 OArchiveResultSummary(ARCHIVE_OBJ_S *archive, sqlite3_stmt *stmt, s32 n, const ScanTblList *tables, s32 dbId);

// One row of the statement's current step. The storage class is taken per
// cell, so rows whose values differ in class from the first row are sent as
// they are stored.
s32 addResultRecordToArch(ARCHIVE_OBJ_S *archive, sqlite3_stmt *stmt, s32 n, const ScanTblList *tables, s32 dbId);
s32 OArchiveResultRecord(ARCHIVE_OBJ_S *archive, sqlite3_stmt *stmt, s32 n, const ScanTblList *tables, s32 dbId);
s32 setColumnValueToArch(ARCHIVE_OBJ_S *archive, sqlite3_stmt *stmt, s32 index, const ScanTblList *tables, s32 dbId);
s32 setColumnValueByType(ARCHIVE_OBJ_S *archive, sqlite3_stmt *stmt, s32 index, u32 cellType, const char *schemaTable,
                         s32 dbId);
s32 setColumnValueToArchWithBlob(ARCHIVE_OBJ_S *archive, sqlite3_stmt *stmt, s32 index, const char *schemaTable,
                                 s32 dbId);

// Readers for clients.
struct VornResultColumn {
    s32 cellType;
    const char *columnName;
    const char *schemaTable;
};
struct VornResultCell {
    VornValue value;
    const char *columnName;
    u32 columnNameLen;
    const char *schemaTable;
    u32 schemaTableLen;
};
struct VornResultContext {
    ARCHIVE_OBJ_S *archive;  // the result archive, current record 35
    u32 n;
    const VornResultColumn *columns;
    VornResultCell *cells;  // n cells
};
s32 IArchiveResultSummaryBlob(ARCHIVE_OBJ_S *archive, u8 **blob, u32 *len);
// Allocates *columns (free with freeVornMemSub); names point into summary.
s32 IArchiveResultSummary(ARCHIVE_OBJ_S *summary, VornResultColumn **columns, u32 *n);
s32 IArchiveResultRecord(VornResultContext *context);

#endif
