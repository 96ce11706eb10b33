#include "server/storage/sql/check_fields.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/db_name.h"
#include "platform/sql_name.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/server_tables.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_msg_code.h"
#include "server/storage/instance/db_inst_record.h"

namespace {

constexpr u32 kSqlNameLen = 128;
constexpr u32 kViewTablesLen = 1000;
const char *const kVersionColumn = "vorn_resverved_version";

s32 refuse(const char *what, const char *value)
{
    VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN server refused request, %s(%.64s) does not fit.", what,
                   value != nullptr ? value : "");
    return VORN_ERR_REQ_REFUSED;
}

// The integer a column holds: signed or not, and its width in bytes (the
// described size when it is 1 to 8, else the width of the cell type).
struct IntColumn {
    bool isSigned;
    u32 bytes;
};

bool intColumnOf(u16 type, u32 size, IntColumn *out)
{
    static const u32 kNaturalBytes[] = {1, 2, 4, 8, 1, 2, 4, 8, 0, 0, 8};
    if (type > 10 || kNaturalBytes[type] == 0) {
        return false;
    }
    out->isSigned = type <= 3;
    out->bytes = size >= 1 && size <= 8 ? size : kNaturalBytes[type];
    return true;
}

// An integer as sign and magnitude.
struct IntValue {
    bool negative;
    u64 magnitude;
};

// Plain decimal text: an optional "-", then digits only.
bool parseDecimal(const char *text, size_t len, IntValue *out)
{
    size_t i = 0;
    out->negative = len > 0 && text[0] == '-';
    i = out->negative ? 1 : 0;
    if (i == len) {
        return false;
    }
    u64 value = 0;
    for (; i < len; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        u64 digit = static_cast<u64>(text[i] - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    out->magnitude = value;
    if (value == 0) {
        out->negative = false;
    }
    return true;
}

bool fits(const IntValue &v, const IntColumn &c)
{
    u32 bits = c.bytes * 8;
    if (c.isSigned) {
        u64 limit = u64{1} << (bits - 1);  // magnitude of the lowest value
        return v.negative ? v.magnitude <= limit : v.magnitude <= limit - 1;
    }
    return !v.negative && (bits == 64 || v.magnitude <= (u64{1} << bits) - 1);
}

// SQLite keeps every integer as a signed 64-bit number: an unsigned key past
// its largest would be stored as a negative one, which no scan for the key
// as given finds, while a delete of the same text converts it alike and does.
bool fitsStoredKey(const IntValue &v) { return v.negative || v.magnitude <= static_cast<u64>(INT64_MAX); }

std::string decimalOf(const IntValue &v) { return (v.negative ? "-" : "") + std::to_string(v.magnitude); }

// The integer of an integer cell; false for a string or blob cell.
bool intOfCell(const VornValue &v, IntValue *out)
{
    if (v.type <= VORN_CELL_S64) {
        out->negative = v.value.s < 0;
        out->magnitude = v.value.s < 0 ? u64{0} - static_cast<u64>(v.value.s) : static_cast<u64>(v.value.s);
        return true;
    }
    if (v.type <= VORN_CELL_U64 || v.type == VORN_CELL_U64_EXT) {
        out->negative = false;
        out->magnitude = v.value.u;
        return true;
    }
    return false;
}

// Bytes a text or blob column holds; 0 when the description sets no bound.
u64 capacityOf(const PLOV_ATTR_DESC_S *attr) { return u64{attr->size} * (attr->count != 0 ? attr->count : 1); }

// The key of a row operation in its stored form.
s32 checkKey(const PLOV_OBJ_DESC_S *desc, const RowOperation &op, char *keyOut, u32 keyOutSize)
{
    const char *key = op.key != nullptr ? op.key : "";
    size_t len = strlen(key);
    PLOV_ATTR_DESC_S *attr = findAttrDescByAttrName(const_cast<PLOV_OBJ_DESC_S *>(desc), desc->keyName);
    if (attr == nullptr) {
        return refuse("key column of table", op.tableName);
    }
    std::string stored(key, len);
    IntColumn column{};
    if (intColumnOf(attr->type, attr->size, &column)) {
        IntValue v{};
        if (!parseDecimal(key, len, &v) || !fits(v, column) || !fitsStoredKey(v)) {
            return refuse("integer key", key);
        }
        stored = decimalOf(v);
    } else {
        u64 cap = capacityOf(attr);
        if (cap != 0 && len > cap) {
            return refuse("key length of table", op.tableName);
        }
    }
    if (keyOut != nullptr) {
        if (stored.size() >= keyOutSize) {
            return refuse("key length of table", op.tableName);
        }
        memcpy(keyOut, stored.c_str(), stored.size() + 1);
    }
    return 0;
}

// The value of an insert or update against its described column.
s32 checkValue(const PLOV_ATTR_DESC_S *attr, const VornValue &v)
{
    if (attr->type == PLOV_ATTR_TYPE_NO_COLUMN) {
        return refuse("column without storage", attr->attrName);
    }
    IntColumn column{};
    IntValue n{};
    if (intColumnOf(attr->type, attr->size, &column)) {
        bool isInt = intOfCell(v, &n);
        if (!isInt && v.type == VORN_CELL_STRING && v.value.str != nullptr) {
            isInt = parseDecimal(v.value.str, v.length, &n);
        }
        return isInt && fits(n, column) ? 0 : refuse("value of integer column", attr->attrName);
    }
    u64 len = 0;
    if (intOfCell(v, &n)) {
        len = decimalOf(n).size();
    } else if (v.type == VORN_CELL_STRING || v.type == VORN_CELL_BLOB) {
        len = v.length;
    } else {
        return refuse("value type of column", attr->attrName);
    }
    u64 cap = capacityOf(attr);
    return cap == 0 || len <= cap ? 0 : refuse("value length of column", attr->attrName);
}

bool isRowOp(u64 opCode)
{
    return opCode == VORN_OP_INSERT || opCode == VORN_OP_UPDATE || opCode == VORN_OP_DELETE;
}

}  // namespace

bool isSafeStoredDbName(const char *name)
{
    return name != nullptr && name[0] != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 &&
           strcmp(name, "..") != 0;
}

bool isSqlIdentifier(const char *name)
{
    if (name == nullptr || name[0] == '\0' || strnlen(name, kSqlNameLen) >= kSqlNameLen) {
        return false;
    }
    for (const char *c = name; *c != '\0'; ++c) {
        bool letter = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || *c == '_';
        bool digit = *c >= '0' && *c <= '9';
        if (!letter && !(digit && c != name)) {
            return false;
        }
    }
    return true;
}

bool isTableOfDbType(const char *type, const char *table)
{
    PLOV_OBJ_DESC_S **descs = nullptr;
    u32 count = 0;
    bool found = type != nullptr && findObjectDescsByDbTypeAndTableName(type, table, &descs, &count) == 0 && count > 0;
    freeObjectDescList(descs);
    return found;
}

bool isViewTableList(const char *type, const char *list)
{
    if (list == nullptr || list[0] == '\0' || strnlen(list, kViewTablesLen) >= kViewTablesLen) {
        return false;
    }
    std::string all(list);
    for (size_t start = 0;;) {
        size_t comma = all.find(',', start);
        std::string name = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!isSqlIdentifier(name.c_str()) || isServerTableName(name.c_str()) ||
            !isTableOfDbType(type, name.c_str())) {
            return false;
        }
        if (comma == std::string::npos) {
            return true;
        }
        start = comma + 1;
    }
}

s32 checkCreateDbFields(const CreateDbFields &f)
{
    if (!vornIsDbName(f.name)) {
        return refuse("database name", f.name);
    }
    // The metadata database is no row of its own table, so the check of
    // existing names would not find it; it always exists.
    if (strcmp(f.name, VORN_CFG_DB_NAME) == 0) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN server refused create db, %s exists.", f.name);
        return VORN_ERR_DB_EXIST;
    }
    if (f.type == nullptr || !isDBTypeExist(f.type)) {
        return refuse("database type", f.type);
    }
    if (f.storeType < (s32)DB_STORE_DISK || f.storeType > (s32)DB_STORE_MEMORY) {
        return refuse("store type of database", f.name);
    }
    if (f.storeType == (s32)DB_STORE_VIEW && (!vornIsDbName(f.parent) || !isViewTableList(f.type, f.viewTables))) {
        return refuse("parent or table list of view", f.name);
    }
    return 0;
}

s32 checkCreateDbRecord(ARCHIVE_OBJ_S *archive)
{
    CreateDbFields f{};
    char *name = nullptr, *type = nullptr, *parent = nullptr, *tables = nullptr;
    s32 viewMode = 0;
    if (archive == nullptr || IArchiveCreateDBDes(archive, &name, &type) != 0 ||
        IArchiveCreateViewDBDes(archive, &f.storeType, &parent, &viewMode, &tables) != 0) {
        return refuse("create db record", "");
    }
    f.name = name;
    f.type = type;
    f.parent = parent;
    f.viewTables = tables;
    return checkCreateDbFields(f);
}

s32 checkDiskDbRoom(u32 diskDbCount)
{
    if (diskDbCount >= VORN_DISK_DB_MAX) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN server refused create db, %u disk databases is the most.",
                       diskDbCount);
        return VORN_ERR_DB_MAX;
    }
    return 0;
}

s32 checkRowOpFields(const PLOV_OBJ_DESC_S *desc, const RowOperation &op, u64 opCode, char *keyOut, u32 keyOutSize,
                     bool serverOwn)
{
    if (!isSqlIdentifier(op.tableName)) {
        return refuse("table name", op.tableName);
    }
    // The server's own tables are never written, created or dropped by a
    // client, whichever description the request borrows; the server itself
    // writes their rows (an import's metadata records).
    bool serverRow = serverOwn && isRowOp(opCode);
    if (!serverRow && (isServerTableName(op.tableName) || isServerTableName(op.schemaTableName))) {
        return refuse("server table", isServerTableName(op.tableName) ? op.tableName : op.schemaTableName);
    }
    if (!isRowOp(opCode)) {
        return 0;
    }
    if (desc == nullptr) {
        return refuse("description of table", op.tableName);
    }
    const char *column = op.columnName != nullptr ? op.columnName : "";
    if (column[0] != '\0' && !isSqlIdentifier(column)) {
        return refuse("column name", column);
    }
    s32 ret = checkKey(desc, op, keyOut, keyOutSize);
    if (ret != 0 || opCode == VORN_OP_DELETE || column[0] == '\0' || isSameSqlName(column, kVersionColumn) ||
        isSameSqlName(column, desc->keyName)) {
        return ret;
    }
    // A column the description does not list is the schema check's to refuse.
    PLOV_ATTR_DESC_S *attr = findAttrDescByAttrName(const_cast<PLOV_OBJ_DESC_S *>(desc), column);
    return attr == nullptr ? 0 : checkValue(attr, op.value);
}

bool isAdmissionFieldCheckSkipped()
{
    static const bool skipped = [] {
        const char *v = getenv("VORN_TEST_ADMIT_UNCHECKED");
        return v != nullptr && strcmp(v, "1") == 0;
    }();
    return skipped;
}
