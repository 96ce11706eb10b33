// What storage asks of neighbouring subsystems while it loads and runs SQL:
// the schema catalogue (descriptions of tables added by upgrades), the views
// and virtual databases read from the metadata database, the admission check
// units and degraded databases, the expired-file clean-up of a new instance.
// Each subsystem registers its own; the absent defaults say "nothing there":
// no catalogue entry, nothing to save, nothing to remove.
#ifndef VORN_SERVER_STORAGE_STORAGE_PEERS_H
#define VORN_SERVER_STORAGE_STORAGE_PEERS_H

#include "outside/objdesc/objdesc.h"
#include "platform/types.h"
#include "server/storage/db_inst.h"
#include "server/storage/schema_rows.h"

struct VornStoragePeers {
    // A description built from the catalogue entry of a database's table
    // (freed with freeSchemaPlovObj), or NULL when the catalogue has none.
    PLOV_OBJ_DESC_S *(*schemaPlovObj)(s32 dbId, const char *objName);
    void (*freeSchemaPlovObj)(PLOV_OBJ_DESC_S *desc);
    s32 (*saveViewInfoToDbList)(const char *name, const char *srcName, u32 viewMode, const char *viewTables);
    s32 (*addVirDbInfo)(s32 virDbId, const char *virDbName, u32 status, s32 realDbId, const char *realDbName,
                        const char *dbType, u32 sn);
    s32 (*vornAddDegradeDbInfo)(s32 dbId, const char *name, const char *dbType);
    s32 (*removeDBCheckUnitFromList)(s32 dbId);
    s32 (*cleanExpiredDbFile)(const char *name);
    s32 (*getClusterProductSN)(char *sn, u32 len);
    s32 (*startCheckSchemaUpgrade)(u8 priority);
    s32 (*startOpsCheckModule)(u8 priority);
    s32 (*stopOpsCheckModule)();
    // At the stop of a database: 1 when its file must be removed as malformed
    // (another node holds a valid copy), then its removal and the clean-up of
    // its error record; the consensus-log exception of a destroyed instance.
    s32 (*isNeedRemoveMalformedDbFile)(const DbInstInfo *info);
    s32 (*removeMalformedDbFile)(const DbInstInfo *info);
    void (*clearDbMalformedStatus)(s32 dbId);
    void (*handlePaxosLogException)(s32 dbId, s32 paxosInstId);
    s32 (*getAllViewInfoFromCfgDb)();
    s32 (*makeAllDbDirectory)();
    s32 (*makeDbDirectoryByPrio)(u8 priority, u32 media);
    // The schema catalogue takes a table upgraded in a database's file (0,
    // the catalogue owns it now), replacing a table of the same name; -1
    // leaves it the caller's.
    s32 (*adoptSchemaTable)(s32 dbId, SchemaTableInfo *table);
    // After an import: the schema upgrade of the named database's new file,
    // and the admission check data of that database; 0 or -1. Without the
    // upgrade subsystem there is no newer schema to bring the file to, and
    // without admission checks no check data to build: both answer 0.
    s32 (*upgradeDbFile)(const char *dbName);
    s32 (*loadSingleDBInfo)(const char *dbName);
};

const VornStoragePeers &storagePeers();
void setStoragePeers(const VornStoragePeers *peers);
VornStoragePeers absentStoragePeers();

#endif
