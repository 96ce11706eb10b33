#include "server/storage/req_round_gather.h"

#include <algorithm>
#include <atomic>

#include "server/storage/cache_query.h"
#include "server/storage/db_inst.h"
#include "server/storage/db_req.h"
#include "server/storage/paxos_binding.h"

namespace {

std::atomic<u64> s_gatherWaitNs{2000000};

u64 lastVersion(const VornReqPackage *package) { return package->reqs[package->count - 1]->version; }

}  // namespace

u64 roundGatherWaitNs() { return s_gatherWaitNs.load(); }

void setRoundGatherWaitNs(u64 ns) { s_gatherWaitNs = ns; }

u64 decidedRoundEnd(const VornReqPackage *package)
{
    if (package->reqType != VORN_REQ_WRITE || package->processorMode != 0 || package->count == 0 ||
        package->count >= VORN_PACKAGE_MAX || package->reqs[0]->version == 0) {
        return 0;
    }
    // A database served from a cache copy fills its disk queue from the
    // copies written there, not from the rounds as they are decided.
    if (getDbIsSupportCacheOfDbInst(package->dbId) == 1) {
        return 0;
    }
    s32 paxosId = -1;
    u64 decided = 0;
    if (getPaxosIdByDbId(package->dbId, &paxosId) != 0 ||
        paxosBinding().paxosGetMaxVersion(paxosId, &decided) != 0) {
        return 0;
    }
    u64 end = std::min(decided, package->reqs[0]->version + VORN_PACKAGE_MAX - 1);
    return end > lastVersion(package) ? end : 0;
}

bool takeQueuedRound(VornReqPackage *package, u64 end)
{
    u16 before = package->count;
    bool complete = false;
    while (!complete) {
        if (package->count >= VORN_PACKAGE_MAX || lastVersion(package) >= end) {
            complete = true;
            break;
        }
        auto *req = static_cast<DbDiskReq *>(fetchDbReqFromInstanceQueue(package->dbId, VORN_REQ_WRITE, 0));
        if (req == nullptr) {
            break;
        }
        // Only the round's next version continues it: anything else is
        // taken (it was fetched) and ends the gathering.
        complete = req->version != lastVersion(package) + 1;
        package->reqs[package->count++] = req;
    }
    if (package->count != before) {
        refreshDbQueueState(package->dbId, 0);
    }
    return complete;
}
