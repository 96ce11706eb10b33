/*
 * Answers whether a database name, id or type is the server's own. The name check tries the fixed
 * names and the real-database prefix first, then resolves the name to an id and asks the id check,
 * so a listed real database is caught whatever it is called.
 */
#include "server/virtual/vir_own_db.h"

#include <string.h>

#include "server/storage/instance/db_inst.h"
#include "server/storage/instance/db_inst_query.h"
#include "server/virtual/vir_db_info.h"
#include "server/virtual/vir_meta_db.h"

namespace {

constexpr const char *kOwnNames[] = {VORN_CFG_DB_NAME, VORN_VIR_METADB_NAME};
constexpr const char *kOwnTypes[] = {VORN_CFG_DB_TYPE, VORN_VIR_METADB_TYPE};

bool listed(const char *const (&names)[2], const char *name)
{
    for (const char *n : names) {
        if (strcmp(n, name) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool isServerOwnDbName(const char *name)
{
    if (name == nullptr) {
        return false;
    }
    if (listed(kOwnNames, name) || strncmp(name, VORN_VIR_REAL_DB_PREFIX, strlen(VORN_VIR_REAL_DB_PREFIX)) == 0) {
        return true;
    }
    s32 dbId = getDbInstByDbName(name);
    return dbId != -1 && isServerOwnDbId(dbId);
}

bool isServerOwnDbId(s32 dbId)
{
    if (dbId == 0) {
        return true;
    }
    // The id is negative while that database is absent; the guard keeps a negative dbId, such as a
    // virtual database's, from matching it.
    s32 meta = getVirMetadbId();
    return (meta >= 0 && dbId == meta) || (dbId > 0 && checkDbisRealdbByDbId(dbId) == 1);
}

bool isServerOwnDbType(const char *dbType, bool virtualCreate)
{
    if (dbType == nullptr) {
        return false;
    }
    if (listed(kOwnTypes, dbType)) {
        return true;
    }
    bool holdsVirtual = false;
    return !virtualCreate && isDbTypeSupportVirDb(dbType, &holdsVirtual) == 0 && holdsVirtual;
}
