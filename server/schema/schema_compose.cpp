/*
 * Connects the catalogue to storage and request execution by filling function slots in the
 * structures those two use. Most slots take a catalogue function directly; the two adapters here
 * turn schema data into strings, callbacks and plain vectors, so callers need not handle catalogue
 * types or locks.
 */
#include "server/schema/schema_compose.h"

#include "server/schema/schema_plov.h"

namespace {

// A stored table's schema for the upgrade-table check: 0 with the name left
// empty when the database does not store the table.
s32 loadSchemaTable(s32 dbId, const char *tableName, std::string *name, std::string *key, u64 *attrs,
                    void (*addField)(void *out, const char *name, u16 type, u32 size, u64 attrs), void *out)
{
    if (tableName == nullptr || name == nullptr || key == nullptr || attrs == nullptr || addField == nullptr) {
        return -1;
    }
    // A scratch table filled from the database, not from the catalogue, so no catalogue lock is
    // taken.
    SchemaTableInfo *t = generateSchemaTableInfo();
    if (t == nullptr) {
        return -1;
    }
    s32 ret = loadSchemaTableInfoFromDb(dbId, tableName, t);
    // A stored table always has its key: nothing read means not stored.
    if (ret == 0 && (t->keyName[0] != '\0' || t->fieldNum != 0)) {
        *name = t->tableName;
        *key = t->keyName;
        *attrs = t->extendAttr;
        for (SchemaFieldInfo *f = t->fieldFirst; f != nullptr; f = f->next) {
            // The name points into the scratch table, which is destroyed below, so the callback
            // has to copy what it keeps.
            addField(out, f->name, f->type, f->size, f->extendAttr);
        }
    } else {
        // Also reached when the load failed; the return value tells that apart from a table that
        // is not stored.
        name->clear();
    }
    destorySchemaTableInfo(t);
    return ret;
}

// Returns 0 for a database with an entry, 1 for one without and -1 for a null out. Tables are
// appended, so earlier contents of out stay.
s32 getDbSchemaTables(s32 dbId, std::vector<VornSchemaTable> *out)
{
    if (out == nullptr) {
        return -1;
    }
    lockReadDbsSchemaList();
    SchemaDbInfo *db = findDbSchemaFromList(dbId);
    if (db != nullptr) {
        for (const SchemaTableInfo *t : db->tables) {
            VornSchemaTable table {t->tableName, {}};
            for (const SchemaFieldInfo *f = t->fieldFirst; f != nullptr; f = f->next) {
                table.fields.emplace_back(f->name);
            }
            out->push_back(std::move(table));
        }
    }
    unlockDbsSchemaList();
    return db != nullptr ? 0 : 1;
}

}  // namespace

// Sets only the catalogue's slots and leaves the others in peers as they were.
void offerSchemaToStoragePeers(VornStoragePeers &peers)
{
    peers.schemaPlovObj = schemaPlovObj;
    peers.freeSchemaPlovObj = freeSchemaPlovObj;
    peers.adoptSchemaTable = adoptSchemaTable;
    peers.dropSchemaTable = dropSchemaTable;
    peers.reloadSchemaOfDb = reloadSchemaOfDb;
}

void offerSchemaToRequest(VornReqEnv &env)
{
    env.loadSchemaTable = loadSchemaTable;
    env.getDbSchemaTables = getDbSchemaTables;
    env.delSchemaDbFromList = removeSchemaOfDb;
}
