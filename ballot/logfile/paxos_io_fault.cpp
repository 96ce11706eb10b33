#include "ballot/logfile/paxos_io_fault.h"

#include <atomic>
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
// How many faults are armed, kept with the map under the lock. Every durable
// write asks for its fault: with none armed (always, outside tests) the
// answer comes from this count alone, without the process-wide lock.
std::atomic<size_t> g_armedCount{0};

}  // namespace

void paxosIoFaultArm(int32_t instanceId, PaxosIoFault fault, uint32_t skip, PaxosIoFile file)
{
    std::lock_guard<std::mutex> l(g_lock);
    if (fault == PaxosIoFault::NONE) {
        g_armed.erase({instanceId, file});
    } else {
        g_armed[{instanceId, file}] = Armed{fault, skip};
    }
    g_armedCount.store(g_armed.size(), std::memory_order_release);
}

void paxosIoFaultClear()
{
    std::lock_guard<std::mutex> l(g_lock);
    g_armed.clear();
    g_armedCount.store(0, std::memory_order_release);
}

PaxosIoFault paxosIoFaultTake(int32_t instanceId, PaxosIoFile file)
{
    if (g_armedCount.load(std::memory_order_acquire) == 0) {
        return PaxosIoFault::NONE;
    }
    std::lock_guard<std::mutex> l(g_lock);
    auto it = g_armed.find({instanceId, file});
    if (it == g_armed.end()) {
        return PaxosIoFault::NONE;
    }
    if (it->second.skip > 0) {
        it->second.skip--;
        return PaxosIoFault::NONE;
    }
    PaxosIoFault f = it->second.fault;
    g_armed.erase(it);
    g_armedCount.store(g_armed.size(), std::memory_order_release);
    return f;
}
