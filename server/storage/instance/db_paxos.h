// The consensus instance of each database: its creation with the server's
// callbacks, membership and log options, and the start, stop and
// reconfiguration of the instances of many databases at once.
#ifndef VORN_SERVER_STORAGE_DB_PAXOS_H
#define VORN_SERVER_STORAGE_DB_PAXOS_H

#include "platform/types.h"
#include "server/storage/instance/db_inst.h"
#include "server/storage/paxos_binding.h"

using PaxosAsyncFn = s32 (*)(s32 paxosInstId, WaitContext *context);

u8 getConsistentType();
// The server's callback table; slots 1, 2 and 5 to 7 belong to replication
// and the instance hooks, which fill them when they register.
VornPaxosCallbacks &dbPaxosCallbacks();
s32 createDbPaxosInst(const DbInstInfo *record, u8 consistent, u8 dbChoseSqlite, s32 *paxosInstId);
s32 initPaxosOfInst(DbInstElement *record);
s32 initPaxosOfAllInst(u8 priority);
s32 startPaxosOfInst(s32 paxosInstId);
s32 procAllPaoxsInstSync(PaxosAsyncFn fn);
s32 procAllPaoxsInstSyncByPriority(PaxosAsyncFn fn, u8 priority);
s32 stopAllPaxosInst();
s32 startPaxosOfAllInstByPriority(u8 priority);
s32 stopPaxosOfAllInstByPriority(u8 priority);
s32 confPaxosOfAllInstByPriority(u8 priority);
s32 startAllPaxosInstOfSeparate(u8 priority);
s32 tryStartAllPaxosInstOfSeparate(u8 priority);
s32 stopAllPaxosInstOfSeparate();
s32 shrinkDbInst(DbMediaType media, s32 paxosInstId, s32 dbId);
s32 shrinkAllDbInst();
s32 reconfAllDbInst();
s32 rollbackReconfAllDbInst();
// Stops and destroys a record's consensus instance and clears its id (the
// library may give the id to another database afterwards).
void finiDbPaxosInst(const char *dbName);

#endif
