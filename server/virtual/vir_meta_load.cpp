/*
 * Finds the virtual metadata database, opens a read context on it and runs one disk read whose
 * rows become registry records; a node without that database succeeds with nothing loaded.
 */
#include "server/virtual/vir_meta_load.h"

#include "server/proto/vorn_log.h"
#include "server/proto/vorn_msg_code.h"
#include "server/request/request.h"
#include "server/storage/copies/cache_query.h"
#include "server/virtual/vir_meta_db.h"

s32 startLoadVirMeta()
{
    s32 id = getVirMetadbId();
    if (id < 0) {
        VORN_LOG_INFO("VORN_VIR:get virMetaDbId failed, maybe this is first time.");
        return 0;
    }
    // An answer other than 1, an error code included, gives mode 0.
    u32 mode = getDbIsSupportCacheOfDbInst(id) == 1 ? 1 : 0;
    DbProcReqContext *context = createDbProcReqContext((u32)id, mode);
    if (context == nullptr) {
        VORN_LOG_ERR("get db instance info from cfg db fail, create read req context fail.");
        return -1;
    }
    s32 ret = execDbDiskOp(VORN_OP_READ_VIR_INSTS, nullptr, context);
    if (ret != 0) {
        VORN_LOG_ERR("VORN_VIR:get vir db instance info  fail.");
    }
    destoryDbProcReqContext(context);
    return ret == 0 ? 0 : -1;
}
