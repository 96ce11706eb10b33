// What storage asks of neighbouring subsystems while it loads and runs SQL:
// the schema catalogue (descriptions of tables added by upgrades), the
// virtual databases read from the metadata database, the admission check
// units and degraded databases. Storage's own steps (the views' records, the
// expired-file clean-up, the malformed-file removal, the database
// directories) are called directly, and the product serial number is one of
// the server's facts.
// The composition root installs what each subsystem offers; the absent
// defaults say "nothing there": no catalogue entry, nothing to save, nothing
// to remove.
#ifndef VORN_SERVER_STORAGE_STORAGE_PEERS_H
#define VORN_SERVER_STORAGE_STORAGE_PEERS_H

#include <stdlib.h>

#include "outside/objdesc/objdesc.h"
#include "outside/sysfacts/sysfacts.h"
#include "platform/types.h"
#include "server/core/subsys_ops.h"
#include "server/proto/vorn_msg_code.h"
#include "server/storage/instance/db_inst.h"
#include "server/storage/sql/schema_rows.h"

struct VornStoragePeers {
    // A description built from the catalogue entry of a database's table
    // (freed with freeSchemaPlovObj), or NULL when the catalogue has none.
    PLOV_OBJ_DESC_S *(*schemaPlovObj)(s32 dbId, const char *objName) = [](s32, const char *) {
        return static_cast<PLOV_OBJ_DESC_S *>(nullptr);
    };
    void (*freeSchemaPlovObj)(PLOV_OBJ_DESC_S *desc) = [](PLOV_OBJ_DESC_S *desc) { free(desc); };
    s32 (*addVirDbInfo)(s32 virDbId, const char *virDbName, u32 status, s32 realDbId, const char *realDbName,
                        const char *dbType, u32 sn) =
        [](s32, const char *, u32, s32, const char *, const char *, u32) { return 0; };
    s32 (*vornAddDegradeDbInfo)(s32 dbId, const char *name, const char *dbType) =
        [](s32, const char *, const char *) { return 0; };
    s32 (*removeDBCheckUnitFromList)(s32 dbId) = [](s32) { return 0; };
    s32 (*startCheckSchemaUpgrade)(u8 priority) = [](u8) { return 0; };
    s32 (*startOpsCheckModule)(u8 priority) = [](u8) { return 0; };
    s32 (*stopOpsCheckModule)() = [] { return 0; };
    // The schema catalogue takes a table upgraded in a database's file (0,
    // the catalogue owns it now), replacing a table of the same name; -1
    // leaves it the caller's. Without a catalogue every copy refuses alike.
    s32 (*adoptSchemaTable)(s32 dbId, SchemaTableInfo *table) = [](s32, SchemaTableInfo *) {
        return static_cast<s32>(VORN_ERR_REQ_REFUSED);
    };
    // The catalogue forgets a table deleted from a database's file, as the
    // delete took its schema rows; 0 also when the catalogue never had it.
    s32 (*dropSchemaTable)(s32 dbId, const char *tableName) = [](s32, const char *) { return 0; };
    // After an import: the schema upgrade of the named database's new file,
    // and the admission check data of that database; 0 or -1. Without the
    // upgrade subsystem there is no newer schema to bring the file to, and
    // without admission checks no check data to build: both answer 0.
    s32 (*upgradeDbFile)(const char *dbName) = [](const char *) { return 0; };
    s32 (*loadSingleDBInfo)(const char *dbName) = [](const char *) { return 0; };
    // When a database's instance restarts on a new file (an import or a
    // restore): the schema catalogue reloads that database's entry from the
    // file, so the tables added there are known and stale fields are gone;
    // 0 or -1. Without a catalogue there is nothing to reload.
    s32 (*reloadSchemaOfDb)(s32 dbId) = [](s32) { return 0; };
};

const VornStoragePeers &storagePeers();
// Whether an upgraded table can be taken into the schema catalogue once its
// upgrade is applied (a catalogue is installed); without it an upgrade-table
// request is refused at admission, as its apply would fail on every copy.
bool isSchemaUpgradeServed();
// Installs the peers by the one rule of the subsystem tables (null slots keep
// the absent answer; their count is returned); null restores them all.
u32 setStoragePeers(const VornStoragePeers *peers);
VornStoragePeers absentStoragePeers();

#endif
