// The life of database instances: opening their pools, making sure each file
// has its version, id and business tables, reading their versions, creating
// and starting their consensus instances and waiting for them, and undoing
// it all. The steps are rows of the database-service flows, run once per
// start priority; single instances are started and stopped by name.
#ifndef VORN_SERVER_STORAGE_DB_SERVICE_H
#define VORN_SERVER_STORAGE_DB_SERVICE_H

#include "platform/types.h"
#include "server/storage/instance/db_inst.h"

constexpr u8 VORN_DB_POOL_CONNS = 4;

// Database-service steps.
s32 startDbInstance(u8 priority);
s32 startMirrorDbInstance(u8 priority);
s32 startPaxosInstanceOfDb(u8 priority);
s32 waitDbRecovery(u8 priority);
s32 stopDbInstance();
s32 stopPaxosInstanceOfDb();

s32 startDbInstanceByName(const char *name);
s32 stopDbInstanceByName(const char *name);

// Pools. For a listed record the caller holds the registry's write lock.
s32 initConnOfInst(DbInstInfo *info, u32 capacity, u32 mode);
s32 initConnDiskOfInst(DbInstInfo *info, u32 capacity);
s32 initConnDiskOfAllInst(u32 capacity, u8 priority);
s32 initConnDiskOfInstByName(const char *name, u32 capacity);
s32 finiConnDiskOfInstByName(const char *name);
s32 initConnWriteCacheOfAllInst(u32 capacity, u8 priority);

s32 initDbInst(DbInstElement *element);
s32 initDbPaxosInst(DbInstElement *element);
s32 initDbIdInfoOfInst(s32 dbId, u32 mode);
s32 initDbInfoOfAllInst(u8 priority);
// Creates every business table of the database's type that is missing.
s32 initDbTablesOfInst(s32 dbId, u32 mode, const char *dbType);

s32 closeDbConnect();
void setDirtyNodeInvalid();

#endif
