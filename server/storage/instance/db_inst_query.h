// Queries over the instance registry that other subsystems ask: copies by id,
// priority, name or real-database role, schema versions, export support, the
// test that every disk copy has reached its consensus version, and two hooks
// the consensus library calls for a database's consensus instance.
#ifndef VORN_SERVER_STORAGE_DB_INST_QUERY_H
#define VORN_SERVER_STORAGE_DB_INST_QUERY_H

#include "platform/types.h"
#include "server/storage/instance/db_inst.h"

// Copies into a caller-owned list (release with freeInstElementList).
s32 dumpDbInstById(s32 dbId, DbInstList *list);
s32 dumpDbInstByPrio(u8 priority, DbInstList *list);
s32 getRealDBInsts(DbInstList *list);
s32 getDbInstanceByName(const char *name, DbInstList *list);
// The schema version of the copy with the id in the caller's list.
s32 getDbSchemaByDbId(const DbInstList *list, s32 dbId, u32 *schemaVersion);
s32 updateDbInstSchemaById(s32 dbId, u32 schemaVersion);
s32 checkDbSupportExport(const char *name);
s32 checkDbisRealdbByDbId(s32 dbId);
s32 isDbInstIsStart(const DbInstElement *element);
// 1 when every disk database's copy is at its consensus instance's version.
s32 isSnapShotAndPaxosVersionEqual();
// Consensus hooks.
s32 isNeedStopPaxosRetry(s32 paxosInstId);
void paxosHandleLogFileException(s32 paxosInstId);

#endif
