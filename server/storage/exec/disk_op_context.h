// The SQL context behind each operation context of request execution: the
// staging texts of a scan or a set, the connection, and the slot that carries
// a command's input record or result. It lives as long as the operation
// context holds its connection (one read request, or one write package) and
// is dropped when that connection goes back to its pool.
#ifndef VORN_SERVER_STORAGE_DISK_OP_CONTEXT_H
#define VORN_SERVER_STORAGE_DISK_OP_CONTEXT_H

#include "server/storage/exec/db_req.h"
#include "server/storage/sql/sql_context.h"

// The SQL context of an operation context, made on first use, with the
// context's database, mode and connection; NULL on allocation failure.
SqlExecContext *diskOpSqlContext(DbProcReqContext *context);
// Forgets the SQL context bound to a connection (when it returns to a pool or
// its operation context ends).
void dropDiskOpSqlContext(sqlite3 *conn);
// Runs one SQL command on the operation context; a SQLite failure is also
// recorded in the context's sqlResult, where request execution reads it.
s32 runDiskOpSql(u64 cmd, void *input, DbProcReqContext *context);
// Runs an operation on a fresh operation context of the database and mode
// (NULL archive allowed). The result slot of the SQL context starts as
// *result (NULL, or the record a row reads or fills) and is handed back in
// *result after the run: a row that reads a value leaves it there in a block
// the caller frees. -1 when no context could be made.
s32 execDiskOpOnDb(u64 code, ARCHIVE_OBJ_S *archive, s32 dbId, u16 mode, void **result);
// The same on a connection of the caller's own (DB id -1 in the context).
s32 execDiskOpOnConn(u64 code, ARCHIVE_OBJ_S *archive, sqlite3 *conn, void **result);

#endif
