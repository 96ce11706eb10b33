// Tables and fields for the catalogue's tests, built as the storage layer
// builds them from an upgrade record.
#ifndef VORN_SERVER_SCHEMA_SCHEMA_TEST_SUPPORT_H
#define VORN_SERVER_SCHEMA_SCHEMA_TEST_SUPPORT_H

#include <stdio.h>
#include <stdlib.h>

#include <initializer_list>

#include "server/storage/sql/schema_rows.h"

namespace schema_test {

struct FieldRow {
    const char *name;
    u16 type;
    u32 size;
    u64 attrs;
};

// Without a key the first field's name is used, so fields must not be empty then. The caller owns
// the table.
inline SchemaTableInfo *makeTable(const char *name, std::initializer_list<FieldRow> fields, u64 attrs = 0,
                                  const char *key = nullptr)
{
    SchemaTableInfo *t = generateSchemaTableInfo();
    snprintf(t->tableName, sizeof(t->tableName), "%s", name);
    snprintf(t->keyName, sizeof(t->keyName), "%s", key != nullptr ? key : fields.begin()->name);
    t->extendAttr = attrs;
    for (const FieldRow &r : fields) {
        // Allocated with calloc so that a test can release a field with free, and so that members
        // not set here start at zero.
        auto *f = static_cast<SchemaFieldInfo *>(calloc(1, sizeof(SchemaFieldInfo)));
        snprintf(f->name, sizeof(f->name), "%s", r.name);
        f->type = r.type;
        f->size = r.size;
        f->extendAttr = r.attrs;
        // Nothing here sets fieldNum; the count the tests expect comes from appending.
        appendSchemaField(t, f);
    }
    return t;
}

}  // namespace schema_test

#endif
