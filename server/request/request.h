// Request admission and completion: the public entry points. The records a
// request shares with storage, whose executor runs it, and the building and
// submission of requests are storage's (db_req.h, db_submit.h,
// db_executor.h).
#ifndef VORN_SERVER_REQUEST_REQUEST_H
#define VORN_SERVER_REQUEST_REQUEST_H

#include <sqlite3.h>

#include <string>
#include <vector>

#include "outside/nodefabric/archive.h"
#include "platform/types.h"
#include "server/core/serv_facts.h"
#include "server/request/request_env.h"
#include "server/storage/exec/db_executor.h"
#include "server/storage/exec/db_req.h"
#include "server/storage/exec/db_submit.h"

// The processor mode a database's requests run in: 0 disk, 1 its cache
// copy, 2 a database without a disk copy.
u16 getDbProcessorMode(s32 dbId);

// Admission: queue a client request for its check (0: the message is taken).
s32 addRequestIntoCheckQueue(void *msg, s32 length, u16 type);

// Init-table rows and the stop of work.
s32 initCheckHandler();
void exitCheckHandler();
// The executor's processors, with the abnormal period of the disk copy's
// failures opened before they start and ended before they stop (the
// suspend and resume of processors are storage's, db_executor.h).
s32 initDBProcessorManager();
void exitDBProcessorManager();
s32 hangAllCheckProcessor();
s32 wakeupAllCheckProcessor();

// Requests in flight to write-cache databases.
void addCurTotalReqNum(s32 dbId, u64 serialNum);
void reduceCurTotalReqNum(s32 dbId, u64 serialNum);
// A decided or dropped write leaves the database's writes in flight.
s32 delDbSetReqToList(s32 dbId, u64 serialNum);
void clearCurTotalReqNum();
u16 getCurTotalReqNum();

// A database's id by its name as the instance lookups answer it, or -1 when
// no database of that name is known (in-memory databases have ids from -2
// downward).
inline s32 lookupDbIdByName(const char *name)
{
    s32 dbId = -1;
    return vornInstLookup().dbIdByName(name, &dbId) == 0 ? dbId : -1;
}

#endif
