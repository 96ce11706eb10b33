// Each server's part of the restore of the configuration databases. First
// every server fetches the master's backup file, unpacks it apart from
// everything it serves and checks each copy ("fetch cfgdb", opcode 81); then
// every server puts the copies of its configuration databases into new
// instance directories, one import sequence up ("restore cfgdb", opcode 82).
// Nothing a running instance uses is touched: the master then records the
// new directories through a replicated write and has every server restart
// the databases by name, so each starts a fresh consensus log on the
// restored file, as an import does.
#ifndef VORN_SERVER_SCHEMA_CFGDB_RESTORE_STAGE_H
#define VORN_SERVER_SCHEMA_CFGDB_RESTORE_STAGE_H

#include <string>
#include <vector>

#include "platform/types.h"

// Fetches the backup file from the master's node and stages its database
// copies: each a regular file named as a database, intact. 0 or -1; a
// failure leaves nothing staged.
s32 prepareCfgDbBackupFile(const char *path, u16 masterNode);
// The configuration databases of this server (disk store) that have a staged
// copy under exactly their name, in instance-list order.
s32 stagedCfgdbNames(std::vector<std::string> *names);
// Puts the staged copies into new instance directories of this server's
// configuration databases (a database without a copy keeps its file): 0;
// VORN_CFGDB_NONE when this server has no configuration database; -1 (the
// directories made are removed). The staging and fetch directories are
// removed whatever the outcome.
s32 vornServerRestoreCfgDb(const char *path);

// Handlers of the management queue on every server; each answers the master
// with this node's result. Only the master's server may ask.
s32 procVornFetchCfgdbServer(void *msg, u32 length);
s32 procVornRestoreCfgdb(void *msg, u32 length);

#endif
