/*
 * Turns catalogue tables into heap-allocated object descriptions and compares table and field
 * schemas. A reader calls schemaPlovObj, which finds the table under the catalogue's read lock and
 * has generatePlovObjFromSchemaTable copy it into one block: the header, then the attribute
 * entries. A marker at the start of the block identifies it later, and freeSchemaPlovObj relies on
 * that marker to decide whether to free.
 */
#include "server/schema/schema_plov.h"

#include <stdlib.h>
#include <string.h>

#include "platform/sql_name.h"
#include "platform/text_copy.h"
#include "server/proto/vorn_log.h"
#include "server/schema/schema_catalogue.h"

namespace {

// The terminating NUL is left out, so the marker is written and compared as 53 bytes.
constexpr size_t kMagicLen = sizeof(VORN_PLOV_FROM_SCHEMA_MAGIC) - 1;
static_assert(kMagicLen == 53, "the marker of built descriptions");
constexpr u64 kCaseInsensitiveKey = 1;  // table attribute bit 0
constexpr u64 kUpgradeAccess = 2;       // table attribute bit 1

// The description's names are NUL-terminated within their 128 bytes.
void copyName(char *out, const char *name) { vornCopyText(out, PLOV_NAME_LEN, name); }

}  // namespace

// Writes *desc only on success; after -1 the caller's pointer is unchanged.
s32 generatePlovObjFromSchemaTable(const SchemaTableInfo *table, PLOV_OBJ_DESC_S **desc)
{
    if (table == nullptr || desc == nullptr) {
        VORN_LOG_WARN("VORN_SCHEMA:null ptr.");
        return -1;
    }
    // One zeroed entry more than the fields: the registry's accessors step
    // onto the entry after the last attribute, so it must be there.
    size_t bytes = sizeof(PLOV_OBJ_DESC_S) + sizeof(PLOV_ATTR_DESC_S) * (static_cast<size_t>(table->fieldNum) + 1);
    // Zeroing matters beyond the end entry: the byte after the marker and the attribute fields not
    // set below stay 0. Two fields give room for three entries.
    auto *d = static_cast<PLOV_OBJ_DESC_S *>(calloc(1, bytes));
    if (d == nullptr) {
        VORN_LOG_WARN("VORN_SCHEMA:alloc mem fail.");
        return -1;
    }
    memcpy(d->marker, VORN_PLOV_FROM_SCHEMA_MAGIC, kMagicLen);
    copyName(d->objName, table->tableName);
    d->version = PLOV_RECORD_VERSION;
    copyName(d->keyName, table->keyName);
    d->attrNum = table->fieldNum;
    d->upgradeAccess = (table->extendAttr & kUpgradeAccess) != 0 ? 1 : 0;
    // The attribute bit means the opposite of this flag, hence the swapped values: attributes 0
    // give 1, while attributes 1 or 3 give 0.
    d->caseSensitive = (table->extendAttr & kCaseInsensitiveKey) != 0 ? 0 : 1;
    PLOV_ATTR_DESC_S *attrs = getFirstAttrDesc(d);
    s32 i = 0;
    for (const SchemaFieldInfo *f = table->fieldFirst; f != nullptr; f = f->next, ++i) {
        // Guards against a list longer than fieldNum. With fieldNum 2, a third field would
        // overwrite the zeroed end entry and a fourth would run past the block, so extra fields
        // are logged and skipped.
        if (i >= static_cast<s32>(table->fieldNum)) {
            VORN_LOG_WARN("VORN_SCHEMA:unexpect i:%d, num%u.", i, (unsigned)table->fieldNum);
            continue;
        }
        PLOV_ATTR_DESC_S *a = &attrs[i];
        copyName(a->attrName, f->name);
        copyName(a->aliasName, f->name);
        a->size = f->size;
        a->count = 1;
        a->type = f->type;
        a->version = PLOV_RECORD_VERSION;
        a->reserved3 = 0;
        a->extendAttr = f->extendAttr;
    }
    *desc = d;
    return 0;
}

s32 isPlovObjFromSchemaTable(const PLOV_OBJ_DESC_S *desc)
{
    if (desc == nullptr) {
        VORN_LOG_WARN("VORN_SCHEMA:null ptr.");
        return 0;
    }
    return memcmp(desc->marker, VORN_PLOV_FROM_SCHEMA_MAGIC, kMagicLen) == 0 ? 1 : 0;
}

void freeSchemaPlovObj(PLOV_OBJ_DESC_S *desc)
{
    // The null test comes first so that freeing NULL does not log a warning.
    if (desc != nullptr && isPlovObjFromSchemaTable(desc) == 1) {
        free(desc);
    }
}

// The result is a copy, so it stays valid after the lock is released; the caller frees it. NULL
// can mean an unknown table or a failed build, and only the latter is logged here.
PLOV_OBJ_DESC_S *schemaPlovObj(s32 dbId, const char *objName)
{
    if (objName == nullptr) {
        return nullptr;
    }
    PLOV_OBJ_DESC_S *desc = nullptr;
    lockReadDbsSchemaList();
    SchemaTableInfo *t = findTableSchemaFromDbsList(dbId, objName);
    if (t != nullptr && generatePlovObjFromSchemaTable(t, &desc) != 0) {
        VORN_LOG_WARN("VORN_SCHEMA:generate dbid:%d, table:%s info plov fail.", dbId, objName);
        desc = nullptr;
    }
    unlockDbsSchemaList();
    return desc;
}

s32 markSchemaTableExistType(SchemaTableInfo *table, u16 type)
{
    if (table == nullptr) {
        VORN_LOG_WARN("VORN_SCHEMA:NULL ptr");
        return -1;
    }
    table->existType = type;
    for (SchemaFieldInfo *f = table->fieldFirst; f != nullptr; f = f->next) {
        f->existType = type;
    }
    return 0;
}

// A strict subset by field name: equal field counts give 0 even for identical tables, and types
// and sizes are not compared. A table without fields is a subset of one that has some.
s32 aTableSchemaIsSubSetOfBTableSchema(const SchemaTableInfo *a, const SchemaTableInfo *b)
{
    if (a == nullptr || b == nullptr || a->fieldNum >= b->fieldNum) {
        return 0;
    }
    for (const SchemaFieldInfo *f = a->fieldFirst; f != nullptr; f = f->next) {
        // The lookup takes a non-const table; b is only searched here.
        if (findFieldSchemaFromTableByName(const_cast<SchemaTableInfo *>(b), f->name) == nullptr) {
            return 0;
        }
    }
    return 1;
}

// A null on either side, or on both, counts as different. existType is left out of the comparison,
// so the same field marked differently still matches.
s32 compareSchemaField(const SchemaFieldInfo *x, const SchemaFieldInfo *y)
{
    if (x == nullptr || y == nullptr) {
        VORN_LOG_WARN("VORN_SCHEMA:NULL ptr");
        return 0;
    }
    return x->size == y->size && x->type == y->type && x->extendAttr == y->extendAttr &&
                   isSameSqlName(x->name, y->name, VORN_SCHEMA_NAME_LEN)
               ? 1
               : 0;
}
