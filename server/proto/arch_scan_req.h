// Archives of scan requests: one record per part of a SELECT (columns,
// conditions, joins, order, limit, distinct, aggregation, isolation level) and
// the execute record that closes the request.
#ifndef VORN_SERVER_PROTO_ARCH_SCAN_REQ_H
#define VORN_SERVER_PROTO_ARCH_SCAN_REQ_H

#include "outside/nodefabric/archive.h"
#include "platform/types.h"
#include "server/proto/arch_cell_value.h"
#include "server/proto/arch_db_desc.h"

// These are u32 like the comparison argument of the where functions, which store the number they
// get without testing its range. Existing numbers must keep their meaning for writer and reader,
// so a new comparison belongs at 7 or above.
enum VORN_SCAN_COMPARE_E : u32 {
    VORN_SCAN_LT = 0,
    VORN_SCAN_LE = 1,
    VORN_SCAN_EQ = 2,
    VORN_SCAN_GT = 3,
    VORN_SCAN_GE = 4,
    VORN_SCAN_NE = 5,
    VORN_SCAN_CONTAINS = 6,
};

// Describes both sides of a join by pointer and owns none of the strings. They must stay valid
// through addScanJoinToArch, which returns -1 if one of the four is null.
struct ScanJoinDes {
    const char *firstTable;
    const char *firstColumn;
    const char *secondTable;
    const char *secondColumn;
};

// The functions from here to addScanExecToArch each start one new record, return 0 or -1, and
// refuse a null archive.
s32 addScanColumnToArch(ARCHIVE_OBJ_S *archive, const char *table, const char *column);
s32 addScanAllColumnToArch(ARCHIVE_OBJ_S *archive, const char *table);
// opcode chooses the kind of record; a value type above VORN_CELL_TYPE_MAX is refused before the
// record is started.
s32 addScanWhereToArch(ARCHIVE_OBJ_S *archive, const char *table, const char *column, u32 comparison,
                       const VornValue *value, u64 opcode);
// The condition text is carried unchanged; where the scan runs it is executed
// only as one read-only statement.
s32 addScanSimpleWhereToArch(ARCHIVE_OBJ_S *archive, const char *text);
s32 addScanOrderToArch(ARCHIVE_OBJ_S *archive, const char *table, const char *column, u32 direction);
s32 addScanLimitToArch(ARCHIVE_OBJ_S *archive, u64 offset, u64 count);
s32 addScanJoinToArch(ARCHIVE_OBJ_S *archive, const ScanJoinDes *join);
s32 addScanDistinctToArch(ARCHIVE_OBJ_S *archive);
// column may be null and is then sent as "*"; table and resultName may not.
s32 addScanAggregationToArch(ARCHIVE_OBJ_S *archive, const char *table, const char *column, const char *resultName,
                             u32 function);
s32 addScanIsolationLevelToArch(ARCHIVE_OBJ_S *archive, u16 level);
s32 addScanExecToArch(ARCHIVE_OBJ_S *archive);
// Adds an item to the current record instead of starting one, and returns the archive's error code
// unchanged.
s32 addScanTableSchemaToArch(ARCHIVE_OBJ_S *archive, const char *schema);

// These writers fill a record the caller has already started; the add functions above wrap them
// with the null tests and the start.
s32 OArchiveScanColumn(ARCHIVE_OBJ_S *archive, const char *table, const char *column);
s32 OArchiveScanWhere(ARCHIVE_OBJ_S *archive, const char *table, const char *column, u32 comparison,
                      const VornValue *value);
s32 OArchiveScanSimpleWhere(ARCHIVE_OBJ_S *archive, const char *text);
s32 OArchiveScanOrder(ARCHIVE_OBJ_S *archive, const char *table, const char *column, u32 direction);
s32 OArchiveScanLimit(ARCHIVE_OBJ_S *archive, u64 offset, u64 count);
s32 OArchiveScanJoin(ARCHIVE_OBJ_S *archive, const ScanJoinDes *join);
s32 OArchiveScanAllColumn(ARCHIVE_OBJ_S *archive, const char *table);
s32 OArchiveScanDistinct(ARCHIVE_OBJ_S *archive);
s32 OArchiveAggregation(ARCHIVE_OBJ_S *archive, const char *table, const char *column, const char *resultName,
                        u32 function);
s32 OArchiveScanIsolationLevel(ARCHIVE_OBJ_S *archive, u16 level);

// These readers take their items from the record the caller has opened. Outputs are for use only
// after a result of 0.
s32 IArchiveScanColumn(ARCHIVE_OBJ_S *archive, char **table, char **column);
s32 IArchiveScanAllColumn(ARCHIVE_OBJ_S *archive, char **table);
s32 IArchiveScanWhere(ARCHIVE_OBJ_S *archive, char **table, char **column, u32 *comparison, VornValue *value);
s32 IArchiveScanSimpleWhere(ARCHIVE_OBJ_S *archive, char **text);
s32 IArchiveScanOrder(ARCHIVE_OBJ_S *archive, char **table, char **column, u32 *direction);
s32 IArchiveScanLimit(ARCHIVE_OBJ_S *archive, u64 *offset, u64 *count);
s32 IArchiveScanJoin(ARCHIVE_OBJ_S *archive, char **firstTable, char **firstColumn, char **secondTable,
                     char **secondColumn);
s32 IArchiveScanDistinct(ARCHIVE_OBJ_S *archive, u32 *flag);
s32 IArchiveAggregation(ARCHIVE_OBJ_S *archive, char **table, char **column, char **resultName, u32 *function);
s32 IArchiveScanIsolationLevel(ARCHIVE_OBJ_S *archive, u16 *level);
s32 getScanTableSchemaFromArch(ARCHIVE_OBJ_S *archive, char **schema);
// Finds its record by itself; without one it returns 0 and sets level to 0.
s32 getScanIsolationLevelFromArch(ARCHIVE_OBJ_S *archive, u16 *level);

#endif
