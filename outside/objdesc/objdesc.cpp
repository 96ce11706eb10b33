// The registry of object descriptions, loaded from its text file.
#include "outside/objdesc/objdesc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sql_name.h"

namespace {

// One "index" line of a table; file order is kept because the lists handed out follow it.
struct IndexEntry {
    std::string attr;
    u64 kind;
};

// One finished table. The record lives in its own heap block, so moving a Table, as a growing
// vector does, leaves the addresses handed to callers unchanged.
struct Table {
    std::unique_ptr<u8[]> bytes;  // header, attributes, one zeroed entry
    std::vector<IndexEntry> indexes;
    PLOV_OBJ_DESC_S *desc() const { return reinterpret_cast<PLOV_OBJ_DESC_S *>(bytes.get()); }
};

// One "type" line with the tables that follow it. Flags not given on the line keep these defaults.
struct DbType {
    std::string name;
    u8 priority = 0;
    bool readCache = false;
    bool writeCache = false;
    bool exportable = false;
    bool virtualDb = false;
    std::vector<Table> tables;
};

// Collects the lines of the table being read, since the record's size is known only once its last
// attribute has been seen. An empty name means that no table is open.
struct PendingTable {
    std::string name, key;
    u8 caseSensitive = 0;
    u8 upgradeAccess = 0;
    std::vector<PLOV_ATTR_DESC_S> attrs;
    std::vector<IndexEntry> indexes;
};

// Guards g_plovTypes: lookups share it and a load takes it exclusively to swap. findType and
// findTable do not lock, so their callers must already hold it; listTypes and listDescs lock for
// themselves.
std::shared_mutex g_plovLock;
std::vector<DbType> g_plovTypes;

// Copies no terminator, so out must be zeroed beforehand. With a size of 128 the longest name
// accepted is 127 characters, which leaves the last zero in place.
bool copyName(char *out, size_t size, const std::string &name)
{
    if (name.empty() || name.size() >= size) {
        return false;
    }
    memcpy(out, name.data(), name.size());
    return true;
}

// Turns the pending table into one contiguous record, appends it to type and clears pending. With
// no table open it does nothing and succeeds. It returns false for a bad name or when no attribute
// is the key; the caller must then give up the whole load, as the table may already have been
// appended.
bool finishTable(DbType *type, PendingTable *pending)
{
    if (pending->name.empty()) {
        return true;
    }
    size_t n = pending->attrs.size();
    Table table;
    // The array starts zeroed, which provides both the name terminators and the end entry. Two
    // attributes take 688 + 3 * 296 = 1576 bytes.
    table.bytes = std::make_unique<u8[]>(sizeof(PLOV_OBJ_DESC_S) + (n + 1) * sizeof(PLOV_ATTR_DESC_S));
    PLOV_OBJ_DESC_S *desc = table.desc();
    if (!copyName(desc->objName, PLOV_NAME_LEN, pending->name) || !copyName(desc->keyName, PLOV_NAME_LEN, pending->key)) {
        return false;
    }
    desc->version = PLOV_RECORD_VERSION;
    desc->attrNum = static_cast<u32>(n);
    desc->caseSensitive = pending->caseSensitive;
    desc->upgradeAccess = pending->upgradeAccess;
    desc->virtualDb = type->virtualDb ? 1 : 0;
    memcpy(desc + 1, pending->attrs.data(), n * sizeof(PLOV_ATTR_DESC_S));
    bool keyFound = false;
    for (const auto &a : pending->attrs) {
        // The key must match the attribute's spelling exactly here, although later lookups by name
        // ignore ASCII case.
        keyFound = keyFound || pending->key == a.attrName;
    }
    table.indexes = std::move(pending->indexes);
    type->tables.push_back(std::move(table));
    *pending = PendingTable{};
    return keyFound;
}

// "key value" pairs after the first words of a line.
bool readFlags(std::istringstream &in, const std::vector<std::pair<const char *, u32 *>> &flags)
{
    std::string key;
    u32 value = 0;
    while (in >> key) {
        // A key without a number after it refuses the line. Pairs may come in any order, and a
        // repeated key keeps its last value.
        if (!(in >> value)) {
            return false;
        }
        bool known = false;
        for (const auto &[name, slot] : flags) {
            if (key == name) {
                *slot = value;
                known = true;
            }
        }
        if (!known) {
            return false;
        }
    }
    return true;
}

// Handles one line according to its first word. A table is closed by the next "table" or "type"
// line, so a missing key attribute is noticed there and not on the table's own line. Blank lines
// and lines starting with '#' are skipped, and unknown words are refused.
bool parseLine(const std::string &line, std::vector<DbType> *types, PendingTable *pending)
{
    std::istringstream in(line);
    std::string word;
    if (!(in >> word) || word[0] == '#') {
        return true;
    }
    if (word == "type") {
        // The open table belongs to the last type, so it must be finished before the new type is
        // pushed and becomes back().
        if (!types->empty() && !finishTable(&types->back(), pending)) {
            return false;
        }
        DbType type;
        u32 priority = 0, rc = 0, wc = 0, ex = 0, vir = 0;
        if (!(in >> type.name) || type.name.size() >= PLOV_DB_TYPE_LEN ||
            !readFlags(in, {{"priority", &priority}, {"readcache", &rc}, {"writecache", &wc}, {"export", &ex},
                            {"virtual", &vir}}) ||
            priority > 255) {
            return false;
        }
        type.priority = static_cast<u8>(priority);
        type.readCache = rc != 0;
        type.writeCache = wc != 0;
        type.exportable = ex != 0;
        type.virtualDb = vir != 0;
        types->push_back(std::move(type));
        return true;
    }
    if (types->empty()) {
        return false;
    }
    if (word == "table") {
        if (!finishTable(&types->back(), pending)) {
            return false;
        }
        std::string keyWord;
        u32 caseFlag = 0, upgrade = 0;
        // finishTable has just cleared pending, so attributes and indexes of the previous table
        // cannot leak into this one.
        if (!(in >> pending->name >> keyWord >> pending->key) || keyWord != "key" ||
            !readFlags(in, {{"case", &caseFlag}, {"upgrade", &upgrade}})) {
            return false;
        }
        // Only the value 1 turns case sensitivity on, while any nonzero "upgrade" value counts as
        // set.
        pending->caseSensitive = caseFlag == 1 ? 1 : 0;
        pending->upgradeAccess = upgrade != 0 ? 1 : 0;
        return true;
    }
    if (word == "attr" && !pending->name.empty()) {
        std::string name;
        u32 type = 0, size = 0;
        // Types 0 to 10 and 14 are accepted; 11, 12 and 13 are refused.
        if (!(in >> name >> type >> size) || (type > 10 && type != PLOV_ATTR_TYPE_NO_COLUMN)) {
            return false;
        }
        PLOV_ATTR_DESC_S attr{};
        if (!copyName(attr.attrName, PLOV_NAME_LEN, name) || !copyName(attr.aliasName, PLOV_NAME_LEN, name)) {
            return false;
        }
        attr.type = static_cast<u16>(type);
        attr.size = size;
        attr.count = 1;
        attr.version = PLOV_RECORD_VERSION;
        pending->attrs.push_back(attr);
        return true;
    }
    if (word == "index" && !pending->name.empty()) {
        IndexEntry entry;
        // The length limit matters later: appendIndex copies the name into a fixed field without
        // checking its size.
        if (!(in >> entry.attr >> entry.kind) || entry.attr.size() >= PLOV_NAME_LEN) {
            return false;
        }
        pending->indexes.push_back(std::move(entry));
        return true;
    }
    return false;
}

// Type names compare exactly, including case, unlike table names. The pointer is into g_plovTypes,
// so it may be used only while the lock is held.
const DbType *findType(const char *name)
{
    if (name == nullptr) {
        return nullptr;
    }
    for (const auto &t : g_plovTypes) {
        if (t.name == name) {
            return &t;
        }
    }
    return nullptr;
}

// Searches the tables of all types in file order, so the first match wins if two types hold a
// table of the same name.
const Table *findTable(const char *objName)
{
    if (objName == nullptr) {
        return nullptr;
    }
    for (const auto &t : g_plovTypes) {
        for (const auto &table : t.tables) {
            if (isSameSqlName(table.desc()->objName, objName, PLOV_NAME_LEN)) {
                return &table;
            }
        }
    }
    return nullptr;
}

// Writes the new node into the slot tail points to, either the list head or the previous node's
// next. The zeroed node ends the list and terminates the name. When allocation fails the slot
// stays untouched and the result is NULL.
PLOV_INDEX_ATTR_S *appendIndex(PLOV_INDEX_ATTR_S **tail, const IndexEntry &entry)
{
    auto *node = static_cast<PLOV_INDEX_ATTR_S *>(calloc(1, sizeof(PLOV_INDEX_ATTR_S)));
    if (node != nullptr) {
        memcpy(node->attrName, entry.attr.data(), entry.attr.size());
        node->indexKind = entry.kind;
        *tail = node;
    }
    return node;
}

// Copies the names into one block, so the result does not depend on the registry after the lock is
// released. Priority is ignored unless byPriority is set.
s32 listTypes(bool byPriority, u8 priority, char (**types)[PLOV_DB_TYPE_LEN], u32 *count)
{
    if (types == nullptr || count == nullptr) {
        return -1;
    }
    std::shared_lock lock(g_plovLock);
    std::vector<const DbType *> chosen;
    for (const auto &t : g_plovTypes) {
        if (!byPriority || t.priority == priority) {
            chosen.push_back(&t);
        }
    }
    // The extra element keeps the request nonzero when no type matches; the caller then gets an
    // array to free and a count of 0.
    auto *out = static_cast<char(*)[PLOV_DB_TYPE_LEN]>(calloc(chosen.size() + 1, PLOV_DB_TYPE_LEN));
    if (out == nullptr) {
        return -1;
    }
    for (size_t i = 0; i < chosen.size(); ++i) {
        memcpy(out[i], chosen[i]->name.data(), chosen[i]->name.size());
    }
    *types = out;
    *count = static_cast<u32>(chosen.size());
    return 0;
}

// A NULL tableName selects all tables of the type. A name that matches nothing still succeeds with
// count 0; only an unknown type, a NULL output or a failed allocation gives -1. The array is the
// caller's, the records it points to are the registry's.
s32 listDescs(const char *dbType, const char *tableName, PLOV_OBJ_DESC_S ***descs, u32 *count)
{
    if (descs == nullptr || count == nullptr) {
        return -1;
    }
    std::shared_lock lock(g_plovLock);
    const DbType *type = findType(dbType);
    if (type == nullptr) {
        return -1;
    }
    auto *out = static_cast<PLOV_OBJ_DESC_S **>(calloc(type->tables.size() + 1, sizeof(PLOV_OBJ_DESC_S *)));
    if (out == nullptr) {
        return -1;
    }
    u32 n = 0;
    for (const auto &table : type->tables) {
        if (tableName == nullptr || isSameSqlName(table.desc()->objName, tableName, PLOV_NAME_LEN)) {
            out[n++] = table.desc();
        }
    }
    *descs = out;
    *count = n;
    return 0;
}

}  // namespace

extern "C" {

// Parses into local storage without the lock and swaps only after the whole file has been
// accepted, so a refused file leaves the current registry untouched. A file without any type line
// loads an empty registry.
s32 initPLOVManagerFromFile(const char *path)
{
    if (path == nullptr) {
        return -1;
    }
    std::ifstream file(path);
    if (!file) {
        return -1;
    }
    std::vector<DbType> types;
    PendingTable pending;
    std::string line;
    u32 lineNo = 0;
    while (std::getline(file, line)) {
        ++lineNo;
        if (!parseLine(line, &types, &pending)) {
            fprintf(stderr, "object descriptions %s: line %u refused\n", path, lineNo);
            return -1;
        }
    }
    // No further line closes the last table, so it is finished here.
    if (!types.empty() && !finishTable(&types.back(), &pending)) {
        return -1;
    }
    std::unique_lock lock(g_plovLock);
    // Descriptions handed out stay valid for the process: keep the old ones.
    static std::vector<std::vector<DbType>> s_retired;
    // Moving the vectors keeps the record blocks at their addresses. Each successful load
    // therefore adds the previous registry to memory that stays allocated.
    s_retired.push_back(std::move(g_plovTypes));
    g_plovTypes = std::move(types);
    return 0;
}

s32 initPLOVManager(void) { return initPLOVManagerFromFile(PLOV_DEFAULT_CONF); }

// Leaves the registry loaded, so descriptions already handed out remain usable.
void finiPLOVManager(void) {}

PLOV_OBJ_DESC_S *findObjectDescByObjName(const char *objName)
{
    std::shared_lock lock(g_plovLock);
    const Table *table = findTable(objName);
    return table != nullptr ? table->desc() : nullptr;
}

s32 findObjectDescsByDbType(const char *dbType, PLOV_OBJ_DESC_S ***descs, u32 *count)
{
    return listDescs(dbType, nullptr, descs, count);
}

s32 findObjectDescsByDbTypeAndTableName(const char *dbType, const char *tableName, PLOV_OBJ_DESC_S ***descs,
                                        u32 *count)
{
    // NULL is refused here because listDescs would take it as a request for all tables.
    return tableName == nullptr ? -1 : listDescs(dbType, tableName, descs, count);
}

// Frees only the array; the descriptions in it belong to the registry.
void freeObjectDescList(PLOV_OBJ_DESC_S **descs) { free(descs); }

PLOV_ATTR_DESC_S *getFirstAttrDesc(PLOV_OBJ_DESC_S *desc)
{
    // Entries start right behind the header. For a registry record without attributes this is the
    // zeroed end entry.
    return desc == nullptr ? nullptr : reinterpret_cast<PLOV_ATTR_DESC_S *>(desc + 1);
}

PLOV_ATTR_DESC_S *getNextAttrDesc(PLOV_OBJ_DESC_S *desc, PLOV_ATTR_DESC_S *cur)
{
    if (desc == nullptr || cur == nullptr) {
        return nullptr;
    }
    PLOV_ATTR_DESC_S *first = getFirstAttrDesc(desc);
    // The entry after the last one is the zeroed end entry; nothing lies beyond it.
    return cur < first + desc->attrNum ? cur + 1 : nullptr;
}

PLOV_ATTR_DESC_S *findAttrDescByAttrName(PLOV_OBJ_DESC_S *desc, const char *attrName)
{
    if (desc == nullptr || attrName == nullptr) {
        return nullptr;
    }
    PLOV_ATTR_DESC_S *attr = getFirstAttrDesc(desc);
    // Bounded by attrNum and not by the end entry, so it also works on descriptions that lack one.
    for (u32 i = 0; i < desc->attrNum; ++i, ++attr) {
        if (isSameSqlName(attr->attrName, attrName, PLOV_NAME_LEN)) {
            return attr;
        }
    }
    return nullptr;
}

s32 getObjectKeyTypeOfDesc(const PLOV_OBJ_DESC_S *desc)
{
    if (desc == nullptr) {
        return -1;
    }
    // The cast only satisfies the lookup's signature; nothing is written. A key attribute of type
    // 14 has no cell type and gives -1.
    PLOV_ATTR_DESC_S *attr = findAttrDescByAttrName(const_cast<PLOV_OBJ_DESC_S *>(desc), desc->keyName);
    return attr != nullptr ? getVornCellType(attr->type) : -1;
}

bool isDbObjCaseSensitiveByDesc(const PLOV_OBJ_DESC_S *desc) { return desc != nullptr && desc->caseSensitive == 1; }

bool isObjSupUpgradeAccessByDesc(const PLOV_OBJ_DESC_S *desc) { return desc != nullptr && desc->upgradeAccess != 0; }

u32 getNoStructFieldNum(const PLOV_OBJ_DESC_S *desc)
{
    if (desc == nullptr) {
        return 0;
    }
    const auto *attr = reinterpret_cast<const PLOV_ATTR_DESC_S *>(desc + 1);
    u32 n = 0;
    for (u32 i = 0; i < desc->attrNum; ++i) {
        n += attr[i].type != PLOV_ATTR_TYPE_NO_COLUMN ? 1 : 0;
    }
    return n;
}

s32 getSqliteType(u16 attrType, char *out)
{
    static const char *const kTypes[] = {"INTEGER", "INTEGER", "INTEGER", "INTEGER", "INTEGER", "INTEGER",
                                         "INTEGER", "INTEGER", "TEXT",    "BLOB",    "INTEGER"};
    if (out == nullptr || attrType > 10) {
        return -1;
    }
    // Writes up to 16 bytes, so out must have room for that many whatever the type.
    snprintf(out, 16, "%s", kTypes[attrType]);
    return 0;
}

s32 getVornCellType(u16 attrType) { return attrType <= 10 ? attrType : -1; }

// Splits the indexes into two lists of copies that the caller owns. Both outputs are cleared
// before the lookup, so they are NULL after an unknown object. Kinds 1, 3, 1 give two nodes in
// multi and one in other.
s32 getIndexAttrByobjName(const char *objName, PLOV_INDEX_ATTR_S **multi, PLOV_INDEX_ATTR_S **other)
{
    if (multi == nullptr || other == nullptr) {
        return -1;
    }
    *multi = nullptr;
    *other = nullptr;
    std::shared_lock lock(g_plovLock);
    const Table *table = findTable(objName);
    if (table == nullptr) {
        return -1;
    }
    PLOV_INDEX_ATTR_S **multiTail = multi;
    PLOV_INDEX_ATTR_S **otherTail = other;
    for (const auto &entry : table->indexes) {
        // Selects which tail to advance, so each list grows at its own end and keeps file order.
        PLOV_INDEX_ATTR_S ***tail = entry.kind == PLOV_INDEX_MULTI ? &multiTail : &otherTail;
        PLOV_INDEX_ATTR_S *node = appendIndex(*tail, entry);
        if (node == nullptr) {
            freeAttrDescList(*multi);
            freeAttrDescList(*other);
            *multi = *other = nullptr;
            return -1;
        }
        *tail = &node->next;
    }
    return 0;
}

void freeAttrDescList(PLOV_INDEX_ATTR_S *list)
{
    while (list != nullptr) {
        // The link must be read before its node is freed.
        PLOV_INDEX_ATTR_S *next = list->next;
        free(list);
        list = next;
    }
}

bool isDBTypeExist(const char *dbType)
{
    std::shared_lock lock(g_plovLock);
    return findType(dbType) != nullptr;
}

bool isDbObjSupportReadCache(const char *dbType)
{
    std::shared_lock lock(g_plovLock);
    const DbType *t = findType(dbType);
    return t != nullptr && t->readCache;
}

bool isDbObjSupportWriteCache(const char *dbType)
{
    std::shared_lock lock(g_plovLock);
    const DbType *t = findType(dbType);
    return t != nullptr && t->writeCache;
}

bool isDbObjSupportImportExport(const char *dbType)
{
    std::shared_lock lock(g_plovLock);
    const DbType *t = findType(dbType);
    return t != nullptr && t->exportable;
}

u8 getDbObjStartPriority(const char *dbType)
{
    std::shared_lock lock(g_plovLock);
    const DbType *t = findType(dbType);
    // A type may itself be loaded with priority 255, so use isDBTypeExist to tell whether it is
    // known.
    return t != nullptr ? t->priority : 0xFF;
}

s32 findAllRegistedDbType(char (**types)[PLOV_DB_TYPE_LEN], u32 *count) { return listTypes(false, 0, types, count); }

s32 findAllRegistedDbTypeByPriority(u8 priority, char (**types)[PLOV_DB_TYPE_LEN], u32 *count)
{
    return listTypes(true, priority, types, count);
}

void freeRegistedDbTypeList(char (*types)[PLOV_DB_TYPE_LEN]) { free(types); }

}  // extern "C"
