#include "server/storage/paxos_binding.h"

#include <mutex>

#include "server/storage/storage_log.h"

namespace {

s32 absentCreate(s32 *paxosInstId)
{
    if (paxosInstId != nullptr) {
        *paxosInstId = -1;
    }
    VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "create paxos instance id fail.");
    return -1;
}
s32 absentReg(s32, const VornPaxosCallbacks *) { return -1; }
s32 absentConf(DbMediaType, s32, s32) { return -1; }
s32 absentInit(s32, const PaxosInstLogParam *, DbMediaType, const DbInstInfo *) { return -1; }
s32 absentId(s32) { return -1; }
// Without a binding no instance exists: stopping and destroying one is done.
s32 absentStopFini(s32 id) { return id < 0 ? -1 : 0; }
s32 absentAsync(s32, WaitContext *) { return -1; }
s32 absentReconf(DbMediaType, s32, s32, u32) { return -1; }
s32 absentReconfAsyn(DbMediaType, s32, s32, u32, PaxosReconfRetCb, WaitContext *) { return -1; }
s32 absentMax(s32, u64 *) { return -1; }
void absentNtf(s32, u32 result, WaitContext *context)
{
    ntfWaitContextRet(context, result == 0 ? 0 : -1);
}
s32 absentName(const char *) { return 0; }
s32 absentMove(s32, s32, WaitContext *) { return -1; }
// The library's code of an event it refuses for another reason.
constexpr s32 kPaxosEventRefused = 408;
s32 absentEvent(s32, PAXOS_NODE_INFO_S *, u32, PaxosInformCb, void *) { return kPaxosEventRefused; }
s32 absentSyncList(u32, const char *) { return 0; }

std::mutex s_bindingLock;
VornPaxosBinding s_binding = absentPaxosBinding();

}  // namespace

VornPaxosBinding absentPaxosBinding()
{
    return VornPaxosBinding{absentCreate, absentReg,     absentConf,   absentInit,       absentId,
                            absentStopFini, absentStopFini, absentAsync, absentAsync,   absentReconf,
                            absentReconfAsyn, absentReconf, absentMax,   absentNtf,        absentMove,
                            absentMove,     absentMove,     absentEvent, absentName,    absentName,
                            absentSyncList};
}

const VornPaxosBinding &paxosBinding() { return s_binding; }

void setPaxosBinding(const VornPaxosBinding *binding)
{
    std::lock_guard<std::mutex> guard(s_bindingLock);
    s_binding = binding != nullptr ? *binding : absentPaxosBinding();
}
