// The monitor's side of the transport: its request handler (module 1072)
// for heartbeats, results and import lock requests from the servers, and the
// messages it sends them (operations, heartbeat acknowledgements, event 22).
#ifndef VORN_TOOLS_VORN_MONITOR_MONITOR_LINK_H
#define VORN_TOOLS_VORN_MONITOR_MONITOR_LINK_H

#include <functional>
#include <string>

#include "tools/vorn_monitor/monitor_core.h"

namespace vornmonitor {

class FabricMonitorLink : public MonitorLink {
public:
    // serverSid: the sid of the servers; dirty: the current dirty flags;
    // keep: stores the monitor's state for its next run (none: forgotten).
    FabricMonitorLink(u16 localNode, u16 serverSid, std::function<VORN_DIRTY_FLAG_VALID_S()> dirty,
                      std::function<void(const std::string &)> logSink,
                      std::function<void(const KeptState &)> keep = nullptr);
    s32 sendOperation(u16 node, u64 opcode, const MON_VORN_CLS_INFO_S &info) override;
    void sendHeartbeatAck(u16 node, u16 master, u16 slave) override;
    void sendClusterChange(u16 node, u32 onlineMap, u16 clusterMaster) override;
    VORN_DIRTY_FLAG_VALID_S dirtyFlags() override;
    void log(const std::string &line) override;
    void keepState(const KeptState &state) override;

private:
    u16 localNode_;
    u16 serverSid_;
    std::function<VORN_DIRTY_FLAG_VALID_S()> dirty_;
    std::function<void(const std::string &)> logSink_;
    std::function<void(const KeptState &)> keep_;
};

// Registers the request handler for module 1072; requests go to core. Only
// the database servers (module 1073, the server sid, nodes 0 to 7 of the
// configuration) are heard. 0 or -1.
s32 startMonitorHandler(MonitorCore *core, u16 serverSid, std::function<u64()> clock);
void stopMonitorHandler();

}  // namespace vornmonitor

#endif
