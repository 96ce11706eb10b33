// Questions about a database's cache copy (read cache or NVRAM write cache)
// that the request side asks: is it served from the cache, must the disk copy
// still receive a write, which version is its real one; and the pause of the
// write-cache databases while the write mode changes.
#ifndef VORN_SERVER_STORAGE_CACHE_QUERY_H
#define VORN_SERVER_STORAGE_CACHE_QUERY_H

#include "platform/types.h"

// 1 when the database is served from its cache copy (its cache pool is open).
s32 getDbIsSupportCacheOfDbInst(s32 dbId);
// 1 when the disk copy must still receive a write done in processorMode.
s32 isNeedWriteDisk(s32 dbId, u32 processorMode);
// 0 with the real version (cache copy when the database has one, else disk
// copy), or -1 with 0.
s32 getDbRealSnapshotVersionById(s32 dbId, u64 *version);
// Notes the real version of every disk database as the start of a
// request-control cycle.
void setCycleReqCtrlInfo();

// Run status of write-cache databases: 0 normal, 1 pause.
void chgDbWriteCacheInstRunStatus(s32 dbId, u8 status);
void chgWriteCacheInstRunStatus(u8 status);
u8 getCfgDbRunStatus();
// The database's write-cache support; 0 when unknown.
u8 isDbSupportWriteCacheByName(const char *name);
// A business database's write-cache support, by id: false when unknown.
bool isBusinessDbSupportWriteCache(s32 dbId);

#endif
