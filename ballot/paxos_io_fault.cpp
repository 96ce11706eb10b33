/*
 * Keeps at most one armed fault per instance and log file in a map under a mutex, and hands it out
 * once when its turn comes. Arming again replaces the fault and its skip count, and arming NONE
 * removes it.
 */
#include "ballot/paxos_io_fault.h"

#include <map>
#include <mutex>
#include <utility>

namespace {

struct Armed {
    PaxosIoFault fault;
    uint32_t skip;
};

std::mutex g_lock;
std::map<std::pair<int32_t, PaxosIoFile>, Armed> g_armed;

}  // namespace

void paxosIoFaultArm(int32_t instanceId, PaxosIoFault fault, uint32_t skip, PaxosIoFile file)
{
    std::lock_guard<std::mutex> l(g_lock);
    if (fault == PaxosIoFault::NONE) {
        g_armed.erase({instanceId, file});
        return;
    }
    g_armed[{instanceId, file}] = Armed{fault, skip};
}

void paxosIoFaultClear()
{
    std::lock_guard<std::mutex> l(g_lock);
    g_armed.clear();
}

PaxosIoFault paxosIoFaultTake(int32_t instanceId, PaxosIoFile file)
{
    std::lock_guard<std::mutex> l(g_lock);
    auto it = g_armed.find({instanceId, file});
    if (it == g_armed.end()) {
        return PaxosIoFault::NONE;
    }
    // With skip 2, two takes return NONE and the third gets the fault.
    if (it->second.skip > 0) {
        it->second.skip--;
        return PaxosIoFault::NONE;
    }
    PaxosIoFault f = it->second.fault;
    g_armed.erase(it);
    return f;
}
