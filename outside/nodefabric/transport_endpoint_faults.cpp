// The fault rules an endpoint applies to what it sends (drop, delay,
// duplicate, reorder, partitions) and the configuration reloads that bring new
// rules and a new trace file.
#include <cstring>

#include "outside/nodefabric/fabric_log.h"
#include "outside/nodefabric/transport_endpoint_impl.h"
#include "platform/log.h"

namespace {

// A second copy of a frame (a duplicate rule), with a payload of its own;
// false without memory for it.
bool duplicateFrame(const OutFrame &frame, OutFrame &copy)
{
    copy.header = frame.header;
    copy.sendAt = frame.sendAt;
    copy.expires = frame.expires;
    // Without an owner there is no payload record to duplicate; the copy then carries just the
    // header and the times.
    if (!frame.owner) {
        return true;
    }
    MsgRecord *src = frame.owner.get();
    MsgPtr dup(msgAllocate(src->kind, src->capacity, false));
    if (!dup) {
        return false;
    }
    memcpy(msgPayload(dup.get()), msgPayload(src), src->capacity);
    // The body may start inside the payload, so the whole capacity is copied and the same offset
    // applied: a body 12 bytes into the source starts 12 bytes into the copy.
    ptrdiff_t offset = frame.body - static_cast<const u8 *>(msgPayload(src));
    copy.body = static_cast<const u8 *>(msgPayload(dup.get())) + offset;
    // Comes last because the move empties dup, which the lines above still read.
    copy.owner = std::move(dup);
    return true;
}

// Reads a fault rule file: not following links, not world-writable.
int readRuleFile(const std::string &path, std::string &text, std::string &error)
{
    bool absent = false;
    return readPrivateTextFile(path, false, text, absent, error);
}

}  // namespace

// Without a rule path, or when the file is refused, the rules already in force stay.
void FabricEndpoint::Impl::loadFaultFile(const NodeConfig &c)
{
    trace.open(c.tracePath);
    if (c.faultRulesPath.empty()) {
        return;
    }
    std::string text;
    std::string error;
    // Parsed into a local and moved in under faultMu, so a sender never decides on half-read rules
    // and doesn't wait for the file.
    FaultRules parsed;
    if (readRuleFile(c.faultRulesPath, text, error) != 0 || FaultRules::parse(text, parsed, error) != 0) {
        FABRIC_LOG(DBG_LOG_ERROR, "fault rules refused: %s", error.c_str());
        return;
    }
    std::lock_guard<std::mutex> lock(faultMu);
    faults = std::move(parsed);
}

// The running endpoint keeps its own nodeId even when the new configuration names another. Threads
// still holding the old configuration keep it alive through their shared_ptr.
void FabricEndpoint::Impl::applyConfig(std::shared_ptr<const NodeConfig> fresh)
{
    if (fresh->nodeId != nodeId) {
        FABRIC_LOG(DBG_LOG_WARNING, "node id changed from %u to %u: takes effect at restart", nodeId, fresh->nodeId);
    }
    {
        std::lock_guard<std::mutex> lock(cfgMu);
        cfg = fresh;
    }
    loadFaultFile(*fresh);
}

bool FabricEndpoint::Impl::queueFrame(u16 nid, u16 dsid, OutFrame &&frame, bool applyFaults)
{
    FaultDecision d;
    if (applyFaults) {
        std::lock_guard<std::mutex> lock(faultMu);
        d = faults.decide(FaultFrame{nodeId, nid, frame.header.dPid, frame.header.kind, frame.header.opCode});
        trace.line(nodeId, nid, frame.header.dPid, frame.header.opCode, frame.header.length, faultActionText(d));
    }
    // The link is looked up before the drop is applied, so a frame with no link to take it is
    // refused even when a rule would have lost it.
    std::shared_ptr<PeerLink> link = peerLink(nid, dsid, true);
    if (!link) {
        return false;
    }
    if (d.drop) {
        ++faultDrops;
        return true;  // accepted and lost on the way, as a real fault would
    }
    // Set before the frame is duplicated, so the copy inherits the same delay.
    if (d.delayMs > 0) {
        frame.sendAt = FabricClock::now() + std::chrono::milliseconds(d.delayMs);
    }
    frame.reorder = d.reorder;
    OutFrame copy;
    // The copy has to be made before the frame is moved into the link. If there is no memory for
    // it, the original goes out alone.
    bool duplicate = d.copies > 1 && duplicateFrame(frame, copy);
    if (!link->enqueue(std::move(frame))) {
        return false;
    }
    // The result is ignored: the original is already accepted, and reporting failure now could
    // make the caller send it again.
    if (duplicate) {
        link->enqueue(std::move(copy));
    }
    return true;
}

// Refused text gives -1 and leaves the present rules in place.
s32 FabricEndpoint::setFaultRules(std::string_view text)
{
    FaultRules parsed;
    std::string error;
    if (FaultRules::parse(text, parsed, error) != 0) {
        FABRIC_LOG(DBG_LOG_ERROR, "fault rules refused: %s", error.c_str());
        return -1;
    }
    std::lock_guard<std::mutex> lock(impl_->faultMu);
    impl_->faults = std::move(parsed);
    return 0;
}

s32 FabricEndpoint::reload()
{
    // Here the new configuration arrives through the hook that start registered, which calls
    // applyConfig.
    if (impl_->options.processConfig) {
        return reloadNodeConfig();
    }
    // With no file to reread, the current configuration is applied again, which still reopens the
    // trace and rereads the fault rule file.
    if (impl_->options.configPath.empty()) {
        impl_->applyConfig(impl_->config());
        return 0;
    }
    NodeConfig fresh;
    std::string error;
    if (readNodeConfigFile(impl_->options.configPath, fresh, error) != 0) {
        FABRIC_LOG(DBG_LOG_ERROR, "node configuration refused: %s", error.c_str());
        return -1;
    }
    impl_->applyConfig(std::make_shared<const NodeConfig>(std::move(fresh)));
    return 0;
}
