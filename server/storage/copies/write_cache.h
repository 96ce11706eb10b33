// Write-cache (NVRAM) databases: opening the NVRAM copy of a database and the
// two pools of the metadata database, opening and closing a database's store
// pool by id, and closing the store copies of one start priority with the
// writes still queued for them.
#ifndef VORN_SERVER_STORAGE_WRITE_CACHE_H
#define VORN_SERVER_STORAGE_WRITE_CACHE_H

#include "platform/types.h"
#include "server/storage/instance/db_inst.h"

// Opens the NVRAM pool (processor mode 1) of a live record (a listed one or
// g_cfgDbInst; the caller holds no registry lock) and makes sure the copy has
// its tables, its version table and its id. A database without write-cache
// support opens nothing and gives 0. A failure after the pool is open leaves
// it open.
s32 initConnWriteCacheOfInst(DbInstInfo *info, u32 capacity);
// The metadata database's NVRAM and store pools, 4 connections each.
s32 createWriteCacheCfgDbConn();
s32 createDiskCfgDbConn();

// The store pool of a database by id (0: the metadata database).
s32 initConnDiskOfInstByDbId(s32 dbId, u32 capacity);
s32 finiConnDiskOfInstByDbId(s32 dbId);

// Closes the store pools of the disk and in-memory databases of a priority
// and frees every request still waiting in their store write queues; their
// NVRAM pools stay open.
void finiConnDiskOfAllInst(u8 priority);

#endif
