// Request admission and execution: the public entry points and the records
// the storage back end shares with it (the request context and the table of
// database operations it registers).
#ifndef VORN_SERVER_REQUEST_REQUEST_H
#define VORN_SERVER_REQUEST_REQUEST_H

#include <sqlite3.h>

#include <string>
#include <vector>

#include "outside/nodefabric/archive.h"
#include "platform/types.h"
#include "server/core/serv_facts.h"
#include "server/request/request_env.h"

constexpr u32 VORN_REQ_READ = 1;
constexpr u32 VORN_REQ_WRITE = 2;
constexpr u32 VORN_PACKAGE_MAX = 30;
constexpr u32 VORN_PROCESSOR_MODE_NUM = 3;

// Times handed over with a decided consensus value.
struct PaxosResolution {
    u64 arrivalTime;
    u64 checkStartTime;
    u64 proposalTime;
    u64 decisionTime;
};

// What a proposal carries through consensus (allocated with new by the
// admission; replication frees it with delete once the value is decided).
struct ProposalContext {
    u64 serialNum;
    s32 dbId;
    u64 arrivalTime;
    u64 checkStartTime;
    u64 submitTime;
    u64 decisionTime;
    ARCHIVE_OBJ_S *archive;
};

struct DbDiskReq {
    u64 version;
    s32 dbId;
    s32 createdStoreType;
    u64 serialNum;
    u32 reqType;
    ARCHIVE_OBJ_S *reqArchive;
    ARCHIVE_OBJ_S *resultArchive;
    ARCHIVE_OBJ_S *admissionArchive;
    void *msg;
    s32 msgLength;
    void (*doneCallback)(DbDiskReq *req);
    s32 result;
    u16 processorMode;
    u64 arrivalTime;
    u64 checkStartTime;
    u64 proposalTime;
    u64 decisionTime;
    u64 execStartTime;
    u64 doneTime;
    // Set by the write execution when this request alone failed on a
    // deterministic statement error inside its savepoint (its SQLite code);
    // the package as a whole committed.
    s32 ownFailure;
    // While its done callback runs: the flag of its package slot, which a
    // callback that hands the request on (disk copy) sets before the request
    // leaves, so the package release never touches it again.
    bool *handedOnFlag;
};

struct VornReqPackage {
    DbDiskReq *reqs[VORN_PACKAGE_MAX];
    u16 count;
    u32 reqType;
    u16 processorMode;
    s32 dbId;
    u16 processorIndex;
    bool handedOn[VORN_PACKAGE_MAX];
};

// One table of a statement: its name and the name of its object description.
struct DbCtxTable {
    std::string table;
    std::string objName;
};

// A version row read by operation 20.
struct RecordVersionRow {
    s64 version;
    std::string key;
};

constexpr u32 VORN_CTX_SQL_LEN = 9224;

struct DbProcReqContext {
    s32 dbId;
    u16 processorMode;
    sqlite3 *conn;
    ARCHIVE_OBJ_S *resultArchive;
    u32 reqFlags;
    char sqlText[VORN_CTX_SQL_LEN];
    std::vector<std::string> bindValues;
    std::vector<DbCtxTable> tables;
    std::vector<std::string> setValues;
    std::vector<std::string> setColumns;
    u32 setColumnNum;
    u32 setColumnNameLen;
    char versionTable[192];
    u32 sqlResult;
    // Operation 20 (read record versions): it selects queryColumns (key
    // column first, version column second) from tables[0] with queryWhere,
    // whose "?" take bindValues in order, and appends one row per result row.
    std::string queryColumns;
    std::string queryWhere;
    std::vector<RecordVersionRow> *recordVersions;
    // The request being executed is the server's own write (its serial id
    // names a server): it may write the rows of the server's tables.
    bool serverOwnWrite = false;
};

using DbDiskOpFunc = s32 (*)(ARCHIVE_OBJ_S *archive, DbProcReqContext *context);
struct DbDiskOp {
    u64 opCode;
    DbDiskOpFunc pre;
    DbDiskOpFunc exec;
    DbDiskOpFunc post;
};

// Operation table (registered once at start by the SQL back end).
s32 regDbDiskOps(const DbDiskOp *rows, u32 count);
u32 findOpIndex(u64 code);
s32 execDbDiskOp(u64 code, ARCHIVE_OBJ_S *archive, DbProcReqContext *context);
s32 createAndExecDbOper(u64 code, ARCHIVE_OBJ_S *archive, DbProcReqContext *context);

// Contexts.
DbProcReqContext *createDbProcReqContext(u32 dbId, u32 processorMode);
DbProcReqContext *createDbProcReqContextByDbid(s32 dbId);
s32 destoryDbProcReqContext(DbProcReqContext *context);
u16 getDbProcessorMode(s32 dbId);

// Requests.
DbDiskReq *createDbDiskReq();
void freeDbDiskReq(DbDiskReq *req);
void destoryDbDiskReq(DbDiskReq *req);

// The entry of requests for the database processors. 0 when queued (the
// archives and message are taken); otherwise they stay the caller's: 3 when
// the database has no queue, VORN_REQ_QUEUE_FULL when its queue is full (a
// request with a resolution, already decided, is retried until it fits and
// never refused for it), -1 on allocation failure.
s32 insertDBReqToQueue(u32 dbId, u64 serialNum, u64 version, ARCHIVE_OBJ_S *reqArchive,
                       ARCHIVE_OBJ_S *admissionArchive, void *msg, s32 msgLength, u32 reqType, s32 createdStoreType,
                       const PaxosResolution *resolution);
s32 insertDBReqToInstanceQueue(u32 dbId, DbDiskReq *req, u32 processorMode, u32 reqType);
// The done callback of a write of the disk copy.
void handleDbRequestStep2Done(DbDiskReq *req);

// Admission: queue a client request for its check (0: the message is taken).
s32 addRequestIntoCheckQueue(void *msg, s32 length, u16 type);

// Init-table rows and the stop of work.
s32 initCheckHandler();
void exitCheckHandler();
s32 initDBProcessorManager();
void exitDBProcessorManager();
s32 hangAllCheckProcessor();
s32 wakeupAllCheckProcessor();
s32 hangAllDbProcessor();
s32 wakeupAllDbProcessor();
s32 hangDbProcessor(s32 dbId);
s32 wakeupDbProcessor(s32 dbId);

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
