#include "ballot/paxos_io_fault.h"

#include <map>
#include <mutex>

namespace {

struct Armed {
    PaxosIoFault fault;
    uint32_t skip;
};

std::mutex g_lock;
std::map<int32_t, Armed> g_armed;

}  // namespace

void paxosIoFaultArm(int32_t instanceId, PaxosIoFault fault, uint32_t skip)
{
    std::lock_guard<std::mutex> l(g_lock);
    if (fault == PaxosIoFault::NONE) {
        g_armed.erase(instanceId);
        return;
    }
    g_armed[instanceId] = Armed{fault, skip};
}

void paxosIoFaultClear()
{
    std::lock_guard<std::mutex> l(g_lock);
    g_armed.clear();
}

PaxosIoFault paxosIoFaultTake(int32_t instanceId)
{
    std::lock_guard<std::mutex> l(g_lock);
    auto it = g_armed.find(instanceId);
    if (it == g_armed.end()) {
        return PaxosIoFault::NONE;
    }
    if (it->second.skip > 0) {
        it->second.skip--;
        return PaxosIoFault::NONE;
    }
    PaxosIoFault f = it->second.fault;
    g_armed.erase(it);
    return f;
}
