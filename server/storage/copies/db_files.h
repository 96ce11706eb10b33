// Files of one database on disk and their removal: the directories of an
// older database that bore the same name, a damaged local copy, and a damaged
// consensus log. Each kind of file is matched by its exact name pattern, so a
// removal of one kind never touches another (a database named "paxos..." keeps
// its consensus log, a database "a" never takes "a_b"'s files with it).
#ifndef VORN_SERVER_STORAGE_DB_FILES_H
#define VORN_SERVER_STORAGE_DB_FILES_H

#include <string>

#include "platform/types.h"
#include "server/storage/instance/db_inst.h"

// "<name>_<digits>": a directory of the database (one per import sequence).
bool isDbDirEntryOf(const char *dbName, const std::string &entry);
// "<name>", "<name>-wal", "<name>-shm", "<name>-journal": the SQLite file and
// its companions.
bool isDbFileEntryOf(const char *dbName, const std::string &entry);
// "paxos_<name>_<digits>-magic.log", "...-history.log" and
// "paxos_<name>-epoch.log": the consensus log of the database.
bool isPaxosLogEntryOf(const char *dbName, const std::string &entry);

// Removes every directory of the name in the store and NVRAM roots.
void cleanDbFile(const char *dbName);
// Removes the damaged local copy of a database (its SQLite files only).
void removeMalformedDbFile(const DbInstInfo *record);
// Removes the consensus log files of a database, in its store and then its
// NVRAM directory.
void removeMalformedPaxosLogFile(const DbInstInfo *record);

#endif
