// The cache copy of a read-cache database: made afresh from the disk copy
// (an online backup, so a live database in WAL mode copies whole) each time
// its cache pool opens, and served through that pool (processor mode 1).
#ifndef VORN_SERVER_STORAGE_CACHE_FILE_H
#define VORN_SERVER_STORAGE_CACHE_FILE_H

#include "platform/types.h"
#include "server/storage/instance/db_inst.h"

// For a listed record the caller holds the registry's write lock.
s32 prepareCacheFileOfInst(DbInstElement *element);
s32 clearCacheFileOfInst(DbInstElement *element);
s32 initConnCacheOfInst(DbInstElement *element, u32 capacity);
s32 finiConnCacheOfInst(DbInstElement *element);

// These take the registry's lock themselves.
s32 initConnCacheOfInstByName(const char *name, u32 capacity);
s32 finiConnCacheOfInstByName(const char *name);
s32 initConnCacheOfAllInst(u32 capacity, u8 priority);
s32 finiConnCacheOfAllInst();
s32 closeDbCacheConnect();
// The "proc cache" step of a start priority and its undo.
s32 startDbCacheConnect(u8 priority);
s32 stopDbCacheConnect();

#endif
