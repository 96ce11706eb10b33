// The two executions a request processor runs for a package: writes as one
// SQLite transaction with a savepoint per request, reads one at a time.
#ifndef VORN_SERVER_REQUEST_DB_EXEC_H
#define VORN_SERVER_REQUEST_DB_EXEC_H

#include "server/request/request.h"

// Runs every operation of the request archive; *refused is set when the
// archive itself is at fault (unreadable, or a code its type does not allow).
s32 parseMutiDbOper(DbDiskReq *req, DbProcReqContext *context, bool *refused);
s32 checkSnapshotVersionOfReq(s32 dbId, u16 mode, u64 version);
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
