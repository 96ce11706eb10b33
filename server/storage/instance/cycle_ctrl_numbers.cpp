#include "server/storage/instance/cycle_ctrl_numbers.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "server/storage/instance/db_inst.h"
#include "server/storage/copies/db_path.h"

namespace {

// The metadata database's counters move outside the registry's lock.
u64 loadOf(const u64 &counter, bool cfg)
{
    return cfg ? std::atomic_ref<u64>(const_cast<u64 &>(counter)).load() : counter;
}

}  // namespace

s32 getDbCycleReqCtrlInfo(s32 dbId, u64 *curVersion, u64 *cycleStart, u16 *allowance)
{
    if (curVersion == nullptr || cycleStart == nullptr || allowance == nullptr) {
        return -1;
    }
    std::shared_lock<std::shared_mutex> guard(g_businessInstList.lock);
    // The metadata database answers from its own record: its listed record
    // is a stand-in whose versions never move.
    bool cfg = dbId == 0 && g_cfgDbInst.dbId == 0;
    const DbInstInfo *info = cfg ? &g_cfgDbInst : findListedDbInstById(dbId);
    if (info == nullptr || info->storeType != DB_STORE_DISK) {
        return -1;
    }
    // The same copy whose version the cycle start was taken from.
    *curVersion = loadOf(info->isSupportCache != 0 ? info->realCacheVersion : info->realDiskVersion, cfg);
    *cycleStart = info->reqCtrlStartVersion;
    bool writeCache = info->isSupportWriteCache != 0 || isPaxosLogSupportWriteCacheByName(info->dbName);
    *allowance = writeCache ? VORN_CYCLE_ALLOWANCE_WRITE_CACHE : VORN_CYCLE_ALLOWANCE_DISK;
    return 0;
}
