// Filling the catalogue from the databases' schema meta tables: per start
// priority at start of work, one database again when its instance restarts
// on a new file, and the whole catalogue emptied when the database service
// stops.
#ifndef VORN_SERVER_SCHEMA_SCHEMA_LOAD_H
#define VORN_SERVER_SCHEMA_SCHEMA_LOAD_H

#include "platform/types.h"
#include "server/storage/sql/schema_rows.h"

// How the catalogue reads a database's schema meta tables; tests replace it.
struct SchemaDbReader {
    // The stored tables, names only, as a list linked by next; 0 or -1.
    s32 (*readTableNames)(s32 dbId, SchemaTableInfo **first);
    // One stored table (tableName set on entry): its key, attributes and
    // fields; 0 or -1. A table not stored comes back without key or fields.
    s32 (*readTable)(s32 dbId, SchemaTableInfo *table);
};
// Installs a reader; null restores the one that reads the database files.
void setSchemaDbReader(const SchemaDbReader *reader);

// Do and undo of the database-service step "load schema data from db".
s32 loadSchemaOfDb(u8 startPriority);
s32 destorySchemaOfDb();
s32 loadSchemeByDbId(s32 dbId);
// Replaces the database's entry with what its file holds now.
s32 reloadSchemaOfDb(s32 dbId);
s32 loadSchemaTableInfoFromDb(s32 dbId, const char *tableName, SchemaTableInfo *table);
// Removes a deleted database's entry under the write lock; 0, -1 when absent.
s32 removeSchemaOfDb(s32 dbId);

#endif
