// The online upgrade as the stand-in monitor drives it: the upgrade order
// (event 53 with the bitmap of the nodes upgraded), the upgrade's status
// (event 54) and the end of the system side (event 108), each raised with
// every serving node's event proxy, after the cluster's upgrade facts are
// recorded with every node (see monitor_upgrade_facts.h):
//
//   upgrade start [N|all]               event 53; the bitmap names N or all
//   upgrade status STATUS [MODE [WORD]] event 54 (2 done, 3 ended; mode 0
//                                       online; the third word 0)
//   upgrade finish                      event 108
#ifndef VORN_TOOLS_VORN_MONITOR_MONITOR_UPGRADE_H
#define VORN_TOOLS_VORN_MONITOR_MONITOR_UPGRADE_H

#include <functional>
#include <string>

#include "platform/types.h"
#include "tools/vorn_monitor/monitor_upgrade_facts.h"

namespace vornmonitor {

// Sends one event to one node's server: 0 when sent.
using UpgradeEventSender = std::function<s32(u16 node, u32 eventId, const void *param, u32 length)>;

// Records the upgrade facts with every node: 0, or -1 with *why.
using UpgradeFactsRecorder = std::function<s32(const UpgradeFacts &facts, std::string *why)>;

bool isUpgradeCommand(const std::string &line);
// Records the facts the command leaves (start: an online upgrade runs, the
// system side unfinished; finish: the system side finished; status 2 or 3 of
// mode 0: no upgrade runs), then raises its event with every node of
// servingNodes (bit n = node n). Facts not recorded send no event. The
// reply's first line is "ok" or "error: ...".
std::string upgradeCommand(const std::string &line, u32 servingNodes, const UpgradeEventSender &send,
                           const UpgradeFactsRecorder &record);

}  // namespace vornmonitor

#endif
