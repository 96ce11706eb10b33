// Degraded databases: after the software went back to a release that does not
// know some database types, the metadata database may still list databases of
// those types. The master notes each such database when it loads its
// instance records, and a periodic pass asks the master's server to delete
// each one with an ordinary delete-database request; an entry leaves the list
// once the deletion succeeded or the database is gone.
//
// A deletion goes by name, so before each request the entry's id and type
// are compared with the database that now carries the name: a database
// created under that name after the entry was written (its earlier deletion
// done, the answer lost) is another database and is kept; the entry is
// dropped.
#ifndef VORN_SERVER_SCHEMA_DEGRADE_DB_H
#define VORN_SERVER_SCHEMA_DEGRADE_DB_H

#include <string>
#include <vector>

#include "outside/nodefabric/archive.h"
#include "platform/types.h"
#include "server/core/vorn_context.h"

constexpr u32 VORN_DEGRADE_NAME_LEN = 32;

struct DegradeDbEntry {
    u32 dbId;
    char dbName[VORN_DEGRADE_NAME_LEN];
    char dbType[VORN_DEGRADE_NAME_LEN];
};

// One request's context, owned by the request until its acknowledgement.
struct DegradeDbDelCtx {
    u32 dbId;
    char dbName[VORN_DEGRADE_NAME_LEN];
    char dbType[VORN_DEGRADE_NAME_LEN];
};

s32 initVornDegradeHanle();
void exitVornDegradeHanle();

s32 vornAddDegradeDbInfo(u32 dbId, const char *name, const char *type);
void vornDeleteDegradeDbInfoByName(const char *name);
// The periodic pass (the log manager's row, every 300 s).
s32 vornProcessDegradeDb();
s32 vornProcessDeleteDegradeDb(const DegradeDbEntry *entry);
s32 procVornDeleteDegradeDbAck(s32 result, void *ackArchive, void *context);

// The entries, in order (for the console and tests).
std::vector<DegradeDbEntry> dumpDegradeDbList();

// How the pass reaches the master; tests replace it (null restores).
struct DegradeDbLink {
    s32 (*masterId)(u16 *nid);
    s32 (*send)(u16 nodeId, ARCHIVE_OBJ_S *archive, u64 opcode, VornAckCallback callback, void *ctx);
};
void setDegradeDbLink(const DegradeDbLink *link);

#endif
