#include "server/schema/upgrade_db.h"

#include "outside/objdesc/objdesc.h"
#include "server/proto/vorn_log.h"
#include "server/schema/upgrade_file.h"
#include "server/schema/upgrade_version.h"
#include "server/storage/instance/cfg_db.h"
#include "server/storage/instance/db_inst.h"

namespace {

// Real databases of virtual databases are upgraded with those.
constexpr u32 kVirRealDb = 2;

s32 upgradeOne(s32 dbId, u32 version, const char *dbType)
{
    VORN_LOG_INFO("Check dbid(%d) schema version(%u) is smaller than current version(%d), do upgrade now.", dbId,
                  version, (s32)VORN_CUR_SCHEMA_VERSION);
    s32 ret = processDatabaseUpgrade(version, dbId, dbType);
    if (ret != 0) {
        VORN_LOG_ERR("VORN upgrade schema failed dbid(%d) ret(%d).", dbId, ret);
    }
    return ret;
}

// The metadata database is kept apart from the business instances; it is
// upgraded at its own start priority. Its version is read from its file: a
// copy a slave fetched from the master at start of work has no version in
// its record yet.
s32 upgradeCfgDbOfPriority(u8 startPriority)
{
    if (startPriority != getDbObjStartPriority(VORN_CFG_DB_TYPE) || getCfgDbId() != 0) {
        return 0;
    }
    u64 snapshot = 0;
    u64 cache = 0;
    u64 disk = 0;
    u32 version = 0;
    if (queryVornCfgVsersion(&snapshot, &cache, &disk, &version) != 0) {
        VORN_LOG_ERR("VORN upgrade schema failed dbid(%d) ret(%d).", 0, -1);
        return -1;
    }
    return version < VORN_CUR_SCHEMA_VERSION ? upgradeOne(0, version, VORN_CFG_DB_TYPE) : 0;
}

}  // namespace

s32 startCheckSchemaUpgrade(u8 startPriority)
{
    DbInstList list {};
    if (getAllDBInsts(&list) != 0) {
        VORN_LOG_ERR("get all instance info fail.");
        return -1;
    }
    s32 ret = upgradeCfgDbOfPriority(startPriority);
    for (DbInstElement *e = list.first; ret == 0 && e != nullptr; e = e->next) {
        const DbInstInfo &i = e->info;
        // The metadata database's record may be listed while its copy is
        // synchronised; it is upgraded from its own file above.
        if (i.dbId == 0 || i.storeType != DB_STORE_DISK || i.startPriority != startPriority ||
            i.virOption == kVirRealDb) {
            continue;
        }
        if (i.isStarting != 0) {
            VORN_LOG_INFO("Db id:%d,name%s is starting.", i.dbId, i.dbName);
            continue;
        }
        if (i.schemaVersion < VORN_CUR_SCHEMA_VERSION) {
            ret = upgradeOne(i.dbId, i.schemaVersion, i.dbType);
        }
    }
    freeInstElementList(&list);
    return ret == 0 ? 0 : -1;
}

s32 upgradeDbFile(const char *dbName)
{
    DbInstInfo info {};
    s32 ret = dumpVornInstByDbName(dbName, &info);
    if (ret != 0) {
        VORN_LOG_ERR("VORN get db(%s) inst failed ret(%d).", dbName != nullptr ? dbName : "", ret);
        return -1;
    }
    if (info.storeType != DB_STORE_DISK || info.schemaVersion >= VORN_CUR_SCHEMA_VERSION) {
        return 0;
    }
    VORN_LOG_INFO("VORN_IMPORT_EXPORT: Check dbid(%d) schema version(%u) is smaller than current version(%d), do "
                  "upgrade now.",
                  info.dbId, info.schemaVersion, (s32)VORN_CUR_SCHEMA_VERSION);
    ret = processDatabaseUpgrade(info.schemaVersion, info.dbId, info.dbType);
    if (ret != 0) {
        VORN_LOG_ERR("VORN upgrade schema failed dbid(%d) ret(%d).", info.dbId, ret);
        return -1;
    }
    return 0;
}
