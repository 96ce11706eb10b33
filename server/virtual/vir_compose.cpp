/*
 * Hooks the virtual-database functions into the pointer tables that the core, storage and
 * publication hand in. Nothing else runs here: the builders just assign pointers, so a table has
 * to be filled before its owner calls through it.
 */
#include "server/virtual/vir_compose.h"

#include "server/virtual/vir_check.h"
#include "server/virtual/vir_conv.h"
#include "server/virtual/vir_db_info.h"
#include "server/virtual/vir_manager.h"
#include "server/virtual/vir_schema_upgrade.h"

void offerVirtualToCore(VornVirtualOps &ops)
{
    ops.checkMsgOperateVirDb = checkMsgOperateVirDb;
    ops.startCheckVirDbImportUpdate = startCheckVirDbImportUpdate;
    ops.reloadAfterImport = reloadVirDbAfterImport;
    ops.virDbNameTaken = virDbNameTaken;
}

void offerVirtualToStoragePeers(VornStoragePeers &peers) { peers.addVirDbInfo = addLoadedVirDbInfo; }

void offerVirtualToPublish(VornPubEnv &env)
{
    env.isNeedConversionPubData = isNeedConversionPubData;
    env.requestArchiveObjReversion = requestArchiveObjReversion;
}
