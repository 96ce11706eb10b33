// The databases the manager keeps: the metadata database "vorn_vir_metadb"
// (one row of vir_db_record per virtual database) and the real databases
// "realdb_<type>_<n>" that hold the virtual databases' tables; the internal
// client path through which the manager creates them (its own
// create requests to this node's server); and the first two steps
// of the manager's start flow.
#ifndef VORN_SERVER_VIRTUAL_VIR_META_DB_H
#define VORN_SERVER_VIRTUAL_VIR_META_DB_H

#include <string>
#include <vector>

#include "platform/types.h"

#define VORN_VIR_METADB_NAME "vorn_vir_metadb"
#define VORN_VIR_METADB_TYPE "vorn_vir_metadata"

// Answers of the internal client path besides the server's own codes.
constexpr s32 VORN_VIR_MOCK_TIMEOUT = 1;
constexpr u32 VORN_VIR_CREATE_DB_TIMEOUT = 60;

using VirMockCallback = void (*)(s32 result, void *arg);

s32 getVirMetadbId();

// Creates a database by this node's server; the callback runs once with 0,
// 2 (exists), 1 (no answer in time), the server's code, or -1 (local).
void createDbMock(const char *name, const char *dbType, u8 realDb, VirMockCallback callback, void *arg);
s32 procVirDbManagerCreateDbAck(s32 result, void *ackArchive, void *context);
s32 createDbMockSync(const char *name, const char *dbType, u8 realDb);

s32 createVirMetadb();
u32 needRealDbCnt(const char *dbType);
s32 createRealDb(const char *dbType, s32 first, s32 end);
// The types real databases are made for: those whose tables serve virtual
// databases.
s32 findAllDbTypeOfRealDb(std::vector<std::string> *types);

s32 startVirMetaDbCheck();
s32 startCheckNeedCreateRealDb();

#endif
