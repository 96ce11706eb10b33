#include "tools/vorn_monitor/monitor_upgrade.h"

#include <stdlib.h>

#include <sstream>
#include <vector>

#include "outside/notifyproxy/notifyproxy.h"
#include "outside/sysfacts/sysfacts.h"
#include "tools/vorn_monitor/monitor_core.h"

namespace vornmonitor {

namespace {

constexpr const char *kUsage = "error: upgrade start [N|all] | upgrade status STATUS [MODE [WORD]] | upgrade finish\n";

bool parseWord(const std::string &text, u32 *out)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    unsigned long long v = strtoull(text.c_str(), nullptr, 10);
    if (v > 0xffffffffULL) {
        return false;
    }
    *out = static_cast<u32>(v);
    return true;
}

// One event with its payload, parsed from the command's arguments, and the
// upgrade facts the nodes hold once it is raised (none when it changes none).
struct UpgradeEvent {
    u32 id = 0;
    std::vector<u8> payload;
    bool setsFacts = false;
    UpgradeFacts facts;
};

bool startEvent(const std::vector<std::string> &args, u32 servingNodes, UpgradeEvent *ev, std::string *why)
{
    u32 map = servingNodes;
    if (args.size() > 1) {
        *why = "upgrade start takes at most one node";
        return false;
    }
    if (args.size() == 1 && args[0] != "all") {
        u32 n = 0;
        if (!parseWord(args[0], &n) || n >= kMaxServerNodes) {
            *why = "bad node " + args[0];
            return false;
        }
        map = 1u << n;
    }
    ev->id = EVENT_PROXY_ID_ONLINE_UPGRADE;
    // Node n at bit n % 8 of byte n / 8; the eight nodes fit one byte.
    ev->payload.assign(EVENT_ONLINE_UPGRADE_MAP_LEN, 0);
    ev->payload[0] = static_cast<u8>(map & 0xff);
    // An online upgrade runs and the system side has not finished: a node
    // configured from now on serves in the upgrade state.
    ev->setsFacts = true;
    ev->facts = {CLUSTER_UPGRADE_STATE_ONLINE, 0};
    return true;
}

bool statusEvent(const std::vector<std::string> &args, UpgradeEvent *ev, std::string *why)
{
    EVENT_UPGRADE_STATUS_S s {};
    u32 *words[] = {&s.upgradeStatus, &s.upgradeMode, &s.reserve};
    if (args.empty() || args.size() > 3) {
        *why = "upgrade status takes a status, then optionally a mode and a third word";
        return false;
    }
    for (size_t i = 0; i < args.size(); ++i) {
        if (!parseWord(args[i], words[i])) {
            *why = "not a number: " + args[i];
            return false;
        }
    }
    ev->id = EVENT_PROXY_ID_SET_UPGRADE_STATUS;
    const u8 *bytes = reinterpret_cast<const u8 *>(&s);
    ev->payload.assign(bytes, bytes + sizeof(s));
    // Done (2) or ended (3) of an online upgrade closes it; any other status
    // or mode leaves the servers, and so the facts, as they are.
    if ((s.upgradeStatus == 2 || s.upgradeStatus == 3) && s.upgradeMode == 0 && s.reserve == 0) {
        ev->setsFacts = true;
        ev->facts = {CLUSTER_UPGRADE_STATE_NONE, 1};
    }
    return true;
}

}  // namespace

bool isUpgradeCommand(const std::string &line)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    return verb == "upgrade";
}

std::string upgradeCommand(const std::string &line, u32 servingNodes, const UpgradeEventSender &send,
                           const UpgradeFactsRecorder &record)
{
    std::istringstream in(line);
    std::string verb;
    std::string what;
    in >> verb >> what;
    std::vector<std::string> args;
    for (std::string a; in >> a;) {
        args.push_back(a);
    }
    UpgradeEvent ev;
    std::string why;
    bool ok = false;
    if (what == "start") {
        ok = startEvent(args, servingNodes, &ev, &why);
    } else if (what == "status") {
        ok = statusEvent(args, &ev, &why);
    } else if (what == "finish" && args.empty()) {
        ev.id = EVENT_PROXY_ID_UPGRADE_NOTIFY_START_WORK;
        // The system side has finished; the upgrade itself may still run.
        ev.setsFacts = true;
        ev.facts = {CLUSTER_UPGRADE_STATE_ONLINE, 1};
        ok = true;
    } else {
        return kUsage;
    }
    if (!ok) {
        return "error: " + why + "\n";
    }
    if (servingNodes == 0) {
        return "error: no node serves: none has joined the cluster\n";
    }
    // The facts first: a configure between the two then already sees them.
    if (ev.setsFacts && record(ev.facts, &why) != 0) {
        return "error: upgrade facts not recorded: " + why + "\n";
    }
    std::string sent;
    for (u16 n = 0; n < kMaxServerNodes; ++n) {
        if ((servingNodes & (1u << n)) == 0) {
            continue;
        }
        if (send(n, ev.id, ev.payload.data(), static_cast<u32>(ev.payload.size())) != 0) {
            return "error: event " + std::to_string(ev.id) + " not sent to node " + std::to_string(n) + "\n";
        }
        sent += " " + std::to_string(n);
    }
    return "ok\nevent " + std::to_string(ev.id) + " sent to nodes" + sent + "\n";
}

}  // namespace vornmonitor
