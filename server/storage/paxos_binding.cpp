/*
 * Keeps the consensus binding in the shared subsystem table, from which callers fetch it, and
 * supplies the absent answer to a create.
 */
#include "server/storage/paxos_binding.h"

#include "server/storage/storage_log.h"

s32 absentCreatePaxosInstance(const VornPaxosCallbacks *, const PaxosInstLogParam *, const DbInstInfo *,
                              s32 *paxosInstId)
{
    if (paxosInstId != nullptr) {
        *paxosInstId = -1;
    }
    VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "create paxos instance id fail.");
    return -1;
}

// The default member initialisers already are the absent answers, so a default-built binding is
// complete.
VornPaxosBinding absentPaxosBinding() { return VornPaxosBinding {}; }

const VornPaxosBinding &paxosBinding() { return VornSubsysTable<VornPaxosBinding>::installed(); }

u32 setPaxosBinding(const VornPaxosBinding *binding)
{
    return VornSubsysTable<VornPaxosBinding>::install(binding != nullptr ? *binding : VornPaxosBinding {});
}
