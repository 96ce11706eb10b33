// Storage: database instances and their registry, file paths, SQLite
// connection pools, the SQL executor and the SQL the server runs. The public
// interface of the folder for the rest of the server.
#ifndef VORN_SERVER_STORAGE_STORAGE_H
#define VORN_SERVER_STORAGE_STORAGE_H

#include "server/storage/instance/db_inst.h"
#include "server/storage/copies/db_path.h"
#include "server/storage/paxos_binding.h"
#include "server/storage/sql/sqlite_pool.h"
#include "server/storage/storage_env.h"

#endif
