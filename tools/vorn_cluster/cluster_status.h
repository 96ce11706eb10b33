// What "status" prints: per node its process (from the supervisor) joined
// with what the stand-in monitor last heard from it: role, server state and
// epoch from its heartbeats, and whether the monitor counts it alive. The
// raw views stay available as "monitor status" and the supervisor's lines.
#ifndef VORN_TOOLS_VORN_CLUSTER_CLUSTER_STATUS_H
#define VORN_TOOLS_VORN_CLUSTER_CLUSTER_STATUS_H

#include <string>
#include <vector>

namespace vorncluster {

// supervisor: its "node N STATE PID" and "monitor STATE PID" lines.
// monitor: the monitor's status lines, or null when there is no monitor to
// ask or it did not answer (monitorWhy then says why, for the reader).
std::vector<std::string> clusterStatusLines(const std::vector<std::string> &supervisor,
                                            const std::vector<std::string> *monitor, const std::string &monitorWhy);

// The node the monitor's status lines name as master once it serves: the
// monitor has configured it (joined), its heartbeat reports it normal as
// master and its start of work ended in the cluster's epoch; -1 while there
// is none. A node applying its configure already reports itself normal, and
// it answers the configure before its databases start, so neither tells
// that its start work is done.
int servingMaster(const std::vector<std::string> &monitor);

} // namespace vorncluster

#endif
