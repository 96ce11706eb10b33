// The online upgrade as the stand-in monitor drives it: the upgrade order
// (event 53 with the bitmap of the nodes upgraded), the upgrade's status
// (event 54) and the end of the system side (event 108), each raised with
// every serving node's event proxy:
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

namespace vornmonitor {

// Sends one event to one node's server: 0 when sent.
using UpgradeEventSender = std::function<s32(u16 node, u32 eventId, const void *param, u32 length)>;

bool isUpgradeCommand(const std::string &line);
// Raises the command's event with every node of servingNodes (bit n = node
// n). The reply's first line is "ok" or "error: ...".
std::string upgradeCommand(const std::string &line, u32 servingNodes, const UpgradeEventSender &send);

}  // namespace vornmonitor

#endif
