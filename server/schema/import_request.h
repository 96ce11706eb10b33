// The master's admission of an import (opcode 56): the request is read and
// checked (a database name that is one path component, the package on the
// sender's own node in an allowed directory, the named database ready), one
// task at a time (another is answered busy), and the task is started.
#ifndef VORN_SERVER_SCHEMA_IMPORT_REQUEST_H
#define VORN_SERVER_SCHEMA_IMPORT_REQUEST_H

#include "platform/types.h"

// 0 when the named database may be imported (3 when it does not exist, a
// new database then), 4 when it exists but is not ready.
s32 checkImportCondition(const char *dbName);
s32 procVornImportReq(void *msg, u32 length);

#endif
