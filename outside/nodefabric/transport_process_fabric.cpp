// The endpoints of the process: the list of live ones (answers find their
// endpoint there), the one the C interface uses on each thread, and the
// process endpoint behind the C interface.
#include "outside/nodefabric/fabric_log.h"
#include "outside/nodefabric/transport_endpoint_impl.h"
#include "platform/log.h"

namespace {

// Set by ScopedFabric for the code it encloses; null makes the thread fall back to the process
// endpoint.
thread_local FabricEndpoint *t_current = nullptr;

std::mutex &registryMutex()
{
    // Allocated once and not freed, so threads still running while the program exits can lock it.
    static std::mutex *mu = new std::mutex();
    return *mu;
}

std::map<u64, FabricEndpoint *> &registry()
{
    static auto *map = new std::map<u64, FabricEndpoint *>();
    return *map;
}

}  // namespace

void listEndpoint(u64 id, FabricEndpoint *endpoint)
{
    std::lock_guard<std::mutex> lock(registryMutex());
    registry()[id] = endpoint;
}

void unlistEndpoint(u64 id)
{
    std::lock_guard<std::mutex> lock(registryMutex());
    registry().erase(id);
}

std::unique_lock<std::mutex> lockEndpointList()
{
    return std::unique_lock<std::mutex>(registryMutex());
}

// Takes no lock itself: the caller holds the one from lockEndpointList() while it looks up and
// uses the pointer, which keeps unlistEndpoint() waiting.
FabricEndpoint *listedEndpoint(u64 id)
{
    auto it = registry().find(id);
    return it != registry().end() ? it->second : nullptr;
}

FabricEndpoint *currentFabric()
{
    return t_current != nullptr ? t_current : processFabric();
}

ScopedFabric::ScopedFabric(FabricEndpoint *endpoint) : previous_(t_current)
{
    t_current = endpoint;
}

ScopedFabric::~ScopedFabric()
{
    // Putting back the previous value rather than null lets scopes nest.
    t_current = previous_;
}

namespace {

struct ProcessFabric {
    std::mutex mu;
    std::unique_ptr<FabricEndpoint> endpoint;
    // Copy of endpoint.get() that processFabric() reads without taking mu; null while no endpoint
    // runs.
    std::atomic<FabricEndpoint *> raw{nullptr};
    int requestedSid = -1;
    s32 lastStartResult = 0;
};

ProcessFabric &processState()
{
    static auto *s = new ProcessFabric();
    return *s;
}

}  // namespace

FabricEndpoint *processFabric()
{
    return processState().raw.load();
}

s32 startProcessFabric(u32 queueSize)
{
    ProcessFabric &p = processState();
    std::lock_guard<std::mutex> lock(p.mu);
    if (p.endpoint) {
        return 0;
    }
    std::shared_ptr<const NodeConfig> c = currentNodeConfig();
    if (nodeConfigLoadResult() != 0) {
        FABRIC_LOG(DBG_LOG_ERROR, "messaging not started: the node configuration was refused");
        p.lastStartResult = -1;
        return -1;
    }
    EndpointOptions opts;
    opts.config = *c;
    opts.sid = p.requestedSid;
    opts.queueSize = queueSize;
    opts.processConfig = true;
    std::string error;
    p.endpoint = FabricEndpoint::start(opts, error);
    if (!p.endpoint) {
        FABRIC_LOG(DBG_LOG_ERROR, "messaging not started: %s", error.c_str());
        // The special code is kept for the case where no sid was requested and none was free;
        // other failures give -1. The function returns -1 either way, so the difference shows only
        // in lastProcessStartResult().
        p.lastStartResult = p.requestedSid < 0 && error == kNoFreeSid ? RPM_START_NO_FREE_SID : -1;
        return -1;
    }
    p.raw = p.endpoint.get();
    p.lastStartResult = 0;
    return 0;
}

void stopProcessFabric()
{
    ProcessFabric &p = processState();
    // The endpoint is moved out under the lock but destroyed when the function returns, after p.mu
    // is free, so a slow shutdown does not hold up the functions that lock p.mu.
    std::unique_ptr<FabricEndpoint> ep;
    {
        std::lock_guard<std::mutex> lock(p.mu);
        p.raw = nullptr;
        ep = std::move(p.endpoint);
    }
}

s32 lastProcessStartResult()
{
    ProcessFabric &p = processState();
    std::lock_guard<std::mutex> lock(p.mu);
    return p.lastStartResult;
}

s32 requestProcessSid(u16 sid)
{
    ProcessFabric &p = processState();
    std::lock_guard<std::mutex> lock(p.mu);
    // Refused while an endpoint runs, because the sid is read only at start.
    if (p.endpoint || sid >= NODE_CONFIG_MAX_SID) {
        return -1;
    }
    p.requestedSid = sid;
    return 0;
}

int requestedProcessSid()
{
    ProcessFabric &p = processState();
    std::lock_guard<std::mutex> lock(p.mu);
    return p.requestedSid;
}
