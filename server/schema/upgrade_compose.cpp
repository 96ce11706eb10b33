/*
 * Fills the function slots through which the core, storage and request code reach the schema
 * upgrade and the degraded databases, with small adapters where the signatures differ.
 */
#include "server/schema/upgrade_compose.h"

#include "server/schema/degrade_db.h"
#include "server/schema/upgrade_version.h"

namespace {

// The result is dropped, so a caller is not told when the version was not set.
void setServiceSchema(u32 version) { (void)setServiceSchemaVersion(version); }

s32 addDegradeDb(s32 dbId, const char *name, const char *dbType)
{
    return vornAddDegradeDbInfo(static_cast<u32>(dbId), name, dbType);
}

}  // namespace

void offerUpgradeToCore(VornUpgradeOps &ops) { ops.setServiceSchemaVersion = setServiceSchema; }

void offerDegradeToStorageOps(VornStorageOps &ops) { ops.vornProcessDegradeDb = vornProcessDegradeDb; }

void offerUpgradeToStoragePeers(VornStoragePeers &peers)
{
    peers.vornAddDegradeDbInfo = addDegradeDb;
    peers.startCheckSchemaUpgrade = startCheckSchemaUpgrade;
    peers.upgradeDbFile = upgradeDbFile;
}

void offerUpgradeToRequest(VornReqEnv &env) { env.getServiceSchemaVersion = getServiceSchemaVersion; }
