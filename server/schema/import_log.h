// The metadata records an import writes, as one replicated set on the
// metadata database sent by the master to its own server (opcode 45): the
// new import sequence of every imported database that exists, a new record
// for one that does not; and the set that takes them back when the import
// fails before any server serves the imported copies.
#ifndef VORN_SERVER_SCHEMA_IMPORT_LOG_H
#define VORN_SERVER_SCHEMA_IMPORT_LOG_H

#include <string>
#include <vector>

#include "outside/nodefabric/archive.h"
#include "platform/types.h"

struct ImportTask;

// The set request of the records of the named databases (types from the
// master's staged metadata database); null when it cannot be built.
ARCHIVE_OBJ_S *buildImportLogSet(const std::vector<std::string> &names);
// The set that puts the records of the named databases back as they were
// before buildImportLogSet's: an existing database's import sequence is its
// current one again, a new database's record is deleted.
ARCHIVE_OBJ_S *buildImportUndoSet(const std::vector<std::string> &names);
// Builds and sends the set; its acknowledgement completes the task's action.
// 0 when sent.
s32 writeImportLog(ImportTask *task);
s32 undoImportLog(ImportTask *task);

#endif
