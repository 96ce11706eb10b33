/*
 * Rewrites an archive record by record: a converter is looked up by opcode and appends its result
 * to a second archive. Requests enter through convertWith, which notes the sender, and run through
 * archiveObjConversion; the reversion of outgoing data uses the same loop with another table. The
 * converters share one ArchiveConvContext. In a scan or write request the database id record fills
 * it from the registry, so that record must come before those that name tables, while a
 * subscription record fills it by itself. The first converter that fails ends the run.
 */
#include "server/virtual/vir_conv.h"

#include <string.h>

#include <iterator>
#include <vector>

#include "outside/nodefabric/rpm.h"
#include "server/core/seri_id_gen.h"
#include "server/proto/arch_pubsub.h"
#include "server/proto/arch_scan_req.h"
#include "server/proto/arch_set_op.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_msg_code.h"
#include "server/storage/instance/db_inst_query.h"
#include "server/virtual/vir_check.h"
#include "server/virtual/vir_conv_name.h"

namespace {

using Name = char[VORN_VIR_CONV_NAME_LEN];

// Fills the context from the registry record of the id: 0, or -1 when no
// virtual database has it.
s32 fillFromRecord(const VirDbInfo *r, ArchiveConvContext *ctx)
{
    // Both callers hold the list's read lock around this call. Copying the values lets the context
    // be used after the lock is released.
    ctx->virDbId = r->virDbId;
    ctx->realDbId = r->realDbId;
    ctx->sn = r->sn;
    memcpy(ctx->dbType, r->dbType, sizeof(ctx->dbType));
    return 0;
}

// Looks the id up and copies the record in one hold of the read lock, so the pointer is not used
// once the lock is gone. An unknown id leaves the context as it was.
s32 fillById(s32 id, ArchiveConvContext *ctx)
{
    readLockVirDbInfoList();
    const VirDbInfo *r = getVirDbInfoByDbId(id);
    s32 ret = r != nullptr ? fillFromRecord(r, ctx) : -1;
    unLockVirDbInfoList();
    if (ret != 0) {
        VORN_LOG_ERR("VORN_VIR: can't find virdb,id:%d.", id);
    }
    return ret;
}

// Only the tables of the virtual database's own type are mapped: any other
// name (another type's table, a server table, a name already mapped) could
// reach past the virtual database inside its real database.
s32 mapName(const char *table, ArchiveConvContext *ctx, Name out)
{
    // A null name fails this check too, so tableConversion is reached only with a name that was
    // found among the type's tables.
    if (!isTableOfVirDbType(table, ctx->dbType)) {
        VORN_LOG_WARN("VORN_VIR: table %s is not one of virdb %d's tables.", table != nullptr ? table : "",
                      ctx->virDbId);
        return -1;
    }
    return tableConversion(table, out, ctx->virDbId, ctx->sn);
}

// Scan records that name one table: the mapped table written with the
// record's other items, then item 15 with the table's own name.
s32 writeSchema(ARCHIVE_OBJ_S *dst, const char *table)
{
    return addSetTableSchemaToArch(dst, table) == 0 ? 0 : -1;
}

// Replaces the virtual id of a scan by the id of its real database. An unknown id ends the scan
// before an id is written to dst.
s32 processScanDbId(u64, ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S *dst, ArchiveConvContext *ctx)
{
    s32 id = 0;
    if (IArchiveDBIdDes(src, &id) != 0) {
        VORN_LOG_ERR("VORN_VIR:VORN server parse db id fail, get db id from archive fail.");
        return -1;
    }
    if (fillById(id, ctx) != 0) {
        return -1;
    }
    if (addScanDbIdToArchive(dst, ctx->realDbId) != 0) {
        VORN_LOG_ERR("VORN_VIR: add db id to archive failed when create vorn scan");
        return -1;
    }
    return 0;
}

// The table is mapped and the column passes unchanged. The order in the || chain matters: mapName
// fills the buffer that the writer reads, and a refused name leaves nothing of this record in dst.
s32 processScanColumn(u64, ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S *dst, ArchiveConvContext *ctx)
{
    char *table = nullptr, *column = nullptr;
    Name mapped {};
    if (IArchiveScanColumn(src, &table, &column) != 0) {
        VORN_LOG_ERR("VORN_VIR: VORN server parse scan column fail, get column info from archive fail.");
        return -1;
    }
    if (mapName(table, ctx, mapped) != 0 || addScanColumnToArch(dst, mapped, column) != 0) {
        VORN_LOG_ERR("VORN_VIR: add scan column operation to archive failed.");
        return -1;
    }
    return writeSchema(dst, table);
}

s32 processScanAllColumn(u64, ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S *dst, ArchiveConvContext *ctx)
{
    char *table = nullptr;
    Name mapped {};
    if (IArchiveScanAllColumn(src, &table) != 0) {
        VORN_LOG_ERR("VORN_VIR:VORN server parse scan all column fail, get column info from archive fail.");
        return -1;
    }
    if (mapName(table, ctx, mapped) != 0 || addScanAllColumnToArch(dst, mapped) != 0) {
        VORN_LOG_ERR("VORN_VIR: add scan column operation to archive failed.");
        return -1;
    }
    return writeSchema(dst, table);
}

// Serves both VORN_OP_SCAN_WHERE and VORN_OP_SCAN_WHERE_NOCASE. The opcode is handed on to the
// writer, so the two forms stay distinct in dst; comparison and value pass unchanged.
s32 processScanWhere(u64 opcode, ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S *dst, ArchiveConvContext *ctx)
{
    char *table = nullptr, *column = nullptr;
    u32 comparison = 0;
    VornValue value {};
    Name mapped {};
    if (IArchiveScanWhere(src, &table, &column, &comparison, &value) != 0) {
        VORN_LOG_ERR(opcode == VORN_OP_SCAN_WHERE
                         ? "VORN_VIR:VORN server parse where fail, get where info from archive fail."
                         : "VORN server parse where fail, get where info from archive fail.");
        return -1;
    }
    if (mapName(table, ctx, mapped) != 0 || addScanWhereToArch(dst, mapped, column, comparison, &value, opcode) != 0) {
        VORN_LOG_ERR("VORN_VIR:add scan where operatio to archive failed.");
        return -1;
    }
    return writeSchema(dst, table);
}

// The condition is free text that may name several tables, so expressionConversion rewrites it as
// a whole instead of mapName, and no item 15 is written.
s32 processScanSimpleWhere(u64, ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S *dst, ArchiveConvContext *ctx)
{
    char *text = nullptr;
    if (IArchiveScanSimpleWhere(src, &text) != 0 || text == nullptr) {
        VORN_LOG_ERR("VORN server parse scan all where fail, get where string info from archive fail.");
        return -1;
    }
    // The buffer has the size expressionConversion checks against, terminator included. A
    // converted text of VORN_VIR_EXPR_LEN - 1 characters still fits; one more is turned down and
    // is reported as VORN_ERR_REQ_REFUSED as well.
    std::vector<char> out(VORN_VIR_EXPR_LEN, '\0');
    // A condition that could read past the database's own tables is refused.
    if (expressionConversion(out.data(), text, ctx->virDbId, ctx->sn, ctx->dbType) != 0) {
        return VORN_ERR_REQ_REFUSED;
    }
    if (addScanSimpleWhereToArch(dst, out.data()) != 0) {
        VORN_LOG_ERR("VORN_VIR:add scan where operatio to archive failed.");
        return -1;
    }
    return 0;
}

s32 processScanOrder(u64, ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S *dst, ArchiveConvContext *ctx)
{
    char *table = nullptr, *column = nullptr;
    u32 direction = 0;
    Name mapped {};
    if (IArchiveScanOrder(src, &table, &column, &direction) != 0) {
        VORN_LOG_ERR("VORN_VIR:VORN server parse scan order fail, get column info from archive fail.");
        return -1;
    }
    if (mapName(table, ctx, mapped) != 0 || addScanOrderToArch(dst, mapped, column, direction) != 0) {
        VORN_LOG_ERR("VORN_VIR:add scan order operation to operation failed.");
        return -1;
    }
    return writeSchema(dst, table);
}

// Offset and count do not depend on the database scanned, so they are copied and the context is
// not needed.
s32 processScanLimit(u64, ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S *dst, ArchiveConvContext *)
{
    u64 offset = 0, count = 0;
    if (IArchiveScanLimit(src, &offset, &count) != 0) {
        VORN_LOG_ERR("VORN_VIR: VORN server parse scan order fail, get column info from archive fail.");
        return -1;
    }
    if (addScanLimitToArch(dst, offset, count) != 0) {
        VORN_LOG_ERR("VORN_VIR: add scan limit operation to operation failed.");
        return -1;
    }
    return 0;
}

// Both tables must belong to the virtual database's type: one foreign name fails the record before
// it is written.
s32 processScanJoin(u64, ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S *dst, ArchiveConvContext *ctx)
{
    char *t1 = nullptr, *c1 = nullptr, *t2 = nullptr, *c2 = nullptr;
    Name m1 {}, m2 {};
    if (IArchiveScanJoin(src, &t1, &c1, &t2, &c2) != 0) {
        VORN_LOG_ERR("VORN_VIR:VORN server parse scan order fail, get column info from archive fail.");
        return -1;
    }
    // join holds pointers to m1 and m2, which are still empty here. The two mapName calls fill
    // them before addScanJoinToArch reads them, which is why the writer comes last in the chain.
    ScanJoinDes join {m1, c1, m2, c2};
    if (mapName(t1, ctx, m1) != 0 || mapName(t2, ctx, m2) != 0 || addScanJoinToArch(dst, &join) != 0) {
        VORN_LOG_ERR("VORN_VIR:add scan join operation to operation failed.");
        return -1;
    }
    return writeSchema(dst, t1) == 0 && addScanTableSchemaToArch(dst, t2) == 0 ? 0 : -1;
}

// There is nothing to map, so src is not read. The record must still be written again, because dst
// holds only what the converters put there.
s32 processScanDistinct(u64, ARCHIVE_OBJ_S *, ARCHIVE_OBJ_S *dst, ArchiveConvContext *)
{
    if (addScanDistinctToArch(dst) != 0) {
        VORN_LOG_ERR("VORN_VIR: add scan distinct operation to operation failed.");
        return -1;
    }
    return 0;
}

s32 processScanAggregation(u64, ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S *dst, ArchiveConvContext *ctx)
{
    char *table = nullptr, *column = nullptr, *result = nullptr;
    u32 function = 0;
    Name mapped {};
    if (IArchiveAggregation(src, &table, &column, &result, &function) != 0) {
        VORN_LOG_ERR("VORN_VIR:VORN server parse scan aggregation fail, parse archive fail.");
        return -1;
    }
    if (mapName(table, ctx, mapped) != 0 || addScanAggregationToArch(dst, mapped, column, result, function) != 0) {
        VORN_LOG_ERR("VORN_VIR: add aggregation scan operation to archive failed.");
        return -1;
    }
    return writeSchema(dst, table);
}

s32 processScanIsolationLevel(u64, ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S *dst, ArchiveConvContext *)
{
    u16 level = 0;
    if (IArchiveScanIsolationLevel(src, &level) != 0) {
        VORN_LOG_ERR("VORN_VIR: Get isolation level failed.");
        return -1;
    }
    if (addScanIsolationLevelToArch(dst, level) != 0) {
        VORN_LOG_ERR("VORN_VIR: add scan where operatio to archive failed.");
        return -1;
    }
    return 0;
}

s32 processExecScan(u64, ARCHIVE_OBJ_S *, ARCHIVE_OBJ_S *dst, ArchiveConvContext *)
{
    if (addScanExecToArch(dst) != 0) {
        VORN_LOG_ERR("add scan order operation to operation failed.");
        return -1;
    }
    return 0;
}

// The write-side twin of processScanDbId: besides replacing the id it leaves in the context the
// type and sn that processSetTableName and processSetOper need.
s32 processSetDbId(u64, ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S *dst, ArchiveConvContext *ctx)
{
    s32 id = 0;
    if (getSetDBIdFromArch(src, &id) != 0) {
        VORN_LOG_ERR("VORN_VIR: Get DBID from archive failed.");
        return -1;
    }
    if (fillById(id, ctx) != 0) {
        return -1;
    }
    if (addSetDBIdToArch(dst, ctx->realDbId) != 0) {
        VORN_LOG_ERR("VORN_VIR:add dbid %d to arch fail.", ctx->realDbId);
        return -1;
    }
    return 0;
}

// Used in both directions. With a known client the id is checked and replaced by one in the
// server's name; without one, as in reversion, where hasClient stays false, it is copied as it is.
s32 processSetSeriNum(u64, ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S *dst, ArchiveConvContext *ctx)
{
    VornSeriId id {};
    bool present = false;
    if (getSetSeriIdFromArch(src, &id, &present) != 0) {
        VORN_LOG_ERR("Get Client seri id from archive failed.");
        return -1;
    }
    // A record that holds no serial id is left out of dst, and the request goes on.
    if (!present) {
        return 0;
    }
    // This must be a second object: virSeriIdForClient still reads id after it has begun to change
    // out.
    VornSeriId out = id;
    if (ctx->hasClient) {
        // The same rule as admission's: a serial id is taken only from the
        // issuer it names.
        if (id.nodeId != ctx->clientNodeId || id.sid != ctx->clientSid) {
            VORN_LOG_WARN("VORN_VIR: set request of node %u sid %u names the serial id of node %u sid %u.",
                          (u32)ctx->clientNodeId, (u32)ctx->clientSid, (u32)id.nodeId, (u32)id.sid);
            return VORN_ERR_REQ_REFUSED;
        }
        virSeriIdForClient(id, &out);
    }
    if (addSetSeriIdToArch(dst, &out) != 0) {
        VORN_LOG_ERR("VORN_VIR: add seri fail.");
        return -1;
    }
    return 0;
}

// The table-name list with every name rewritten by the function.
template <typename Rewrite>
s32 rewriteTableNames(ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S *dst, Rewrite rewrite)
{
    const char *names = nullptr;
    u32 n = 0;
    if (getSetTableNamesFromArch(src, &names, &n) != 0) {
        return -1;
    }
    // The names lie in one block of equal slots, so name 2 begins after two full slots of
    // VORN_SET_TABLE_NAME_LEN bytes. The output is laid out the same way.
    std::vector<char> out((size_t)n * VORN_SET_TABLE_NAME_LEN, '\0');
    for (u32 i = 0; i < n; i++) {
        // Both rewriters write VORN_VIR_CONV_NAME_LEN bytes into the slot they are given, so a
        // slot must not be smaller than that. One name that cannot be rewritten fails the whole
        // list, and dst gets none of it.
        if (rewrite(names + (size_t)i * VORN_SET_TABLE_NAME_LEN, out.data() + (size_t)i * VORN_SET_TABLE_NAME_LEN) !=
            0) {
            return -1;
        }
    }
    if (addTableNameToArch(dst, out.data(), n) != 0) {
        VORN_LOG_ERR("VORN_VIR: add table info to arch fail.");
        return -1;
    }
    return 0;
}

s32 processSetTableName(u64, ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S *dst, ArchiveConvContext *ctx)
{
    return rewriteTableNames(src, dst, [ctx](const char *in, char *out) { return mapName(in, ctx, out); });
}

// A row operation written again under its own opcode with the table item
// given, and then, when given, item 15.
s32 writeSetOp(u64 opcode, ARCHIVE_OBJ_S *dst, RowOperation op, char *table, const char *schema)
{
    // op is passed by value, so the caller's row keeps its own table item. The length has to
    // change together with the name; strlen leaves out the terminator, so a name of 9 characters
    // gives 9.
    op.tableName = table;
    op.tableNameLen = (u16)strlen(table);
    if (addSetOpToArch(dst, &op, opcode) != 0) {
        return -1;
    }
    return schema == nullptr || addSetTableSchemaToArch(dst, schema) == 0 ? 0 : -1;
}

// Covers update, insert, delete and set version. The name to map is taken from schemaTableName,
// not from tableName. The mapped name goes into tableName and the own name is written beside it,
// which is what processSetOperReversion later relies on.
s32 processSetOper(u64 opcode, ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S *dst, ArchiveConvContext *ctx)
{
    RowOperation op {};
    Name mapped {};
    if (getSetOpFromArch(src, &op) != 0) {
        return -1;
    }
    if (mapName(op.schemaTableName, ctx, mapped) != 0) {
        return -1;
    }
    return writeSetOp(opcode, dst, op, mapped, op.schemaTableName);
}

// Converts one subscription, or its removal, without an earlier database id record: it finds the
// virtual database itself, by publication name or by id. A record for which no virtual database is
// found, and whose id is not a virtual one, passes with its table and database unchanged.
s32 processRegOrDelSubOper(u64 opcode, ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S *dst, ArchiveConvContext *ctx)
{
    SubInfo info {};
    s32 ret = IArchiveSubinfo(src, &info);
    if (ret != 0) {
        VORN_LOG_ERR("VORN_VIR: IArchive sub info fail, ret:%d.", ret);
        return ret;
    }
    char *pubName = nullptr;
    // The publication name is optional. A failed read leaves its error in src, which would be
    // taken for an error of later reads, so it is cleared before the default name is used.
    if (IArchivePubNameInfo(src, &pubName) != 0 || pubName == nullptr) {
        src->ops->clearLastError(src);
        pubName = const_cast<char *>(VORN_DB_DEFAULT_NAME);
    }
    info.pubName = pubName;
    u64 epoch = 0;
    // A missing epoch becomes 0 and is still written below, so dst carries the item even if src
    // did not.
    if (IArchiveSessionEpoch(src, &epoch) != 0) {
        src->ops->clearLastError(src);
        epoch = 0;
    }
    Name mapped {};
    char realName[VORN_VIR_NAME_LEN] = {};
    // One hold of the read lock covers the choice between name and id, the lookup and the copying.
    // The real name is copied to a local because info.pubName needs it after the lock is released.
    readLockVirDbInfoList();
    bool byName = isVirSubByName(info.dbId, pubName);
    const VirDbInfo *r = byName ? getVirDbInfoByName(pubName) : getVirDbInfoByDbId(info.dbId);
    if (r != nullptr) {
        fillFromRecord(r, ctx);
        memcpy(realName, r->realDbName, sizeof(realName));
    }
    unLockVirDbInfoList();
    // From here on r is compared with null but not dereferenced, as the lock is gone. A virtual id
    // without a registry record is taken as a deleted database: returning 0 leaves the record out,
    // so the other subscriptions of the archive are still converted.
    if (r == nullptr && !byName && isOperVirDbById(info.dbId)) {
        VORN_LOG_INFO("VORN_VIR: not find virdb info,maybe dbId:%d, dbName :%s had been deleted.", info.dbId,
                      pubName);
        return 0;
    }
    if (r == nullptr) {
        VORN_LOG_INFO("VORN_VIR: not find virdb info,maybe this is a realdb dbId:%d, dbName :%s.", info.dbId, pubName);
    } else {
        if (mapName(info.tableName, ctx, mapped) != 0) {
            VORN_LOG_ERR("VORN_VIR:set sub archive fail.");
            return -1;
        }
        // info now points to local buffers, which must live until OArchiveSubinfo has run. The
        // database is replaced in the field it was found by: found by name, pubName changes and
        // dbId stays; found by id, dbId changes and pubName stays.
        info.tableName = mapped;
        if (byName) {
            info.pubName = realName;
        } else {
            info.dbId = ctx->realDbId;
        }
    }
    // The subscriber is the client the request came from, whatever the
    // record's address items say.
    if (ctx->hasClient) {
        info.nodeId = ctx->clientNodeId;
        info.sessionId = ctx->clientSid;
    }
    // The record keeps its own opcode, so a removal stays a removal. The assignments inside the
    // condition save the code of the call that failed for the log.
    if ((ret = OArchiveStartObjOper(dst, opcode)) != 0 || (ret = OArchiveSubinfo(dst, &info)) != 0) {
        VORN_LOG_ERR("VORN_VIR: OArchive sub info fail, ret:%d.", ret);
        return -1;
    }
    if ((ret = OArchiveSessionEpoch(dst, epoch)) != 0) {
        VORN_LOG_ERR("VORN_VIR:client OArchive session epoch archive fail, ret:%d.", ret);
        return -1;
    }
    return 0;
}

// Reversion: everything comes from the mapped table name.
s32 processSetDbIdReversion(u64, ARCHIVE_OBJ_S *, ARCHIVE_OBJ_S *dst, ArchiveConvContext *ctx)
{
    // The id in the source record is not read: requestArchiveObjReversion took virDbId from the
    // mapped table name before the loop began.
    if (addSetDBIdToArch(dst, ctx->virDbId) != 0) {
        VORN_LOG_ERR("VORN_VIR:add dbid %d to arch fail.", ctx->virDbId);
        return -1;
    }
    return 0;
}

s32 processSetTableNameReversion(u64, ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S *dst, ArchiveConvContext *)
{
    // The arguments are swapped because tableReversion takes its output first, unlike mapName.
    return rewriteTableNames(src, dst, [](const char *in, char *out) { return tableReversion(out, in); });
}

s32 processSetOperReversion(u64 opcode, ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S *dst, ArchiveConvContext *)
{
    RowOperation op {};
    if (getSetOpFromArch(src, &op) != 0) {
        return -1;
    }
    // The mapped name need not be taken apart: schemaTableName already carries the table's own
    // name and becomes the table item. The null schema keeps item 15 out of the reverted record.
    return writeSetOp(opcode, dst, op, op.schemaTableName, nullptr);
}

// The virtual id and the table's own name of a mapped name.
s32 revertName(const char *table, s32 *virDbId, Name out)
{
    if (getVirDbIdFromTableName(table, virDbId) != 0 || tableReversion(out, table) != 0) {
        VORN_LOG_ERR("VORN_VIR:request archive reversion fail.");
        return -1;
    }
    return 0;
}

// The real database id is read with the other items and then dropped; the subscriber gets the
// virtual id found in the table name. acked and version pass unchanged.
s32 processPubDataReversion(u64 opcode, ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S *dst, ArchiveConvContext *)
{
    s32 dbId = 0, virId = 0;
    char *table = nullptr;
    u64 acked = 0, version = 0;
    Name name {};
    // The chain stops at the first failure: the read sets table before revertName uses it, and the
    // new record is started only once the name has been reverted.
    if (IArchivePubInfo(src, &dbId, &table, &acked, &version) != 0 || revertName(table, &virId, name) != 0 ||
        OArchiveStartObjOper(dst, opcode) != 0 ||
        OArchivePubInfo(dst, virId, VORN_DB_DEFAULT_NAME, name, acked, version) != 0) {
        VORN_LOG_ERR("VORN_VIR:request archive reversion fail.");
        return -1;
    }
    return 0;
}

s32 processSyncDbVersioReversion(u64 opcode, ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S *dst, ArchiveConvContext *)
{
    s32 dbId = 0, virId = 0;
    u64 version = 0;
    char *table = nullptr;
    Name name {};
    s32 ret = IArchiveSyncDbInfo(src, &dbId, &version);
    // The table name is a separate read, tried only if the first one succeeded, so ret keeps the
    // code of the read that failed.
    if (ret == 0) {
        ret = IArchiveSyncTblName(src, &table);
    }
    if (ret != 0) {
        VORN_LOG_ERR("VORN_VIR:sync db vers msg handle failed(ret=%d).", ret);
        return -1;
    }
    if (revertName(table, &virId, name) != 0) {
        return -1;
    }
    if ((ret = OArchiveStartObjOper(dst, opcode)) != 0) {
        VORN_LOG_ERR("VORN_VIR:start archive failed (error code:%d) when add sync DB version to archive.", ret);
        return -1;
    }
    if (OArchiveSyncDbInfo(dst, virId, name, version) != 0) {
        VORN_LOG_ERR("VORN_VIR:OArchive sync db info fail.");
        return -1;
    }
    return 0;
}

// Succeeds without writing, so the record is left out of the reverted archive. Its row in the
// table is still needed, since an opcode without a row fails the whole archive.
s32 processCreateOrDelTableReversion(u64, ARCHIVE_OBJ_S *, ARCHIVE_OBJ_S *, ArchiveConvContext *) { return 0; }

// A virtual database holds the tables of its type, made and dropped with
// it: a client's create or delete of one of its tables is refused as a
// table that may not be modified.
s32 refuseVirTableOper(u64 opcode, ARCHIVE_OBJ_S *, ARCHIVE_OBJ_S *, ArchiveConvContext *ctx)
{
    VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN_VIR: table operation(%llu) on virDb(%d) refused.",
                   (unsigned long long)opcode, ctx->virDbId);
    // A nonzero result ends archiveObjConversion, so one such record fails the whole request,
    // whatever was converted before it.
    return VORN_ERR_NOT_DISK_DB;
}

// Opcode 0 matches whatever opcode a record has, but only while the table has a single row; with a
// second row archiveObjConversion would no longer treat it so.
const ArchiverObjConvItem kResubscribeRow = {0, processRegOrDelSubOper, "reset reg sub oper"};

s32 convertWith(const ArchiverObjConvItem *table, u32 rows, ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S *dst, void *clientMsg)
{
    // The context starts zeroed for each request, so nothing carries over from an earlier one. If
    // the sender cannot be read, hasClient stays false, and the converters leave serial ids and
    // subscriber addresses as the records give them.
    ArchiveConvContext ctx {};
    RPM_INFO_S sender {};
    if (clientMsg != nullptr && getRpmInfo(clientMsg, &sender) == 0) {
        ctx.hasClient = true;
        ctx.clientNodeId = sender.sNid;
        ctx.clientSid = sender.sSid;
    }
    s32 ret = archiveObjConversion(src, dst, table, rows, &ctx);
    if (ret != 0) {
        VORN_LOG_ERR("VORN_VIR: archiveObj conversin fail.");
    }
    return ret;
}

}  // namespace

// Rows are found by opcode, so their order does not matter while no opcode appears twice. The 24
// also stands in the header's declaration and must change with it. A request record whose opcode
// is not listed fails the request.
const ArchiverObjConvItem g_archiverObjConversionTbl[24] = {
    {VORN_OP_SCAN_DB_ID, processScanDbId, "reset db id"},
    {VORN_OP_SCAN_COLUMN, processScanColumn, "reset scan col"},
    {VORN_OP_SCAN_ALL_COLUMN, processScanAllColumn, "reset all col"},
    {VORN_OP_SCAN_WHERE, processScanWhere, "reset scan where"},
    {VORN_OP_SCAN_SIMPLE_WHERE, processScanSimpleWhere, "reset scan simple where"},
    {VORN_OP_SCAN_ORDER, processScanOrder, "reset scan order"},
    {VORN_OP_SCAN_LIMIT, processScanLimit, "reset scan limit"},
    {VORN_OP_SCAN_JOIN, processScanJoin, "reset scan join"},
    {VORN_OP_SCAN_DISTINCT, processScanDistinct, "reset scan distinct"},
    {VORN_OP_SCAN_AGGREGATION, processScanAggregation, "reset Aggregation"},
    {VORN_OP_SCAN_WHERE_NOCASE, processScanWhere, "reset scan where no case"},
    {VORN_OP_SCAN_ISOLATION_LEVEL, processScanIsolationLevel, "reset scan level"},
    {VORN_OP_SCAN_EXEC, processExecScan, "reset exec scan"},
    {VORN_OP_SET_DB_ID, processSetDbId, "reset db id"},
    {VORN_OP_SET_SERI_ID, processSetSeriNum, "reset seri num"},
    {VORN_OP_SET_TABLE_NAME, processSetTableName, "reset table name"},
    {VORN_OP_UPDATE, processSetOper, "reset update oper"},
    {VORN_OP_INSERT, processSetOper, "reset insert oper"},
    {VORN_OP_DELETE, processSetOper, "reset delete oper"},
    {VORN_OP_SET_VERSION, processSetOper, "reset SetVersion oper"},
    {VORN_OP_REG_SUB, processRegOrDelSubOper, "reset reg sub oper"},
    {VORN_OP_DEL_SUB, processRegOrDelSubOper, "reset reg sub oper"},
    {VORN_OP_CREATE_TABLE, refuseVirTableOper, "refuse create table"},
    {VORN_OP_DELETE_TABLE, refuseVirTableOper, "refuse delete table"},
};

// Scan opcodes have no row here, so a scan record in an outgoing archive is an error. The serial
// id row shares its converter with requests.
const ArchiverObjConvItem g_archiverObjReversionTbl[11] = {
    {VORN_OP_SET_DB_ID, processSetDbIdReversion, "reset db id"},
    {VORN_OP_SET_SERI_ID, processSetSeriNum, "reset seri num"},
    {VORN_OP_SET_TABLE_NAME, processSetTableNameReversion, "reset table name"},
    {VORN_OP_UPDATE, processSetOperReversion, "reset update oper"},
    {VORN_OP_INSERT, processSetOperReversion, "reset insert oper"},
    {VORN_OP_DELETE, processSetOperReversion, "reset delete oper"},
    {VORN_OP_SET_VERSION, processSetOperReversion, "reset SetVersion oper"},
    {VORN_OP_PUB_INFO, processPubDataReversion, "reset pub info"},
    {VORN_OP_SYNC_DB_VERSION, processSyncDbVersioReversion, "reset db version"},
    {VORN_OP_CREATE_TABLE, processCreateOrDelTableReversion, "reset table"},
    {VORN_OP_DELETE_TABLE, processCreateOrDelTableReversion, "reset table"},
};

// Returns a converter's code unchanged, so the caller can tell VORN_ERR_REQ_REFUSED from -1. After
// a failure dst still holds the records converted so far and has to be discarded. An archive
// without records gives 0 and leaves dst untouched.
s32 archiveObjConversion(ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S *dst, const ArchiverObjConvItem *table, u32 rows,
                         ArchiveConvContext *ctx)
{
    u32 count = 0;
    if (getArchiveObjOperNum(src, &count) != 0) {
        VORN_LOG_ERR("VORN_VIR: get  opCode num fail.");
        return -1;
    }
    (void)mvArchiveObjFristOperPos(src);
    for (u32 i = 0; i < count; i++) {
        u64 opcode = 0;
        s32 ret = IArchiveStartObjOper(src, &opcode);
        if (ret != 0) {
            VORN_LOG_ERR("VORN_VIR: get reqOpCode fail.");
            return ret;
        }
        // Each converter reads its own record's items: an error its source
        // kept from an earlier read is not this record's.
        src->ops->clearLastError(src);
        // A table of one row without opcode converts every record by it.
        const ArchiverObjConvItem *row = nullptr;
        // The first match wins, and a row without a converter is passed over. With one row of
        // opcode 0, records of opcode 7 and 12 both match it; in a longer table such a row would
        // match only a record of opcode 0.
        for (u32 r = 0; r < rows && row == nullptr; r++) {
            if ((table[r].opcode == opcode || (rows == 1 && table[r].opcode == 0)) && table[r].convert != nullptr) {
                row = &table[r];
            }
        }
        // A record without a row is a failure and is not copied over, because it would carry the
        // ids and names of the other side into dst.
        ret = row != nullptr ? row->convert(opcode, src, dst, ctx) : -1;
        if (row == nullptr) {
            VORN_LOG_ERR("VORN_VIR: not find  opCode %llu.", (unsigned long long)opcode);
        }
        if (ret != 0) {
            VORN_LOG_ERR("VORN_VIR: conversion opCode %llu fail.", (unsigned long long)opcode);
            return ret;
        }
    }
    return 0;
}

s32 requestArchiveObjConversion(ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S *dst, void *clientMsg)
{
    return convertWith(g_archiverObjConversionTbl, (u32)std::size(g_archiverObjConversionTbl), src, dst, clientMsg);
}

s32 resubscribeArchiveObjConversion(ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S *dst, void *clientMsg)
{
    return convertWith(&kResubscribeRow, 1, src, dst, clientMsg);
}

// The virtual id is taken from tableName before an archive is created, so a name that is not
// mapped fails early and leaves src where it was. The context's realDbId, sn and dbType stay zero,
// as no reversion converter reads them.
s32 requestArchiveObjReversion(const char *tableName, ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S **out)
{
    *out = nullptr;
    ArchiveConvContext ctx {};
    if (getVirDbIdFromTableName(tableName, &ctx.virDbId) != 0) {
        VORN_LOG_ERR("VORN_VIR:create archive failed.");
        return -1;
    }
    ARCHIVE_OBJ_S *a = createArchiveObj();
    if (a == nullptr) {
        VORN_LOG_ERR("VORN_VIR:request archive reversion fail.");
        return -1;
    }
    // The loop moves src through its records, so its position is set back before the result is
    // looked at, on failure too. A partly filled archive is freed here and not handed out.
    s32 ret = archiveObjConversion(src, a, g_archiverObjReversionTbl, (u32)std::size(g_archiverObjReversionTbl), &ctx);
    (void)mvArchiveObjLastOperPos(src);
    if (ret != 0) {
        VORN_LOG_ERR("VORN_VIR: archiveObj reversin fail.");
        freeArchiveObj(a);
        return -1;
    }
    *out = a;
    return 0;
}

// Tests for exactly 1, so another answer of checkDbisRealdbByDbId counts as no.
bool isNeedConversionPubData(s32 dbId) { return checkDbisRealdbByDbId(dbId) == 1; }

// The result depends only on the client's id and the server's node and sid, so a repeated client
// id gives the same result while those two stay the same. out must not be the client object
// itself, since fields of client are read after out has been changed.
void virSeriIdForClient(const VornSeriId &client, VornSeriId *out)
{
    VornSeriId own {};
    // This id is generated for its node and sid; its other fields are not used.
    generateVORNSeriId(&own);
    *out = client;
    out->nodeId = own.nodeId;
    out->sid = own.sid;
    // Only 16 bytes travel: the client's sid goes into the reserved field
    // and its node into the high bits of the time, which is an identity
    // only (ids of two nodes could meet only 2^20 s apart, far beyond the
    // repeats any copy remembers).
    out->reserved = client.sid;
    out->padding = 0;
    // The mask keeps the low 12 bits of the node, which the shift moves to bits 20 to 31. Node 5
    // with time 0x00001000 gives 5 << 20 = 0x00500000, and the time becomes 0x00501000.
    out->time = client.time ^ ((u32)(client.nodeId & 0xfff) << 20);
}
