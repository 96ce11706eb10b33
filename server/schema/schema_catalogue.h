// The schema catalogue: per database, the tables that upgrade-table requests
// added (or widened), each with its fields, as the database's schema meta
// tables hold them. One read-write lock, g_allDbSchemaLock, guards the whole
// catalogue; every finder returns pointers into it, valid only while the
// caller holds that lock.
#ifndef VORN_SERVER_SCHEMA_SCHEMA_CATALOGUE_H
#define VORN_SERVER_SCHEMA_SCHEMA_CATALOGUE_H

#include <pthread.h>

#include <vector>

#include "platform/types.h"
#include "server/storage/sql/schema_rows.h"

// Exist types of tables and fields.
constexpr u16 SCHEMA_EXIST_UNSET = 0;
constexpr u16 SCHEMA_EXIST_NEW = 1;
constexpr u16 SCHEMA_EXIST_IN_PLOV = 2;
constexpr u16 SCHEMA_EXIST_IN_DB = 3;

// One database that has schema rows (never the metadata database). The
// entry owns its tables.
struct SchemaDbInfo {
    s32 dbId;
    pthread_rwlock_t lock;
    std::vector<SchemaTableInfo *> tables;
};

extern pthread_rwlock_t g_allDbSchemaLock;

s32 initVornSchemaManager();
s32 finiVornSchemaManager();

void lockReadDbsSchemaList();
void lockWriteDbsSchemaList();
void unlockDbsSchemaList();
s32 lockReadTablesSchemaListOfDb(SchemaDbInfo *db);
s32 lockWriteTablesSchemaListOfDb(SchemaDbInfo *db);
s32 unlockTablesSchemaListOfDb(SchemaDbInfo *db);

// Database entries; the caller holds the write lock where the list changes.
SchemaDbInfo *generateSchemaDbInfo(s32 dbId);
s32 addDbSchemaToSchemaList(SchemaDbInfo *db);
SchemaDbInfo *findDbSchemaFromList(s32 dbId);
s32 delSchemaDbFromList(s32 dbId);
void destorySchemaDbInfo(SchemaDbInfo *db);
// Removes and frees every entry, under the write lock.
void clearDbsSchemaList();

// Tables of an entry.
s32 addTableSchemaToDb(SchemaDbInfo *db, SchemaTableInfo *table);
SchemaTableInfo *findTableSchemaFromDb(SchemaDbInfo *db, const char *name);
s32 delTableSchemaOfDb(SchemaDbInfo *db, const char *name);
SchemaTableInfo *findTableSchemaFromDbsList(s32 dbId, const char *name);
// A deep copy into out (its fields freshly allocated), under the read lock;
// -1 when not found or short of memory (fields copied so far stay in out).
s32 dumpTableSchemaFromDbsList(s32 dbId, const char *name, SchemaTableInfo *out);

// Fields.
SchemaFieldInfo *findFieldSchemaFromTableByName(SchemaTableInfo *table, const char *name);
SchemaFieldInfo *findFieldSchemaFromDbsList(s32 dbId, const char *table, const char *field);
s32 dumpFieldSchemaFromDbsList(s32 dbId, const char *table, const char *field, SchemaFieldInfo *out);

// An applied upgrade: the table, marked stored, replaces the table of that
// name in the database's entry (taking over the fields the upgrade did not
// name, which stay stored), or starts a new entry. 0 and the catalogue owns
// the table; -1 and it stays the caller's.
s32 adoptSchemaTable(s32 dbId, SchemaTableInfo *table);
// A table deleted from a database's file leaves its entry (under the write
// lock); 0 also when the entry has no such table, -1 for a null name.
s32 dropSchemaTable(s32 dbId, const char *name);

#endif
