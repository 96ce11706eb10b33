// The memory pools of view databases: their files built from their parents
// and their pools opened per start priority (the start-up step "proc view"
// and its undo) or by name (a database stopped and started on command), and
// the reload of the view definitions from the metadata database. In-memory
// databases share the memory pool: the per-priority undo keeps theirs, the
// undo of a failed step closes them too.
#ifndef VORN_SERVER_STORAGE_DB_VIEW_CONN_H
#define VORN_SERVER_STORAGE_DB_VIEW_CONN_H

#include "platform/types.h"
#include "server/storage/instance/db_inst.h"

// Reads every row of view_info_record and records it on its view (the row
// handler saves it through storage's peers); 0 or -1.
s32 getAllViewInfoFromCfgDb();

// Copies of the view databases (id not 0) of a priority, or of a name, into
// a caller-owned list (release with freeInstElementList); 0 or -1.
s32 getViewInsts(u8 priority, DbInstList *list);
s32 getViewInstsByName(const char *name, DbInstList *list);
// Builds the view file of every copy in the list; each build's result is
// only logged (a view whose file failed opens on what is there).
s32 getViewDbFileOfInst(DbInstList *list);

// Opens (closes) the memory pool of a listed record: the caller holds the
// registry's write lock. Closing discards the file with its directory.
s32 initConnMemOfInst(DbInstInfo *info, u32 capacity);
s32 finiConnMemOfInst(DbInstInfo *info);

s32 initConnViewOfAllInst(u32 capacity, u8 priority);
// The "proc view" step of a priority and its undo.
s32 startDbViewConnect(u8 priority);
s32 stopDbViewConnect();
// Close the memory pools of every instance but the in-memory databases
// (finiConnMemOfAllInst) or of every instance (closeDbViewConnect); 0.
s32 finiConnMemOfAllInst();
s32 closeDbViewConnect();

// By name: -1 for a name without a view instance, as for any failure.
s32 initConnViewOfInstByName(const char *name, u32 capacity);
s32 finiConnMemOfInstByName(const char *name);
s32 startDbViewConnectByName(const char *name);
s32 stopDbViewConnectByName(const char *name);

#endif
