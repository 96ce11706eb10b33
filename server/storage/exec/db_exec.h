// The two executions a request processor runs for a package: writes as one
// SQLite transaction with a savepoint per request, reads one at a time.
// Every database fact they read is storage's own (store type, consensus id,
// versions); what admission alone knows travels on the request.
#ifndef VORN_SERVER_STORAGE_DB_EXEC_H
#define VORN_SERVER_STORAGE_DB_EXEC_H

#include "server/storage/exec/db_req.h"

// Runs every operation of the request archive; *refused is set when the
// archive itself is at fault (unreadable, or a code its type does not allow).
s32 parseMutiDbOper(DbDiskReq *req, DbProcReqContext *context, bool *refused);
// 0 when a package's first request follows the version its copy holds (or
// is a metadata-database write at the service schema version).
s32 checkSnapshotVersionOfReq(const DbDiskReq *req, u16 mode);
s32 execDBWriteOp(VornReqPackage *package);
s32 execDBReadOp(VornReqPackage *package);
// True for SQLite result codes that every copy meets alike on the same
// statement and values (constraint, type, missing table or column), as
// opposed to errors of the node's environment (disk full, I/O, corruption,
// busy, memory).
bool isDeterministicSqlError(s32 code);
// True for the refusals of the server's own rules that a row or its post
// step answers (a name, store type, key or value that does not fit, no room
// for one more database): the same on every copy, apart from -1, which may
// also mean that memory ran out.
bool isDeterministicRefusal(s32 ret);

#endif
