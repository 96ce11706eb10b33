// View databases: read-only copies of some tables of a parent database, kept
// as a file in the memory cache directory and rebuilt from the parent's file
// by the outside view scripts (export, clean, import) when the view starts
// and whenever a client asks for a flush.
#ifndef VORN_SERVER_STORAGE_VIEW_DB_H
#define VORN_SERVER_STORAGE_VIEW_DB_H

#include "platform/types.h"
#include "server/storage/instance/db_inst.h"

// Records the view information of a view and counts it on its parent.
s32 saveViewInfoToDbList(const char *viewName, const char *parentName, u32 viewMode, const char *viewTables);
s32 addParentDbInstdbRefCount(const char *parentName);
s32 delParentDbInstdbRefCount(const char *viewName);
// A pointer to the parent name inside the live record (valid while the view
// stays listed).
s32 getParentDbName(const char *viewName, char **parentName);
// A 1000-byte copy of the view's table list (the caller frees it).
s32 getViewTablesByDbId(s32 dbId, char **viewTables);
// Builds the view file (directory, export, import) / rebuilds it (export,
// clean, import).
s32 prepareViewFileOfInst(DbInstElement *element);
s32 reloadViewFileOfInst(DbInstElement *element);
// A client's flush: the view is rebuilt from its parent (master only).
s32 flushDbInst(s32 dbId);

#endif
