// The table of database operations: one row per object opcode of a request
// archive, with the functions that run before, as and after the object. Request
// execution runs the objects of every request through it (execDbDiskOp), and
// storage runs its own single operations the same way.
#ifndef VORN_SERVER_STORAGE_DISK_OP_TABLE_H
#define VORN_SERVER_STORAGE_DISK_OP_TABLE_H

#include "server/storage/exec/db_req.h"

constexpr u32 VORN_SQLITE_OPER_NUM = 51;
extern const DbDiskOp g_sqliteOperTbl[VORN_SQLITE_OPER_NUM];

// Hands the table to request execution; once, before any database opens.
s32 regSqliteToDbDiskOps();
// The init-table row "init sqlite".
s32 initSqlite();

// Creates the tables of one database (the metadata database's own, or every
// table of its type that is missing), then its schema meta tables.
s32 initDbTable(s32 dbId, const char *dbType, u16 processorMode);
// Operation 99 on a fresh context of the database and mode.
s32 createSchemaMetaTable(s32 dbId, u16 processorMode);

// Row functions (archive, context) -> 0 / -1 or the named result code.
s32 insertDbInfoToCfg(ARCHIVE_OBJ_S *archive, DbProcReqContext *context);
s32 updateDbInst(ARCHIVE_OBJ_S *archive, DbProcReqContext *context);
s32 deleteDbInfoFromCfg(ARCHIVE_OBJ_S *archive, DbProcReqContext *context);
s32 deleteDbInst(ARCHIVE_OBJ_S *archive, DbProcReqContext *context);
s32 openDb(ARCHIVE_OBJ_S *archive, DbProcReqContext *context);
s32 closeDb(ARCHIVE_OBJ_S *archive, DbProcReqContext *context);
s32 flushDb(ARCHIVE_OBJ_S *archive, DbProcReqContext *context);
s32 querySingleDbInstInfo(ARCHIVE_OBJ_S *archive, DbProcReqContext *context);
s32 parseDbId(ARCHIVE_OBJ_S *archive, DbProcReqContext *context);
s32 createScanConn(ARCHIVE_OBJ_S *archive, DbProcReqContext *context);
s32 execSqliteScan(ARCHIVE_OBJ_S *archive, DbProcReqContext *context);
s32 getRecordVersion(ARCHIVE_OBJ_S *archive, DbProcReqContext *context);
s32 parseSchemaTableInfo(ARCHIVE_OBJ_S *archive, DbProcReqContext *context);
s32 upgradeDbSchema(ARCHIVE_OBJ_S *archive, DbProcReqContext *context);
s32 procAfterUpdateSchema(ARCHIVE_OBJ_S *archive, DbProcReqContext *context);

#endif
