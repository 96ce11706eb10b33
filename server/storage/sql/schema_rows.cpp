/*
 * Creates and frees table records that own a doubly linked list of fields and can themselves be
 * chained through next.
 */
#include "server/storage/sql/schema_rows.h"

#include <stdlib.h>

#include "server/storage/storage_log.h"

SchemaTableInfo *generateSchemaTableInfo()
{
    // Zeroed memory gives an empty field list, which appendSchemaField depends on.
    auto *table = static_cast<SchemaTableInfo *>(calloc(1, sizeof(SchemaTableInfo)));
    if (table == nullptr) {
        VORN_LOG_WARN("VORN_SCHEMA:Alloc mem fail");
    }
    return table;
}

void appendSchemaField(SchemaTableInfo *table, SchemaFieldInfo *field)
{
    // The table takes over the field and later releases it with free, so it must come from malloc
    // or calloc.
    field->next = nullptr;
    field->prev = table->fieldLast;
    if (table->fieldLast != nullptr) {
        table->fieldLast->next = field;
    } else {
        table->fieldFirst = field;
    }
    table->fieldLast = field;
    table->fieldNum++;
}

void destorySchemaTableInfo(SchemaTableInfo *table)
{
    if (table == nullptr) {
        return;
    }
    SchemaFieldInfo *f = table->fieldFirst;
    while (f != nullptr) {
        SchemaFieldInfo *next = f->next;
        free(f);
        f = next;
    }
    free(table);
}

void destorySchemaTableList(SchemaTableInfo *first)
{
    while (first != nullptr) {
        // Read before the table is freed.
        SchemaTableInfo *next = first->next;
        destorySchemaTableInfo(first);
        first = next;
    }
}
