// A request on its way through a database instance: the request, the
// package of requests a processor runs in one go, the operation context a
// request runs on (its connection and the staging of its statements), and
// the table of database operations every object of a request archive runs
// through. Storage executes them; admission builds the requests.
#ifndef VORN_SERVER_STORAGE_DB_REQ_H
#define VORN_SERVER_STORAGE_DB_REQ_H

#include <sqlite3.h>

#include <string>
#include <vector>

#include "outside/nodefabric/archive.h"
#include "platform/types.h"

constexpr u32 VORN_REQ_READ = 1;
constexpr u32 VORN_REQ_WRITE = 2;
constexpr u32 VORN_PACKAGE_MAX = 30;
constexpr u32 VORN_PROCESSOR_MODE_NUM = 3;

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
    // A metadata-database write whose version is the service schema version
    // (the schema's own upgrade): admission knows that version and marks it;
    // the execution then takes it without the version check.
    bool atSchemaVersion;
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

// Operation table (registered once at start by the SQL back end). Each
// object runs its row's pre, exec and post functions in that order; the
// first that fails ends it with its result.
s32 regDbDiskOps(const DbDiskOp *rows, u32 count);
u32 findOpIndex(u64 code);
s32 execDbDiskOp(u64 code, ARCHIVE_OBJ_S *archive, DbProcReqContext *context);
s32 createAndExecDbOper(u64 code, ARCHIVE_OBJ_S *archive, DbProcReqContext *context);


// Operation contexts: one holds a pooled connection of its database and mode
// (none for DB id -1) until it is destroyed; NULL when no connection is free.
DbProcReqContext *createDbProcReqContext(u32 dbId, u32 processorMode);
s32 destoryDbProcReqContext(DbProcReqContext *context);

// Requests: free releases the archives, destroy the message as well.
DbDiskReq *createDbDiskReq();
void freeDbDiskReq(DbDiskReq *req);
void destoryDbDiskReq(DbDiskReq *req);

#endif
