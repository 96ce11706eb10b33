/*
 * Turns the parts of a scan request into archive records and reads them back. When writing, an add
 * function checks its pointers, then buildRecord starts a record under an opcode and runs the
 * matching OArchive function, which stores the arguments under fixed item numbers. When reading,
 * the caller opens a record, looks at its opcode and calls the IArchive function that uses the
 * same numbers; getScanIsolationLevelFromArch does that walk itself. The archive carries the state
 * between calls: the current record and the last error. Writer and reader of a part must change
 * together, since the item numbers are what links them.
 */
#include "server/proto/arch_scan_req.h"

#include "server/proto/vorn_log.h"
#include "server/proto/vorn_msg_code.h"

namespace {

// Setters and getters are called without looking at a result of their own, so one read of this
// error after a group stands for the whole group. That relies on the archive keeping an earlier
// failure through the later calls.
s32 lastErr(ARCHIVE_OBJ_S *a) { return a->ops->getLastError(a); }

// Opens a record and fills it with writer; failure lines name the builder.
template <typename Writer>
s32 buildRecord(ARCHIVE_OBJ_S *a, u64 opcode, const char *startText, const char *writeText, Writer writer)
{
    // The record has to be started before writer runs, because the item calls name no record and
    // go to the current one. Both texts are log formats that take one int, so each needs exactly
    // one %d.
    s32 ret = OArchiveStartObjOper(a, opcode);
    if (ret != 0) {
        VORN_LOG_ERR(startText, ret);
        return -1;
    }
    // The lambdas passed in capture the caller's arguments by reference; that holds because writer
    // runs here, before the caller returns, and is not kept. If it fails, the record already
    // started is not taken back here.
    ret = writer();
    if (ret != 0) {
        VORN_LOG_ERR(writeText, ret);
        return -1;
    }
    return 0;
}

}  // namespace

s32 OArchiveScanColumn(ARCHIVE_OBJ_S *a, const char *table, const char *column)
{
    // Items 22 and 23 also hold a table and its column in where, order and join records; the
    // opcode tells the records apart, not the item number.
    a->ops->setString(a, 22, table);
    a->ops->setString(a, 23, column);
    return lastErr(a);
}

s32 OArchiveScanWhere(ARCHIVE_OBJ_S *a, const char *table, const char *column, u32 comparison, const VornValue *value)
{
    // Repeats the test in addScanWhereToArch for callers that come here directly with a record
    // already started. No item has been stored yet when it refuses.
    if (value->type > VORN_CELL_TYPE_MAX) {
        VORN_LOG_ERR("parse where condition from archive fail, the value type is undefine.");
        return -1;
    }
    a->ops->setString(a, 22, table);
    a->ops->setString(a, 23, column);
    a->ops->setUint32(a, 24, comparison);
    // The type travels in an item of its own, since IArchiveScanWhere checks it before it reads
    // the value from item 26.
    a->ops->setUint32(a, 25, value->type);
    return setCellValToItem(a, 26, value);
}

s32 OArchiveScanSimpleWhere(ARCHIVE_OBJ_S *a, const char *text)
{
    a->ops->setString(a, 6, text);
    return lastErr(a);
}

s32 OArchiveScanOrder(ARCHIVE_OBJ_S *a, const char *table, const char *column, u32 direction)
{
    a->ops->setString(a, 22, table);
    a->ops->setString(a, 23, column);
    // The direction is stored as given. Its range is not tested on the way in or out, so whoever
    // interprets the number has to handle unknown ones.
    a->ops->setUint32(a, 31, direction);
    return lastErr(a);
}

s32 OArchiveScanLimit(ARCHIVE_OBJ_S *a, u64 offset, u64 count)
{
    a->ops->setUint64(a, 29, offset);
    a->ops->setUint64(a, 30, count);
    return lastErr(a);
}

s32 OArchiveScanJoin(ARCHIVE_OBJ_S *a, const ScanJoinDes *join)
{
    // The pointers in join are not tested here; addScanJoinToArch does that first. The second pair
    // needs numbers of its own, 27 and 28, because both pairs sit in the same record.
    a->ops->setString(a, 22, join->firstTable);
    a->ops->setString(a, 23, join->firstColumn);
    a->ops->setString(a, 27, join->secondTable);
    a->ops->setString(a, 28, join->secondColumn);
    return lastErr(a);
}

s32 OArchiveScanAllColumn(ARCHIVE_OBJ_S *a, const char *table)
{
    a->ops->setString(a, 32, table);
    return lastErr(a);
}

s32 OArchiveScanDistinct(ARCHIVE_OBJ_S *a)
{
    a->ops->setUint32(a, 5, 1);
    return lastErr(a);
}

s32 OArchiveAggregation(ARCHIVE_OBJ_S *a, const char *table, const char *column, const char *resultName, u32 function)
{
    a->ops->setString(a, 40, table);
    // A null column is stored as the text "*", so item 41 holds a string in either case.
    a->ops->setString(a, 41, column != nullptr ? column : "*");
    a->ops->setString(a, 42, resultName);
    a->ops->setUint32(a, 43, function);
    return lastErr(a);
}

s32 OArchiveScanIsolationLevel(ARCHIVE_OBJ_S *a, u16 level)
{
    a->ops->setUint16(a, 44, level);
    return lastErr(a);
}

s32 addScanColumnToArch(ARCHIVE_OBJ_S *a, const char *table, const char *column)
{
    // The null test comes before buildRecord, so a bad argument returns -1 without leaving a
    // half-filled record in the archive.
    if (a == nullptr || table == nullptr || column == nullptr) {
        VORN_LOG_ERR("add scan cloumn to archive failed, param is NULL");
        return -1;
    }
    return buildRecord(a, VORN_OP_SCAN_COLUMN, "start archive failed (error code:%d) when add scan cloumn to archive.",
                       "serialize archive failed (error code:%d) when add scan cloumn to archive.",
                       [&] { return OArchiveScanColumn(a, table, column); });
}

s32 addScanAllColumnToArch(ARCHIVE_OBJ_S *a, const char *table)
{
    if (a == nullptr || table == nullptr) {
        VORN_LOG_ERR("add scan all column to archive failed, param is NULL");
        return -1;
    }
    return buildRecord(a, VORN_OP_SCAN_ALL_COLUMN,
                       "start scan all column failed (error code:%d) when add scan order to archive.",
                       "serialize archive failed (error code:%d) when add scan all column to archive.",
                       [&] { return OArchiveScanAllColumn(a, table); });
}

s32 addScanWhereToArch(ARCHIVE_OBJ_S *a, const char *table, const char *column, u32 comparison,
                       const VornValue *value, u64 opcode)
{
    if (a == nullptr || table == nullptr || column == nullptr || value == nullptr) {
        VORN_LOG_ERR("add scan where to archive failed, param is NULL");
        return -1;
    }
    // Tested before the record is started: OArchiveScanWhere would refuse the same type, but by
    // then the opcode would already be in the archive.
    if (value->type > VORN_CELL_TYPE_MAX) {
        VORN_LOG_ERR("parse where condition from archive fail, the value type is undefine.");
        return -1;
    }
    // The opcode comes from the caller here, unlike in the other add functions, so one item layout
    // can serve more than one kind of condition record.
    return buildRecord(a, opcode, "start archive failed (error code:%d) when add scan where to archive.",
                       "serialize archive failed (error code:%d) when add scan cloumn to archive.",
                       [&] { return OArchiveScanWhere(a, table, column, comparison, value); });
}

s32 addScanSimpleWhereToArch(ARCHIVE_OBJ_S *a, const char *text)
{
    if (a == nullptr || text == nullptr) {
        VORN_LOG_ERR("add scan all where to archive failed, param is NULL");
        return -1;
    }
    return buildRecord(a, VORN_OP_SCAN_SIMPLE_WHERE,
                       "start archive failed (error code:%d) when add scan all where to archive.",
                       "serialize archive failed (error code:%d) when add scan all where to archive.",
                       [&] { return OArchiveScanSimpleWhere(a, text); });
}

s32 addScanOrderToArch(ARCHIVE_OBJ_S *a, const char *table, const char *column, u32 direction)
{
    if (a == nullptr || table == nullptr || column == nullptr) {
        VORN_LOG_ERR("add scan order to archive failed, param is NULL");
        return -1;
    }
    return buildRecord(a, VORN_OP_SCAN_ORDER, "start archive failed (error code:%d) when add scan order to archive.",
                       "serialize archive failed (error code:%d) when add scan order to archive.",
                       [&] { return OArchiveScanOrder(a, table, column, direction); });
}

s32 addScanLimitToArch(ARCHIVE_OBJ_S *a, u64 offset, u64 count)
{
    if (a == nullptr) {
        VORN_LOG_ERR("add scan limit to archive failed, param is NULL");
        return -1;
    }
    return buildRecord(a, VORN_OP_SCAN_LIMIT, "start archive failed (error code:%d) when add scan limit to archive.",
                       "serialize archive failed (error code:%d) when add scan limit to archive.",
                       [&] { return OArchiveScanLimit(a, offset, count); });
}

s32 addScanJoinToArch(ARCHIVE_OBJ_S *a, const ScanJoinDes *join)
{
    // The order of the terms matters: a null join ends the test before firstTable is read through
    // it.
    if (a == nullptr || join == nullptr || join->firstTable == nullptr || join->firstColumn == nullptr ||
        join->secondTable == nullptr || join->secondColumn == nullptr) {
        VORN_LOG_ERR("add scan join to archive failed, param is NULL");
        return -1;
    }
    return buildRecord(a, VORN_OP_SCAN_JOIN, "start archive failed (error code:%d) when add scan join to archive.",
                       "serialize archive failed (error code:%d) when add scan cloumn to archive.",
                       [&] { return OArchiveScanJoin(a, join); });
}

s32 addScanDistinctToArch(ARCHIVE_OBJ_S *a)
{
    if (a == nullptr) {
        VORN_LOG_ERR("add scan distinct to archive failed, param is NULL");
        return -1;
    }
    return buildRecord(a, VORN_OP_SCAN_DISTINCT,
                       "start scan distinct failed (error code:%d) when add scan order to archive.",
                       "serialize archive failed (error code:%d) when add scan distinct to archive.",
                       [&] { return OArchiveScanDistinct(a); });
}

s32 addScanAggregationToArch(ARCHIVE_OBJ_S *a, const char *table, const char *column, const char *resultName,
                             u32 function)
{
    // column is not part of this test because null is a valid value for it; OArchiveAggregation
    // writes "*" instead.
    if (a == nullptr || table == nullptr || resultName == nullptr) {
        VORN_LOG_ERR("add aggregation scan to archive failed, param is NULL");
        return -1;
    }
    return buildRecord(a, VORN_OP_SCAN_AGGREGATION,
                       "start archive failed (error code:%d) when add aggregation scan to archive.",
                       "serialize archive failed (error code:%d) when add aggregation scan to archive.",
                       [&] { return OArchiveAggregation(a, table, column, resultName, function); });
}

s32 addScanIsolationLevelToArch(ARCHIVE_OBJ_S *a, u16 level)
{
    if (a == nullptr) {
        VORN_LOG_ERR("add scan isolation level to archive failed, archiveObj is NULL");
        return -1;
    }
    return buildRecord(a, VORN_OP_SCAN_ISOLATION_LEVEL,
                       "start archive failed (error code:%d) when add scan all where to archive.",
                       "serialize archive failed (error code:%d) when add scan isolation level to archive.",
                       [&] { return OArchiveScanIsolationLevel(a, level); });
}

s32 addScanExecToArch(ARCHIVE_OBJ_S *a)
{
    if (a == nullptr) {
        VORN_LOG_ERR("add scan exec cmd to archive failed, param is NULL");
        return -1;
    }
    // This record is an opcode without items, so it is started directly; buildRecord would need a
    // writer with nothing to write.
    s32 ret = OArchiveStartObjOper(a, VORN_OP_SCAN_EXEC);
    if (ret != 0) {
        VORN_LOG_ERR("start archive failed (error code:%d) when add scan exec cmd to archive.", ret);
        return -1;
    }
    return 0;
}

s32 addScanTableSchemaToArch(ARCHIVE_OBJ_S *a, const char *schema)
{
    // No record is started: item 16 lands in the current one, so the call has to follow the start
    // of the record it belongs to and come before the next start. The archive's own error code is
    // returned.
    a->ops->setString(a, 16, schema);
    s32 ret = lastErr(a);
    if (ret != 0) {
        VORN_LOG_ERR("Serialize set operation failed.");
    }
    return ret;
}

s32 IArchiveScanColumn(ARCHIVE_OBJ_S *a, char **table, char **column)
{
    // The caller must already have opened the record with IArchiveStartObjOper and matched its
    // opcode; neither is done here.
    a->ops->getString(a, 22, table);
    a->ops->getString(a, 23, column);
    return lastErr(a);
}

s32 IArchiveScanAllColumn(ARCHIVE_OBJ_S *a, char **table)
{
    a->ops->getString(a, 32, table);
    return lastErr(a);
}

s32 IArchiveScanWhere(ARCHIVE_OBJ_S *a, char **table, char **column, u32 *comparison, VornValue *value)
{
    a->ops->getString(a, 22, table);
    a->ops->getString(a, 23, column);
    a->ops->getUint32(a, 24, comparison);
    a->ops->getUint32(a, 25, &value->type);
    // The error is looked at in the middle of the reads, because a failed read of item 25 gives no
    // type worth testing.
    s32 ret = lastErr(a);
    if (ret != 0) {
        return ret;
    }
    // VORN_CELL_TYPE_MAX itself is accepted; one above it returns -1 before value is handed to
    // getCellValFromItem.
    if (value->type > VORN_CELL_TYPE_MAX) {
        VORN_LOG_ERR("parse scan where from archive fail.");
        return -1;
    }
    getCellValFromItem(a, 26, value);
    return lastErr(a);
}

s32 IArchiveScanSimpleWhere(ARCHIVE_OBJ_S *a, char **text)
{
    a->ops->getString(a, 6, text);
    return lastErr(a);
}

s32 IArchiveScanOrder(ARCHIVE_OBJ_S *a, char **table, char **column, u32 *direction)
{
    a->ops->getString(a, 22, table);
    a->ops->getString(a, 23, column);
    a->ops->getUint32(a, 31, direction);
    return lastErr(a);
}

s32 IArchiveScanLimit(ARCHIVE_OBJ_S *a, u64 *offset, u64 *count)
{
    a->ops->getUint64(a, 29, offset);
    a->ops->getUint64(a, 30, count);
    return lastErr(a);
}

s32 IArchiveScanJoin(ARCHIVE_OBJ_S *a, char **firstTable, char **firstColumn, char **secondTable, char **secondColumn)
{
    // The pairs must match OArchiveScanJoin: 22 and 23 for the first side, 27 and 28 for the
    // second. Swapping them would exchange the sides of the join.
    a->ops->getString(a, 22, firstTable);
    a->ops->getString(a, 23, firstColumn);
    a->ops->getString(a, 27, secondTable);
    a->ops->getString(a, 28, secondColumn);
    return lastErr(a);
}

s32 IArchiveScanDistinct(ARCHIVE_OBJ_S *a, u32 *flag)
{
    a->ops->getUint32(a, 5, flag);
    return lastErr(a);
}

s32 IArchiveAggregation(ARCHIVE_OBJ_S *a, char **table, char **column, char **resultName, u32 *function)
{
    a->ops->getString(a, 40, table);
    // A column written as null comes back as "*", so it cannot be told from a column given as "*".
    a->ops->getString(a, 41, column);
    a->ops->getString(a, 42, resultName);
    a->ops->getUint32(a, 43, function);
    return lastErr(a);
}

s32 IArchiveScanIsolationLevel(ARCHIVE_OBJ_S *a, u16 *level)
{
    a->ops->getUint16(a, 44, level);
    return lastErr(a);
}

s32 getScanTableSchemaFromArch(ARCHIVE_OBJ_S *a, char **schema)
{
    a->ops->getString(a, 16, schema);
    s32 ret = lastErr(a);
    if (ret != 0) {
        // A failed read is logged at debug level and turned into -1, whereas
        // addScanTableSchemaToArch passes the archive's code through.
        VORN_LOG_DBG("Serialize set operation failed ret %d.", ret);
        return -1;
    }
    return 0;
}

// Searches the archive from its first record and needs none opened beforehand. It moves the read
// position, so a caller that is walking the records has to go back to the first one itself.
s32 getScanIsolationLevelFromArch(ARCHIVE_OBJ_S *a, u16 *level)
{
    if (a == nullptr || level == nullptr) {
        VORN_LOG_ERR("get scan isolation level from archive failed, archiveObj is NULL.");
        return -1;
    }
    u32 count = 0;
    // The level is set to 0 after this step, so a failure here, like a null argument, leaves
    // *level as it was.
    if (getArchiveObjOperNum(a, &count) != 0) {
        VORN_LOG_ERR("get scan isolation level from archive failed, get opnum failed.");
        return -1;
    }
    *level = 0;
    (void)mvArchiveObjFristOperPos(a);
    // With the records column, isolation level, exec, count is 3: i = 0 does not match, i = 1
    // matches and returns, and the third is not looked at. If several level records exist, the
    // first one counts.
    for (u32 i = 0; i < count; i++) {
        u64 opcode = 0;
        if (IArchiveStartObjOper(a, &opcode) != 0) {
            VORN_LOG_ERR("Get tran op failed.");
            return -1;
        }
        if (opcode == VORN_OP_SCAN_ISOLATION_LEVEL) {
            if (IArchiveScanIsolationLevel(a, level) != 0) {
                VORN_LOG_ERR("Get isolation level failed.");
                return -1;
            }
            return 0;
        }
    }
    // A missing record is not an error: the caller gets 0 with *level still 0, the same as for a
    // stored level of 0.
    return 0;
}
