#include "ballot/lib/paxos_instance_setup.h"

#include "ballot/lib/paxos_reconf_mem.h"

namespace {

// What the log store reads of the map and calls of the server.
void syncStoreView(PAXOS_ENGINE_INSTANCE_S *inst)
{
    inst->stNodemap.clusterId = inst->stNodemapInfo.clusterId;
    inst->stNodemap.totalNodeNum = inst->stNodemapInfo.totalNodeNum;
    inst->stNodemap.role = static_cast<uint32_t>(inst->stNodemapInfo.role);
    inst->stCallback.getSnapshotVersion = inst->stServerCallback.getSnapshotVersion;
    inst->stCallback.getRealSnapshotVersion = inst->stServerCallback.getRealSnapshotVersion;
    inst->stCallback.handleLogFileException = inst->stServerCallback.handleLogFileException;
}

}  // namespace

void paxosInstanceSetCallbacks(PAXOS_ENGINE_INSTANCE_S *inst, const PAXOS_CALLBACK_S &callback)
{
    inst->stServerCallback = callback;
    syncStoreView(inst);
}

int32_t paxosInstanceConf(PAXOS_ENGINE_INSTANCE_S *inst, const PAXOS_INIT_PARAM_S &param)
{
    if (param.totalNodeNum == 0 || param.leaderInfo == nullptr || param.nodeInfo == nullptr ||
        param.selfInfo == nullptr) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos instance %d conf argments is invalid.", inst->iPaxosInstanceId);
        return PAXOS_ERROR_ARGS_INVALID;
    }
    if (param.totalNodeNum > PAXOS_MAX_NODE_NUM) {
        PAXOS_LOG(DBG_LOG_ERROR, "Paxos instance %d conf node num exceed the max limit.", inst->iPaxosInstanceId);
        return PAXOS_ERROR_ARGS_INVALID;
    }
    PAXOS_NODEMAP_S next{};
    if (paxosNodemapOf(param, &next) != 0) {
        return PAXOS_ERROR_MALLOC_FAILED;
    }
    paxosNodemapFree(&inst->stNodemapInfo);
    inst->stNodemapInfo = next;
    syncStoreView(inst);
    return 0;
}

int32_t paxosInstanceInitStore(PAXOS_ENGINE_INSTANCE_S *inst, const PAXOS_INIT_SET_PARAM_S &param)
{
    inst->bNeedStore = param.save2Disk;
    inst->bStrongConsistent = param.consistent;
    inst->bIsNvramMode = param.bIsNvramInst;
    uint32_t region = param.setSafeLogRegionSize >= 100 && param.setSafeLogRegionSize <= 10000
                          ? param.setSafeLogRegionSize
                          : (param.bIsNvramInst ? 500U : 2000U);
    uint32_t split = param.setFileSplitNum >= 200 && param.setFileSplitNum <= 10000
                         ? param.setFileSplitNum
                         : (param.bIsNvramInst ? 510U : 3000U);
    inst->setSafeLogRegionSize = region;
    PAXOSDB_INIT_SET_PARAM_S db{};
    db.logPath = param.logPath;
    db.nvramPath = param.nvramLogPath;
    db.bIsNvramInst = param.bIsNvramInst;
    db.sync = param.sync;
    db.dbChoseSqlite = param.dbChoseSqlite;
    db.fileBufSize = param.fileBufSize;
    db.fileFillupSize = param.fileFillupSize;
    db.setSafeLogRegionSize = region;
    db.setFileSplitNum = split;
    db.setFileSplitSize = param.setFileSplitSize;
    db.setFileNotCopySize = param.setFileNotCopySize;
    db.instance = inst;
    if (param.nvramLogPath == nullptr) {
        db.nvramPath = param.logPath;
        db.bIsNvramInst = false;
        db.setFileSplitSize = static_cast<uint32_t>(param.fileFillupSize);
        db.setFileNotCopySize = static_cast<uint32_t>(param.fileFillupSize);
    }
    if (paxosDBInit(db, inst->iPaxosInstanceId) != 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Instance %d init database failed.", inst->iPaxosInstanceId);
        return PAXOS_ERROR_INIT_DB_INIT_FAILED;
    }
    return 0;
}
