// Records of tables and fields added by schema upgrades, as the schema
// catalogue keeps them and the schema tables store them.
#ifndef VORN_SERVER_STORAGE_SCHEMA_ROWS_H
#define VORN_SERVER_STORAGE_SCHEMA_ROWS_H

#include "platform/types.h"

constexpr u32 VORN_SCHEMA_NAME_LEN = 128;
// Bit value of a field's attribute bits: member of the multi-column index.
constexpr u64 VORN_SCHEMA_FIELD_MULTI_INDEX = 2;

struct SchemaFieldInfo {
    SchemaFieldInfo *next;
    SchemaFieldInfo *prev;
    u32 size;
    u16 type;
    u64 extendAttr;
    u16 existType;
    char name[VORN_SCHEMA_NAME_LEN];
};

struct SchemaTableInfo {
    char tableName[VORN_SCHEMA_NAME_LEN];
    char keyName[VORN_SCHEMA_NAME_LEN];
    u16 existType;
    u64 extendAttr;
    u16 fieldNum;
    SchemaFieldInfo *fieldFirst;
    SchemaFieldInfo *fieldLast;
    SchemaTableInfo *next;  // lists of tables (command 44)
};

SchemaTableInfo *generateSchemaTableInfo();
void appendSchemaField(SchemaTableInfo *table, SchemaFieldInfo *field);
void destorySchemaTableInfo(SchemaTableInfo *table);
// Frees a list of tables linked by next.
void destorySchemaTableList(SchemaTableInfo *first);

#endif
