// Snapshot versions of database instances: the four counters of a record,
// their start from the file's stored version, the answers to the consensus
// library, and the recovery waits that hold a start until the databases have
// caught up with consensus.
#ifndef VORN_SERVER_STORAGE_DB_VERSION_H
#define VORN_SERVER_STORAGE_DB_VERSION_H

#include "platform/types.h"
#include "server/storage/instance/db_inst.h"

s32 setDbSnapshotVersion(s32 paxosInstId);
s32 setDbSnapshotVersionOfDiskQueue(s32 dbId);
s32 setDbRealCacheSnapshotVersion(s32 dbId);
s32 updateDbRealCacheSnapshortVersion(s32 dbId);
s32 setDbRealDiskSnapshotVersion(s32 dbId);
s32 updateDbRealDiskSnapshortVersion(s32 dbId);

s32 getDbSnapshotVersion(s32 paxosInstId, u64 *out);
s32 getDbRealSnapshotVersion(s32 paxosInstId, u64 *out);
s32 getDbRealDiskSnapshotVersion(s32 paxosInstId, u64 *out);
s32 getDbSnapshotVersionOfDiskQueue(s32 dbId, u64 *out);
s32 getDbRealSnapVersion(s32 dbId, u64 *out);
s32 getDbSnapshotVersionByDbName(const char *name, u64 *out);

s32 initSnapshotVersionOfInst(s32 dbId, u32 mode);
s32 initSnapshotVersionOfAllInst(u8 priority);
s32 queryCfgVersion(s32 dbId, u64 *a, u64 *b, u64 *c, u32 *schema);
s32 querySnapshotVersion(s32 dbId, u64 *snapshot, u64 *diskQueue, u64 *realCache, u64 *realDisk, u32 *schema);
s32 getSnapshotVersionOfAllInst(u8 priority);
void setSnapshotVersionByInst(const DbInstElement *copy);
s32 initAllDbSnapshotVersionOfDisk();
s32 querySnapshotByDBName(const char *path, u64 *out);

s32 waitCfgDbRecovery(s32 paxosInstId);
s32 waitAllDbRecoveryByPriority(u8 priority);
s32 isAllDbRecoveryByPriority(u8 priority);
void handleDbRecoveryResultByPriority(u8 priority);

// A disk record of a start priority takes part in the per-priority steps.
bool isDiskInstOfPriority(const DbInstInfo &info, u8 priority);

#endif
