#include "server/storage/storage_compose.h"

#include "server/storage/cfg_db.h"
#include "server/storage/column_lookup.h"
#include "server/storage/db_inst.h"
#include "server/storage/db_paxos.h"

namespace {

// The metadata database's group exists only once its start step has created
// it; before that there is no group to change, as on a node without
// databases.
bool hasCfgGroup() { return g_cfgDbInst.dbId == 0 && g_cfgDbInst.paxosInstId >= 0; }

s32 reconfCfgGroup() { return hasCfgGroup() ? reconfCfgDbInst() : 0; }
s32 rollBackCfgGroup() { return hasCfgGroup() ? reconfRollBackCfgDbInst() : 0; }
s32 shrinkCfgGroup() { return hasCfgGroup() ? shrinkCfgDbInst() : 0; }

}  // namespace

VornStorageOps vornStorageTable()
{
    VornStorageOps ops;
    ops.reconfCfgDbInst = reconfCfgGroup;
    ops.reconfAllDbInst = reconfAllDbInst;
    ops.reconfRollBackCfgDbInst = rollBackCfgGroup;
    ops.shrinkCfgDbInst = shrinkCfgGroup;
    ops.shrinkAllDbInst = shrinkAllDbInst;
    return ops;
}

void bindVornStorageNeighbours() { initStorageColumnLookup(); }
