// Whether a damaged local copy of a database (or its damaged consensus log)
// may be deleted when the database service stops: only when another node
// holds a valid copy, so the last copy of a database is never deleted.
#ifndef VORN_SERVER_STORAGE_DB_MALFORMED_H
#define VORN_SERVER_STORAGE_DB_MALFORMED_H

#include "platform/types.h"
#include "server/storage/instance/db_inst.h"

// 1 when another node holds a valid copy (without the NVRAM write cache: when
// the database works on more than one node), else 0.
s32 isExistValidNode(const DbInstInfo *info);
// 1 when the local copy is damaged and another valid copy exists.
s32 isNeedRemoveMalformedDbFile(const DbInstInfo *info);

#endif
