// The record of a database instance (DbInstInfo) and the types and sizes it
// is made of: store, media and processor mode, instance and queue states,
// name and queue lengths, and the metadata database's name. The registry
// that lists the records and its calls are db_inst.h; code that only reads
// or passes a record needs this header alone.
#ifndef VORN_SERVER_STORAGE_DB_INST_RECORD_H
#define VORN_SERVER_STORAGE_DB_INST_RECORD_H

#include "outside/nodefabric/cluster_queue.h"
#include "platform/types.h"
#include "server/core/serv_facts.h"
#include "server/storage/sql/sqlite_pool.h"

// The store types the instance lookups of serv_facts.h answer.
enum DbStoreType : u32 {
    DB_STORE_DISK = VORN_INST_STORE_DISK,
    DB_STORE_VIEW = VORN_INST_STORE_VIEW,
    DB_STORE_MEMORY = VORN_INST_STORE_MEMORY,
    DB_STORE_UNKNOWN = VORN_INST_STORE_UNKNOWN,
};
enum DbMediaType : u32 { DB_MEDIA_STORE = 0, DB_MEDIA_CACHE = 1, DB_MEDIA_NVRAM = 2, DB_MEDIA_NONE = 3 };
enum ProcessorMode : u32 { PROC_MODE_DISK = 0, PROC_MODE_CACHE = 1, PROC_MODE_MEMORY = 2 };
enum DbInstState : u8 {
    DB_INST_INIT = 0,
    DB_INST_RECOVERING = 1,
    DB_INST_READY = 2,
    DB_INST_VIEW_RELOADING = 3,
    DB_INST_NOT_READY = 4,
};
// A database's queueState: busy while its disk-mode write queue is filled
// to 80 % or more, normal again at 75 % or less.
enum DbQueueState : u8 { DB_QUEUE_NORMAL = 0, DB_QUEUE_BUSY = 1 };

constexpr u32 VORN_DB_NAME_LEN = 32;
constexpr u32 VORN_VIEW_TABLES_LEN = 1000;
constexpr u32 VORN_PROC_MODE_NUM = 3;
constexpr u32 VORN_WRITE_QUEUE_CAPACITY = 8192;
constexpr u32 VORN_READ_QUEUE_CAPACITY = 2048;
constexpr u32 VORN_SERVICE_SCHEMA_VERSION = 20170937;
constexpr u32 VORN_REQ_TYPE_READ = 1;
constexpr u32 VORN_REQ_TYPE_WRITE = 2;
// addDbReqToInstanceQueue: the queue is full; nothing was added and the
// request is still the caller's.
constexpr s32 VORN_DB_REQ_QUEUE_FULL = -4;
// addDbReqToInstanceQueue: the database has no such queue.
constexpr s32 VORN_DB_REQ_NO_QUEUE = 3;

#define VORN_CFG_DB_NAME "vorn_metadata.db"
#define VORN_CFG_DB_TYPE "vorn_metadata"

struct DbInstInfo {
    char dbName[VORN_DB_NAME_LEN];
    char dbType[VORN_DB_NAME_LEN];
    DbStoreType storeType;
    s32 refCount;
    s32 dbId;
    s32 paxosInstId;
    u64 snapshotVersion;
    u64 diskQueueVersion;
    u64 realCacheVersion;
    u64 realDiskVersion;
    u32 schemaVersion;
    u64 importSeq;
    u8 isSupportExport;
    SqliteConnPool connPool[VORN_PROC_MODE_NUM];
    u8 poolReady[VORN_PROC_MODE_NUM];
    CLUSTER_QUEUE_S *writeQueue[VORN_PROC_MODE_NUM];
    CLUSTER_QUEUE_S *readQueue[VORN_PROC_MODE_NUM];
    u8 isSupportCache;
    u8 isSupportWriteCache;
    DbMediaType mediaType;
    char parentDbName[VORN_DB_NAME_LEN];
    u32 viewMode;
    char viewTables[VORN_VIEW_TABLES_LEN];
    u8 startPriority;
    DbInstState instState;
    u8 runStatus;
    u8 queueState;
    u64 reqCtrlStartVersion;
    u32 virOption;
    u8 isStarting;
};

#endif
