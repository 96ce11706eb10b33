// The metadata database ("vorn_metadata.db"): its own record and consensus
// instance, its start before all other databases, the loading of every
// business instance from its rows, its membership changes and the product
// serial number kept in it.
#ifndef VORN_SERVER_STORAGE_CFG_DB_H
#define VORN_SERVER_STORAGE_CFG_DB_H

#include "platform/types.h"

// Load filters of getAllInstFromCfgDb.
constexpr u32 VORN_LOAD_NON_MIRROR = 0;
constexpr u32 VORN_LOAD_MIRROR = 1;
constexpr u32 VORN_LOAD_ALL = 3;

s32 startServCfgDb();
s32 startServMirrorCfgDb();
s32 stopServCfgDb();
s32 startLoadAllDbInst();
s32 stopLoadAllDbInst();
s32 startLoadMirrorInst();
s32 stopLoadMirrorInst();
s32 startLoadNonMirrorInst();

s32 createCfgDbInst();
s32 destoryCfgDbInst();
s32 addCfgDBToInstance(s32 paxosInstId);
s32 createCfgDbPaxos(s32 *paxosInstId);
s32 startServCfgPaxosInst();
s32 stopServCfgPaxosInst();
s32 destoryServCfgPaxosInst();
s32 startServCfgDbInst();
s32 startServMirrorCfgDbInst();

s32 createCfgDbTable(u32 mode);
s32 queryVornCfgVsersion(u64 *a, u64 *b, u64 *c, u32 *schema);
s32 setCfgDbVersion(u64 snapshot, u64 realCache, u64 disk, u32 schema);
s32 getAllInstFromCfgDb(u32 filter);

s32 shrinkCfgDbInst();
s32 reconfCfgDbInst();
s32 reconfRollBackCfgDbInst();

// Undo of the init row "init plov": the object descriptions are released.
s32 vornPLOVExit();

s32 createCfgProSNTable(const char *path);
s32 queryCfgProSN(const char *path, char out[32]);

#endif
