// Start and stop of single database instances: disk databases (their disk
// file, caches and consensus instance), view databases and in-memory
// databases; the start of a database after an import; the removal of the
// files of an older database that bore the same name.
#ifndef VORN_SERVER_STORAGE_DB_INST_START_H
#define VORN_SERVER_STORAGE_DB_INST_START_H

#include "outside/nodefabric/archive.h"
#include "platform/types.h"
#include "server/storage/instance/db_inst.h"

// Starts take a listed element; 0 or -1. A disk database that fails is
// destroyed by its caller; view and in-memory databases remove themselves.
s32 startDiskDbInst(DbInstElement *element);
s32 startViewDbInst(DbInstElement *element);
s32 startDdDbInst(DbInstElement *element);
// Stops by name; always 0.
s32 stopDiskDbInst(const char *dbName);
s32 stopViewDbInst(const char *dbName);
s32 stopDdDbInst(const char *dbName);

// The two steps of an import. The first reads the named database's row from
// the metadata database; its row handler creates (or replaces) the listed
// record. The second starts that record as a disk database, upgrades its new
// file, builds its check data, sets it ready and removes the directories of
// its earlier imports. Both 0 or -1; a failed start undoes nothing.
s32 getSingleDbinstFromCfgDb(const char *dbName);
s32 startSingleInstanceByName(const char *dbName);

// Reads the value of a key of db_info_tbl from a database file into a
// 256-byte buffer; 0 or -1.
s32 queryDbInfo(const char *path, const char *key, char out[256]);
// Removes the files of an instance's name when they belong to an older
// database of that name; 0.
s32 cleanExpiredDbFile(const char *dbName);

// Removes the write-cache instances (shared to separated conversion); 0.
s32 destoryNonMirrorInst();

#endif
