// Storage as request execution's neighbour: the instance queries, queues and
// versions its environment table asks for. Request execution builds this part
// of its own record, so storage needs nothing of request's.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "server/request/request.h"
#include "server/request/request_compose.h"
#include "server/storage/copies/cache_query.h"
#include "server/storage/instance/db_admission.h"
#include "server/storage/instance/db_inst.h"
#include "server/storage/instance/db_version.h"
#include "server/storage/exec/disk_op_context.h"
#include "server/storage/storage_peers.h"
#include "server/storage/copies/view_db.h"

namespace {

// Copies of the listed instances the predicate picks, in list order.
template <typename Pick>
s32 copyElements(std::vector<ReqInstElement> *out, Pick pick)
{
    return forEachDbInstRead([&](const DbInstInfo &info) {
        if (pick(info)) {
            ReqInstElement e{};
            e.dbId = info.dbId;
            snprintf(e.name, sizeof(e.name), "%.*s", (int)VORN_DB_NAME_LEN, info.dbName);
            e.writeCacheRunStatus = info.runStatus;
            e.isSupportWriteCache = info.isSupportWriteCache == 1;
            out->push_back(e);
        }
        return 0;
    });
}

s32 viewTables(s32 dbId, std::string *list)
{
    char *tables = nullptr;
    if (getViewTablesByDbId(dbId, &tables) != 0 || tables == nullptr) {
        return -1;
    }
    list->assign(tables);
    free(tables);
    return 0;
}

}  // namespace

void offerStorageToRequest(VornReqEnv &env)
{
    env.getDbStoreTypeByDbId = getDbStoreTypeByDbId;
    env.getDbStoreTypeByName = getDbStoreTypeByName;
    env.checkDbInstCanWriteById = checkDbInstCanWriteById;
    env.isDbInstStopped = isDbInstStoppedById;
    env.setDbInstState = [](s32 dbId, u8 state) { (void)setDbInstState(dbId, static_cast<DbInstState>(state)); };
    env.getDbIsSupportCacheOfDbInst = [](s32 dbId) { return getDbIsSupportCacheOfDbInst(dbId) == 1; };
    env.isNeedWriteDisk = [](s32 dbId, u32 mode) { return isNeedWriteDisk(dbId, mode) == 1; };
    env.getAllDBInsts = [](std::vector<ReqInstElement> *out) {
        return copyElements(out, [](const DbInstInfo &i) { return i.dbId != 0; });
    };
    env.getViewTablesByDbId = viewTables;
    env.getDBInstsByDBType = [](const char *type, u32 storeFilter, std::vector<ReqInstElement> *out) {
        // Business instances only: the metadata database is listed too.
        return copyElements(out, [&](const DbInstInfo &i) {
            return i.dbId != 0 && isSameDbName(i.dbType, type) &&
                   (storeFilter == VORN_DB_STORE_UNKNOWN || i.storeType == storeFilter);
        });
    };
    env.getDbQueueState = getDbQueueState;
    env.getServiceSchemaVersion = [] { return VORN_SERVICE_SCHEMA_VERSION; };
}
