/*
 * Ends an accepted reconfiguration: clears its flags, frees its map and moves a waiting event's
 * callback out, so that it is handed over once.
 */
#include "ballot/worker/paxos_reconf_request.h"

#include "ballot/lib/paxos_reconf_mem.h"

void paxosEndReconfRequest(PAXOS_ENGINE_INSTANCE_S *inst, PAXOS_INFORM_CALLBACK_S *event)
{
    inst->bReconfPending = inst->bReconfRequested = false;
    paxosNodemapFree(&inst->stReconfMap);
    if (event == nullptr) {
        return;
    }
    *event = inst->bIsProcEvent ? inst->stProEventCallback : PAXOS_INFORM_CALLBACK_S{};
    inst->bIsProcEvent = false;
    inst->stProEventCallback = {};
}
