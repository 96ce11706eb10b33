// The directories of deleted databases on a node that missed the deletion:
// a node that was standby (or down) when a database was deleted keeps its
// old copy's directory; once it has loaded the databases the metadata
// lists, the directories of databases it no longer lists go.
#ifndef VORN_SERVER_STORAGE_DB_DIR_SWEEP_H
#define VORN_SERVER_STORAGE_DB_DIR_SWEEP_H

#include <string>

#include "platform/types.h"

// The database name of a store directory ("<name>_<import sequence>"),
// when the entry has that form and holds the database's file or its
// consensus log; "" otherwise.
std::string dbNameOfStoreDir(const std::string &root, const std::string &entry);
// Removes every database directory under the store root whose database is
// not listed (the metadata database's own is never touched): the number
// removed.
u32 removeDirsOfUnlistedDbs();

#endif
