/*
 * Builds a set request out of single row operations and reads such a request back. A SetOpDes
 * gathers it: the archive takes the records, the table list takes names for the table name record,
 * and error with failOpcode keeps a failure for later. createVornSetOp fills it call by call, then
 * addSetTableNameToArch writes the list. When reading, the caller opens a record and picks the
 * getter; getSetOpFromArch and getSetTableNamesFromArch test lengths before they report success.
 */
#include "server/proto/arch_set_op.h"

#include <stdint.h>
#include <string.h>

#include <new>

#include "server/proto/vorn_log.h"
#include "server/proto/vorn_mem.h"
#include "server/proto/vorn_msg_code.h"

SetOpDes *createSetOpDes()
{
    auto *des = new (std::nothrow) SetOpDes{};
    if (des == nullptr) {
        VORN_LOG_ERR("Create vorn set op desc fail, malloc memory failed.");
        return nullptr;
    }
    des->archive = createArchiveObjWithItemNum(VORN_SET_ARCH_ITEM_NUM);
    if (des->archive == nullptr) {
        VORN_LOG_ERR("create list failed.");
        delete des;
        return nullptr;
    }
    // Set last, once the archive exists, so an object that carries the magic has an archive to
    // work with.
    des->magic = VORN_SET_OP_MAGIC;
    return des;
}

void destorySetOpDes(SetOpDes *des)
{
    if (des == nullptr || des->magic != VORN_SET_OP_MAGIC) {
        VORN_LOG_ERR("Free invalid memory.");
        return;
    }
    // The archive goes first, because the pointer to it is lost with des.
    freeArchiveObj(des->archive);
    des->magic = 0;
    delete des;
}

// Tests the object, not the request: des->error is not looked at, so 0 can be returned even after
// a failed operation.
s32 checkSetOpDes(const SetOpDes *des)
{
    if (des == nullptr) {
        VORN_LOG_ERR("Check set op param is null.");
        return -1;
    }
    if (des->magic != VORN_SET_OP_MAGIC) {
        VORN_LOG_ERR("Check set op magic error.");
        return -1;
    }
    return 0;
}

s32 addSetDBIdToArch(ARCHIVE_OBJ_S *a, s32 dbId)
{
    if (OArchiveStartObjOper(a, VORN_OP_SET_DB_ID) != 0) {
        VORN_LOG_ERR("Serialize set operation start failed.");
        return -1;
    }
    a->ops->setInt32(a, 3, dbId);
    a->ops->setInt32(a, 21, dbId);
    if (a->ops->getLastError(a) != 0) {
        VORN_LOG_ERR("Serialize set dbid failed.");
        return -1;
    }
    return 0;
}

s32 getSetDBIdFromArch(ARCHIVE_OBJ_S *a, s32 *dbId)
{
    a->ops->getInt32(a, 3, dbId);
    s32 ret = a->ops->getLastError(a);
    if (ret != 0) {
        VORN_LOG_ERR("Serialize set dbid failed.");
    }
    return ret;
}

s32 addSetSeriIdToArch(ARCHIVE_OBJ_S *a, const VornSeriId *id)
{
    // Tested ahead of the start call, so a null id leaves no empty record behind.
    if (id == nullptr) {
        VORN_LOG_ERR("Seri id is NULL, add seriid to archive failed.");
        return -1;
    }
    if (OArchiveStartObjOper(a, VORN_OP_SET_SERI_ID) != 0) {
        VORN_LOG_ERR("Serialize set operation start failed.");
        return -1;
    }
    u8 bytes[VORN_SERI_ID_LEN];
    vornSeriIdToBytes(id, bytes);
    a->ops->setUint64(a, 2, 0);
    // Item 15 is a blob in this record, while addSetTableSchemaToArch stores a string under the
    // same number, so the two must not meet in one record.
    a->ops->setBlob(a, 15, bytes, VORN_SERI_ID_LEN);
    if (a->ops->getLastError(a) != 0) {
        VORN_LOG_ERR("Serialize set seriId failed.");
        return -1;
    }
    return 0;
}

// There are three outcomes: 0 with *present true and the id filled, 0 with *present false when the
// blob cannot be read, and -1 when the blob has the wrong length. In the last two id is left
// untouched.
s32 getSetSeriIdFromArch(ARCHIVE_OBJ_S *a, VornSeriId *id, bool *present)
{
    u8 *data = nullptr;
    u32 len = 0;
    *present = false;
    a->ops->getBlob(a, 15, &data, &len);
    if (a->ops->getLastError(a) != 0) {
        VORN_LOG_DBG("Serialize set seriId failed.");
        // A missing id is an accepted case, so its error has to be cleared; otherwise a later
        // getLastError could report it against an unrelated read.
        a->ops->clearLastError(a);
        return 0;
    }
    if (len != VORN_SERI_ID_LEN || data == nullptr) {
        VORN_LOG_ERR("Serialize set seriId failed, length %u is not %u.", len, VORN_SERI_ID_LEN);
        return -1;
    }
    vornSeriIdFromBytes(data, id);
    *present = true;
    return 0;
}

namespace {

s32 startSetRecord(ARCHIVE_OBJ_S *a, u64 opcode)
{
    if (OArchiveStartObjOper(a, opcode) != 0) {
        VORN_LOG_LIMIT(20, DBG_LOG_ERROR, "Serialize set operation start failed.");
        return -1;
    }
    return 0;
}

void putSetTable(ARCHIVE_OBJ_S *a, const RowOperation *op)
{
    // Item 4 goes with the table, so an abridged record that leaves the table out leaves reserved
    // out too.
    a->ops->setInt64(a, 4, op->reserved);
    a->ops->setString(a, 5, op->tableName);
    a->ops->setUint16(a, 8, op->tableNameLen);
}

void putSetKey(ARCHIVE_OBJ_S *a, const RowOperation *op)
{
    a->ops->setString(a, 6, op->key);
    a->ops->setUint16(a, 9, op->keyLen);
}

// The column and its value close every set record, full or abridged.
s32 finishSetRecord(ARCHIVE_OBJ_S *a, const RowOperation *op)
{
    a->ops->setString(a, 7, op->columnName);
    a->ops->setUint16(a, 10, op->columnNameLen);
    a->ops->setUint16(a, 11, (u16)op->value.type);
    // A result of -1 refuses the record here only together with an unknown type; for a known type
    // the archive's error just below decides.
    if (setCellValToArchive(a, &op->value) == -1 && op->value.type > VORN_CELL_TYPE_MAX) {
        VORN_LOG_ERR("set cell value to archive failed.");
        return -1;
    }
    if (a->ops->getLastError(a) != 0) {
        VORN_LOG_ERR("Serialize set operation failed.");
        return -1;
    }
    return 0;
}

}  // namespace

s32 addSetOpToArch(ARCHIVE_OBJ_S *a, const RowOperation *op, u64 opcode)
{
    if (startSetRecord(a, opcode) != 0) {
        return -1;
    }
    putSetTable(a, op);
    putSetKey(a, op);
    return finishSetRecord(a, op);
}

// Leaves out the table or the key when it equals the previous one, and updates both buffers for
// the next call. With empty buffers at first, t1/a is written whole, then t1/b carries just the
// key and t2/b just the table, so a reader has to remember what was left out. The language does
// not enforce the bracketed sizes: the caller must supply at least 64 and 256 bytes holding
// terminated text.
s32 addDifSetOpToArch(ARCHIVE_OBJ_S *a, const RowOperation *op, char prevTable[64], char prevKey[256], u64 opcode)
{
    if (startSetRecord(a, opcode) != 0) {
        return -1;
    }
    const char *table = op->tableName != nullptr ? op->tableName : "";
    const char *key = op->key != nullptr ? op->key : "";
    // prevTable keeps at most 63 characters. A name of 70 therefore differs at index 63, a
    // character against the terminator, and is written again each time instead of being taken for
    // its shortened copy. Keys work the same way at index 255.
    if (strncmp(table, prevTable, 64) != 0) {
        putSetTable(a, op);
    }
    if (strncmp(key, prevKey, 256) != 0) {
        putSetKey(a, op);
    }
    strncpy(prevTable, table, 63);
    prevTable[63] = '\0';
    strncpy(prevKey, key, 255);
    prevKey[255] = '\0';
    return finishSetRecord(a, op);
}

s32 createVornSetOp(SetOpDes *des, const char *table, const char *key, const char *column, const VornValue *value,
                    u32 opcode)
{
    if (des == nullptr) {
        VORN_LOG_ERR("vorn set operation fail, set is NULL.");
        return -1;
    }
    // A row delete names no column: it travels as the empty text.
    RowOperation op{};
    op.tableName = const_cast<char *>(table != nullptr ? table : "");
    op.key = const_cast<char *>(key != nullptr ? key : "");
    op.columnName = const_cast<char *>(column != nullptr ? column : "");
    // The cast can cut the length: a key of 65537 characters would get keyLen 1. The record is
    // written only if fits, computed below from the uncut lengths, holds.
    op.tableNameLen = (u16)strlen(op.tableName);
    op.keyLen = (u16)strlen(op.key);
    op.columnNameLen = (u16)strlen(op.columnName);
    if (value != nullptr) {
        op.value = *value;
    }
    // A text longer than its 16-bit length item can tell is not written: its
    // length would be cut and the record could not be read back.
    const bool fits = strlen(op.tableName) <= UINT16_MAX && strlen(op.key) <= UINT16_MAX &&
                      strlen(op.columnName) <= UINT16_MAX;
    // A failure is kept in des->error and failOpcode and does not end the call: the table is still
    // handled and 0 may be returned. Callers therefore have to look at des->error as well as the
    // result.
    if (!fits || addSetOpToArch(des->archive, &op, opcode) != 0) {
        des->error = -1;
        des->failOpcode = opcode;
        VORN_LOG_LIMIT(20, DBG_LOG_ERROR, "create vorn set oper fail, add set oper to archive fail.table(%s), column(%s)",
                       table != nullptr ? table : "", column != nullptr ? column : "");
    }
    if (table == nullptr) {
        return 0;
    }
    // A table name that does not fit the 64-byte field would be cut and could
    // name another table: the transaction is marked failed instead.
    if (strnlen(table, VORN_SET_TABLE_NAME_LEN) >= VORN_SET_TABLE_NAME_LEN) {
        VORN_LOG_ERR("Allocate memory for table list node failed, table name too long.");
        des->error = -1;
        des->failOpcode = opcode;
        return -1;
    }
    for (const auto &node : des->tables) {
        if (vornStrncmp(node.data(), table, (u32)strlen(table)) == 0) {
            return 0;
        }
    }
    // Zero-filled, with the last byte left out of the copy, so the terminator that
    // getSetTableNamesFromArch insists on is there.
    std::array<char, VORN_SET_TABLE_NAME_LEN> node{};
    strncpy(node.data(), table, VORN_SET_TABLE_NAME_LEN - 1);
    try {
        des->tables.push_back(node);
    } catch (...) {
        VORN_LOG_ERR("Allocate memory for table list node failed.");
        des->error = -1;
        des->failOpcode = opcode;
        return -1;
    }
    // Raised only after push_back has worked, since addSetTableNameToArch uses this count to index
    // des->tables.
    des->tableCount++;
    return 0;
}

s32 getSetOpFromArch(ARCHIVE_OBJ_S *a, RowOperation *out)
{
    memset(out, 0, sizeof(*out));
    u16 type = 0;
    a->ops->getInt64(a, 4, &out->reserved);
    a->ops->getString(a, 5, &out->tableName);
    a->ops->getUint16(a, 8, &out->tableNameLen);
    a->ops->getString(a, 6, &out->key);
    a->ops->getUint16(a, 9, &out->keyLen);
    a->ops->getString(a, 7, &out->columnName);
    a->ops->getUint16(a, 10, &out->columnNameLen);
    a->ops->getUint16(a, 11, &type);
    out->value.type = type;
    // A cell type no writer can send has no value to read: refused, not
    // handed on as an empty value of an unknown kind.
    if (a->ops->getLastError(a) == 0 && type > VORN_CELL_TYPE_MAX) {
        VORN_LOG_ERR("Serialize set operation failed, unknown cell type %u.", (u32)type);
        return -1;
    }
    // value.type has to be set by now, because the call is told nothing else about the kind of
    // value to read.
    getCellValueByType(&out->value, a);
    if (a->ops->getLastError(a) != 0) {
        VORN_LOG_ERR("Serialize set operation failed.");
        return -1;
    }
    // Readers of the operation use the length items; a length that does not
    // match its string would make them read past it or a shorter name.
    struct LengthItem {
        const char *text;
        u16 length;
        const char *what;
    };
    const LengthItem lengths[] = {
        {out->tableName, out->tableNameLen, "table"},
        {out->key, out->keyLen, "key"},
        {out->columnName, out->columnNameLen, "column"},
    };
    for (const LengthItem &item : lengths) {
        // Looks at most one byte past the stated length. For the text abc, length 3 counts 3 and
        // passes; lengths 2 and 5 also count 3 and are refused.
        if (item.text == nullptr || strnlen(item.text, (size_t)item.length + 1) != item.length) {
            VORN_LOG_ERR("Serialize set operation failed, %s length %u does not match its text.", item.what,
                         (u32)item.length);
            return -1;
        }
    }
    if (getTableSchemaFromArch(a, &out->schemaTableName) != 0) {
        // The schema name is optional: its error is cleared so that it does not show up in later
        // reads, and tableName takes its place. Both fields then point at the same text.
        a->ops->clearLastError(a);
        out->schemaTableName = out->tableName;
    }
    return 0;
}

s32 tryGetSetOpFromArch(ARCHIVE_OBJ_S *a, RowOperation *out, void *, void *, void *)
{
    return getSetOpFromArch(a, out);
}

s32 addTableNameToArch(ARCHIVE_OBJ_S *a, const char *names, u32 n)
{
    if (OArchiveStartObjOper(a, VORN_OP_SET_TABLE_NAME) != 0) {
        VORN_LOG_ERR("Serialize set table name operation start failed.");
        return -1;
    }
    a->ops->setUint32(a, 13, n);
    // names must hold n fields of fixed width side by side; with the 64-byte field, n = 3 gives a
    // blob of 192 bytes.
    a->ops->setBlob(a, 14, names, n * VORN_SET_TABLE_NAME_LEN);
    if (a->ops->getLastError(a) != 0) {
        VORN_LOG_ERR("Serialize set operation failed.");
        return -1;
    }
    return 0;
}

s32 addSetTableNameToArch(ARCHIVE_OBJ_S *a, SetOpDes *des)
{
    // Without tables no table name record is written, and that still counts as success;
    // getSetTableNamesFromArch would refuse a count of 0.
    if (des->tableCount == 0) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "No tables has been add to setOpDes, please check VORN interface use.");
        return 0;
    }
    std::vector<char> buffer;
    try {
        buffer.assign((size_t)des->tableCount * VORN_SET_TABLE_NAME_LEN, '\0');
    } catch (...) {
        VORN_LOG_ERR("Allocate memory for table info failed.");
        return -1;
    }
    for (u32 i = 0; i < des->tableCount; i++) {
        memcpy(buffer.data() + (size_t)i * VORN_SET_TABLE_NAME_LEN, des->tables[i].data(), VORN_SET_TABLE_NAME_LEN);
    }
    return addTableNameToArch(a, buffer.data(), des->tableCount);
}

s32 getSetTableNamesFromArch(ARCHIVE_OBJ_S *a, const char **names, u32 *n)
{
    u8 *data = nullptr;
    u32 len = 0;
    a->ops->getUint32(a, 13, n);
    a->ops->getBlob(a, 14, &data, &len);
    if (a->ops->getLastError(a) != 0) {
        VORN_LOG_LIMIT(20, DBG_LOG_ERROR, "Serialize set operation failed.");
        return -1;
    }
    // The product is formed in 64 bits. In 32 bits, n = 67108865 times 64 would wrap to 64 and
    // pass for a blob with one name.
    if (*n == 0 || (u64)*n * VORN_SET_TABLE_NAME_LEN != len) {
        VORN_LOG_ERR("Serialize set operation failed, %u table names in %u bytes.", *n, len);
        return -1;
    }
    for (u32 i = 0; i < *n; i++) {
        // Callers get a plain char pointer, so a field without a terminator would let them read on
        // into the next name or past the end of the blob.
        if (memchr(data + (size_t)i * VORN_SET_TABLE_NAME_LEN, '\0', VORN_SET_TABLE_NAME_LEN) == nullptr) {
            VORN_LOG_ERR("Serialize set operation failed, table name %u is not terminated.", i);
            return -1;
        }
    }
    *names = (const char *)data;
    // names points at the data getBlob returned, with no copy made here. *n was written before the
    // tests, so it counts only after a result of 0.
    return 0;
}

s32 addSetTableSchemaToArch(ARCHIVE_OBJ_S *a, const char *schema)
{
    // Goes into the current record, so the call has to follow the addSetOpToArch it belongs to,
    // before another record is started; getSetOpFromArch looks for the item in that same record.
    a->ops->setString(a, 15, schema);
    s32 ret = a->ops->getLastError(a);
    if (ret != 0) {
        VORN_LOG_ERR("Serialize set operation failed.");
    }
    return ret;
}

s32 getTableSchemaFromArch(ARCHIVE_OBJ_S *a, char **schema)
{
    a->ops->getString(a, 15, schema);
    s32 ret = a->ops->getLastError(a);
    if (ret == 0) {
        return 0;
    }
    // An absent item is logged at debug level, other codes as errors. Both give -1, and the
    // archive's error is left for the caller to clear, as getSetOpFromArch does.
    if (ret == VORN_ARCH_ITEM_ABSENT) {
        VORN_LOG_DBG("Serialize set operation failed ret %d.", ret);
    } else {
        VORN_LOG_ERR("Serialize set operation failed ret %d.", ret);
    }
    return -1;
}
