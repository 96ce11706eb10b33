// An endpoint's life: the start claims a sid and starts the threads, the stop
// ends them in order and gives the sid back; handlers register in between.
#include "outside/nodefabric/transport_endpoint.h"

#include "outside/nodefabric/transport_endpoint_impl.h"

namespace {

std::atomic<u64> g_nextEndpointId{1};

// A process asking for no sid of its own takes the first free one from here.
constexpr u16 kFirstClientSid = RPM_FIRST_CLIENT_SID;
// At the stop, what was accepted for sending still goes out within this.
constexpr std::chrono::milliseconds kDrainLimit{1000};

}  // namespace

void FabricEndpoint::Impl::shutdown()
{
    {
        // Links connecting from now on look for their peer's end themselves.
        std::lock_guard<std::mutex> lock(watchMu);
        watchOff = true;
    }
    {
        // No more turns of the inbound loop; the one in progress ends at once.
        std::unique_lock<std::mutex> lock(reqMu);
        pollStop = true;
        if (inbound) {
            inbound->interrupt();
        }
        reqCv.notify_all();
        reqCv.wait(lock, [this] { return !polling; });
    }
    inbound.reset();
    {
        std::map<u32, std::shared_ptr<PeerLink>> closing;
        {
            std::lock_guard<std::mutex> lock(peerMu);
            peersClosed = true;
            closing.swap(peers);
        }
        // What was accepted before the end still goes out, within a bound,
        // and this process keeps its socket until the peers have read it:
        // they check who listens as the sender before believing a hello.
        FabricClock::time_point deadline = FabricClock::now() + kDrainLimit;
        for (auto &peer : closing) {
            peer.second->finish(deadline);
        }
    }
    {
        std::lock_guard<std::mutex> lock(reqMu);
        reqStop = true;
    }
    reqCv.notify_all();
    for (std::thread &worker : workers) {
        if (worker.joinable()) {
            worker.join();
        }
    }
    for (auto &in : reqQueue) {
        msgRelease(in.rec);
    }
    reqQueue.clear();
    {
        // Requests still waiting end in their time-out acknowledgement.
        std::lock_guard<std::mutex> lock(ackMu);
        ackStop = true;
    }
    ackCv.notify_all();
    if (ackThread.joinable()) {
        ackThread.join();
    }
    closeEndpointSocket(own, sid, listenFd);
}

// ---------------------------------------------------------------------------

FabricEndpoint::FabricEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<FabricEndpoint> FabricEndpoint::start(const EndpointOptions &options, std::string &error)
{
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    if (impl->options.queueSize == 0) {
        impl->options.queueSize = 20480;
    }
    impl->cfg = std::make_shared<const NodeConfig>(options.config);
    impl->nodeId = options.config.nodeId;
    if (!nodeConfigEndpoint(options.config, impl->nodeId, impl->own)) {
        error = "no endpoint for the local node";
        return nullptr;
    }
    if (!claimEndpointSid(impl->own, options.sid, kFirstClientSid, impl->listenFd, impl->sid, error)) {
        return nullptr;
    }
    impl->id = g_nextEndpointId++;
    impl->loadFaultFile(options.config);

    std::unique_ptr<FabricEndpoint> ep(new FabricEndpoint(std::move(impl)));
    Impl *p = ep->impl_.get();
    p->self = ep.get();
    p->ackThread = std::thread([p] { p->ackLoop(); });
    InboundLimits limits;
    limits.maxConnections = options.maxConnections;
    limits.maxPerPeer = options.maxConnectionsPerPeer;
    p->inbound = InboundLoop::start(p->listenFd.get(), *p, limits, error);
    if (!p->inbound) {
        return nullptr;  // the destructor stops what did start
    }
    for (std::thread &worker : p->workers) {
        worker = std::thread([p] { p->workerLoop(); });
    }
    listEndpoint(p->id, ep.get());
    if (options.processConfig) {
        p->reloadHook = addNodeConfigReloadHook([p] { p->applyConfig(currentNodeConfig()); });
    }
    return ep;
}

FabricEndpoint::~FabricEndpoint()
{
    unlistEndpoint(impl_->id);
    if (impl_->reloadHook != 0) {
        removeNodeConfigReloadHook(impl_->reloadHook);
    }
    impl_->shutdown();
}

u64 FabricEndpoint::id() const { return impl_->id; }
u16 FabricEndpoint::nodeId() const { return impl_->nodeId; }
u16 FabricEndpoint::sid() const { return impl_->sid; }
std::shared_ptr<const NodeConfig> FabricEndpoint::config() const { return impl_->config(); }

s32 FabricEndpoint::registerHandler(u16 pid, RPM_HANDLE_FUNC func)
{
    if (func == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(impl_->handlerMu);
    impl_->handlers[pid] = func;
    return 0;
}

s32 FabricEndpoint::unregisterHandler(u16 pid)
{
    std::lock_guard<std::mutex> lock(impl_->handlerMu);
    return impl_->handlers.erase(pid) == 1 ? 0 : -1;
}

s32 FabricEndpoint::registerRaw(u16 pid, RawReceiveFunc func)
{
    if (!func) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(impl_->handlerMu);
    impl_->raws[pid] = std::make_shared<RawReceiveFunc>(std::move(func));
    return 0;
}

s32 FabricEndpoint::unregisterRaw(u16 pid)
{
    std::lock_guard<std::mutex> lock(impl_->handlerMu);
    return impl_->raws.erase(pid) == 1 ? 0 : -1;
}

EndpointStats FabricEndpoint::stats() const
{
    EndpointStats s;
    s.framesIn = impl_->framesIn;
    s.framesRefused = impl_->framesRefused;
    s.requestsDropped = impl_->requestsDropped;
    s.faultDrops = impl_->faultDrops;
    s.answersReadByCaller = impl_->callerReads;
    s.repliesToClosed = impl_->repliesToClosed;
    if (impl_->inbound) {
        s.connections = impl_->inbound->connections();
        s.idleCuts = impl_->inbound->idleCuts();
        s.roomCuts = impl_->inbound->roomCuts();
        s.peerRefusals = impl_->inbound->peerRefusals();
        s.peerEnds = impl_->inbound->hangUps();
    }
    return s;
}
