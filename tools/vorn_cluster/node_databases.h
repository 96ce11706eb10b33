// The per-database part of "status": each running node is asked (by the
// client, inside the node's namespaces) for the version every database of
// its has applied, and each copy is shown with its lag behind the master's.
#ifndef VORN_TOOLS_VORN_CLUSTER_NODE_DATABASES_H
#define VORN_TOOLS_VORN_CLUSTER_NODE_DATABASES_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "platform/types.h"

namespace vorncluster {

// What a node answered: "database NAME version V readable R" lines. Absent
// (not in the map) when it did not answer.
using NodeReports = std::map<u32, std::vector<std::string>>;

// The databases= value of each node that answered: "NAME:vVERSION:lagN"
// joined by commas ("lag?" when the master did not report that database),
// or "none" when it holds no database; nodes that did not answer get
// "unanswered". master: the monitor's master, -1 when there is none.
std::map<u32, std::string> databaseFields(const NodeReports &reports, const std::vector<u32> &nodes, int master);

// The status lines with each node's "databases=unreported" replaced by its
// field, and the note of an unreported view dropped once any node answered.
std::vector<std::string> withDatabaseFields(const std::vector<std::string> &lines,
                                            const std::map<u32, std::string> &fields);

// The status lines with the state= word of each node whose own answer tells
// more than its heartbeat: a serving master in an online upgrade answers
// "state 6" while its heartbeat reports it normal, so its line says
// state=upgrade as vornc status does. Other lines pass unchanged.
std::vector<std::string> withOwnStates(const std::vector<std::string> &lines, const NodeReports &reports);

// The master the monitor's "cluster ... master=M" line names, or -1.
int monitorMaster(const std::vector<std::string> &monitor);

// The nodes worth asking (node id -> pid): running by the supervisor's
// "node N running PID" lines and heard by the monitor (a heartbeat, so a
// server runs there). Without a monitor's answer none is asked.
std::map<u32, pid_t> nodesToAsk(const std::vector<std::string> &supervisor, const std::vector<std::string> *monitor);

// Asks the given nodes at once through the client program, each inside its
// own namespaces; a node that does not answer within two seconds is left out.
NodeReports askNodes(const std::map<u32, pid_t> &nodes);

} // namespace vorncluster

#endif
