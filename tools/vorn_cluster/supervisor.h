// The supervisor: a background process per cluster that starts the nodes (as
// its children, so it can reap them and know their exit), receives their
// syslog lines, and carries out commands sent by later launcher invocations on
// the control socket. One text line in, a reply out: the first reply line is
// "ok" or "error: <message>", then any data lines.
//
// Commands: status | kill N | restart N | pause N | resume N | signal N SIG | down
#ifndef VORN_TOOLS_VORN_CLUSTER_SUPERVISOR_H
#define VORN_TOOLS_VORN_CLUSTER_SUPERVISOR_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "tools/vorn_cluster/cluster_config.h"

namespace vorncluster {

// Forks the supervisor for plan and waits until it answers on its control
// socket. Returns its pid, or -1 with *err set.
pid_t launchSupervisor(const ClusterPlan &plan, std::string *err);

// Sends one command line to the supervisor of dir and returns its reply lines
// in *reply (without the status line). Returns 0 when it answered "ok",
// 1 when it answered an error (*err holds the message), -1 when there is no
// supervisor to talk to (*err says why).
int sendControl(const std::string &dir, const std::string &command, std::vector<std::string> *reply,
                std::string *err);

// The same exchange with any process that speaks this line protocol (the
// stand-in monitor does) on socketPath.
int sendLine(const std::string &socketPath, const std::string &command, std::vector<std::string> *reply,
             std::string *err);

// Cleans up a cluster whose supervisor is gone: kills the process groups named
// by the node pid files and removes the pid files. Returns the number of
// groups killed.
int killLeftoverNodes(const ClusterPlan &plan);

// Reads a node's pid file: the pid, or -1 when the node is not running.
pid_t readNodePid(const std::string &dir, u32 node);

} // namespace vorncluster

#endif
