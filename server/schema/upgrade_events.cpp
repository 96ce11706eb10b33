/*
 * Turns notices from the event proxy into moves of the shared server state between normal and
 * upgrade. One table pairs event ids with handlers, and registration and release both walk it, so
 * they cover the same pairs. A handler first checks the event id, and the payload where it reads
 * one, then changes the state only if the server is in the state that event expects. Repeated or
 * late events therefore leave the state as it is.
 */
#include "server/schema/upgrade_events.h"

#include <string.h>

#include "outside/notifyproxy/notifyproxy.h"
#include "server/core/core_node.h"
#include "server/core/mon_types.h"
#include "server/core/monitor_client_ops.h"
#include "server/core/serv_facts.h"
#include "server/core/serv_state.h"
#include "server/proto/vorn_log.h"
#include "server/schema/degrade_db.h"
#include "server/schema/upgrade_version.h"

namespace {

constexpr u32 kStatusDone = 2;      // the upgrade succeeded: features start
constexpr u32 kStatusEnded = 3;     // the upgrade ended otherwise
constexpr u32 kUpgradeModeOnline = 0;

struct UpgradeEventRow {
    u32 eventId;
    EVENT_PROXY_NOTIFY_FUNC handler;
    const char *regFail;
    const char *unRegFail;
};

// The handler is part of the key: release passes the same id and function pointer as registration,
// so a row must not change between the two.
const UpgradeEventRow s_upgradeEvents[] = {
    {EVENT_PROXY_ID_ONLINE_UPGRADE, processUpgradeBitMap, "Register event EVENT_ONLINE_UPGRADE failed.",
     "UnRegister event EVENT_ONLINE_UPGRADE failed."},
    {EVENT_PROXY_ID_SET_UPGRADE_STATUS, processUpgradeState, "Register event EVENT_CLS_SET_UPGRADE_STATUS failed.",
     "UnRegister event EVENT_CLS_SET_UPGRADE_STATUS failed."},
    {EVENT_PROXY_ID_UPGRADE_NOTIFY_START_WORK, processSysNotifyUpgradeFini,
     "Register event EVENT_UPGRADE_NOTIFY_VORN_START_WORK failed.",
     "UnRegister event EVENT_UPGRADE_NOTIFY_VORN_START_WORK failed."},
};

// Node n is bit n % 8 of byte n / 8: node 1 is mask 0x02 of byte 0, node 10 is mask 0x04 of byte
// 1. The bound is tested before the byte is read, so an id beyond the map counts as absent.
bool isLocalNodeInMap(const u8 (&map)[EVENT_ONLINE_UPGRADE_MAP_LEN])
{
    u16 nid = vornLocalNodeId();
    return nid / 8 < EVENT_ONLINE_UPGRADE_MAP_LEN && (map[nid / 8] & (1u << (nid % 8))) != 0;
}

bool isLocalNodeMaster()
{
    // The comparison is reached only when the lookup returns 0, so a failed lookup means "not
    // master" whatever it left in the variable.
    u16 master = 0xFFFF;
    return vornServFacts().clsMasterId(&master) == 0 && master == vornLocalNodeId();
}

}  // namespace

void processUpgradeBitMap(u32 eventId, void *param, u32 paramLen)
{
    if (param == nullptr || paramLen == 0) {
        VORN_LOG_ERR("Event EVENT_ONLINE_UPGRADE parameter error.");
        return;
    }
    if (eventId != EVENT_PROXY_ID_ONLINE_UPGRADE) {
        VORN_LOG_ERR("Event EVENT_ONLINE_UPGRADE not match.");
        return;
    }
    // Only the normal state gives way; a server that is still starting or is abnormal keeps its
    // state.
    if (getVornServState() == VORN_NORMAL_STATE) {
        setVornServState(VORN_UPGRADE_STATE);
    }
    // The zeroed copy makes a short payload read as "no further nodes", and the clamp drops bytes
    // beyond the map.
    u8 map[EVENT_ONLINE_UPGRADE_MAP_LEN] = {};
    memcpy(map, param, paramLen < sizeof(map) ? paramLen : sizeof(map));
    if (isLocalNodeInMap(map) && isLocalNodeMaster()) {
        VORN_LOG_INFO("VORN master get upgrade Event.");
    }
    // For the log only: the first four bytes of the map in the host's byte order.
    u32 first = 0;
    memcpy(&first, map, sizeof(first));
    VORN_LOG_INFO("Process upgrade bitmap(%u) OK.", first);
}

void processUpgradeState(u32 eventId, void *param, u32 paramLen)
{
    if (param == nullptr || paramLen == 0) {
        VORN_LOG_ERR("Event EVENT_CLS_SET_UPGRADE_STATUS parameter error.");
        return;
    }
    if (eventId != EVENT_PROXY_ID_SET_UPGRADE_STATUS) {
        VORN_LOG_ERR("Event EVENT_CLS_SET_UPGRADE_STATUS not match.");
        return;
    }
    // A short record is refused like an empty one: its words cannot be read.
    if (paramLen < sizeof(EVENT_UPGRADE_STATUS_S)) {
        VORN_LOG_ERR("Event EVENT_CLS_SET_UPGRADE_STATUS parameter error.");
        return;
    }
    EVENT_UPGRADE_STATUS_S status {};
    memcpy(&status, param, sizeof(status));
    if (status.upgradeMode != kUpgradeModeOnline) {
        VORN_LOG_INFO("Not care about other upgrade mode.");
        return;
    }
    // Any other status, such as 1, leaves the upgrade running.
    bool ended = status.upgradeStatus == kStatusDone || status.upgradeStatus == kStatusEnded;
    // Requiring the upgrade state means a second end event finds the normal state and does not
    // queue the features again.
    if (ended && status.reserve == 0 && getVornServState() == VORN_UPGRADE_STATE) {
        setVornServState(VORN_NORMAL_STATE);
        if (status.upgradeStatus == kStatusDone) {
            // A refused queue entry is only logged; the state stays normal and the schema version
            // is still raised.
            if (vornMonitorClient().addClsMonOpToQueue(VORN_MON_CLIENT_MODULE_ID, nullptr, CLS_MON_OPER_START_FEATURE,
                                                       nullptr, 0) != 0) {
                VORN_LOG_ERR("add oper failed.");
            }
            (void)setServiceSchemaVersion(VORN_CUR_SCHEMA_VERSION);
        }
    }
    VORN_LOG_INFO("Process upgrade state(%u) and type(%u) OK.", status.upgradeStatus, status.upgradeMode);
}

void processSysNotifyUpgradeFini(u32 eventId, void *, u32)
{
    if (eventId != EVENT_PROXY_ID_UPGRADE_NOTIFY_START_WORK) {
        VORN_LOG_ERR("Event EVENT_UPGRADE_NOTIFY_VORN_START_WORK not match.");
        return;
    }
    if (getVornServState() == VORN_UPGRADE_STATE) {
        setVornServState(VORN_NORMAL_STATE);
    }
    VORN_LOG_INFO("Receive sys notify vorn upgrade finish success, set vorn status is VORN_NORMAL_STATE");
}

s32 registerUpgradeEvent()
{
    // The first refusal ends the walk with -1, so later rows are not tried.
    for (const UpgradeEventRow &row : s_upgradeEvents) {
        if (regEventProxyNotify(row.eventId, row.handler) != 0) {
            VORN_LOG_ERR("%s", row.regFail);
            return -1;
        }
    }
    return 0;
}

s32 unRegisterUpgradeEvent()
{
    for (const UpgradeEventRow &row : s_upgradeEvents) {
        if (unRegEventProxyNotify(row.eventId, row.handler) != 0) {
            VORN_LOG_ERR("%s", row.unRegFail);
            return -1;
        }
    }
    return 0;
}

// Each step runs only after the one before it succeeded, and the first failure is returned at
// once.
s32 initVornUpgradeHandle()
{
    if (initEventProxy(vornLocalSid()) != 0) {
        VORN_LOG_ERR("Init event proxy failed.");
        return -1;
    }
    if (registerUpgradeEvent() != 0) {
        VORN_LOG_ERR("Register upgrade event failed.");
        return -1;
    }
    if (initVornDegradeHanle() != 0) {
        VORN_LOG_ERR("Init degrade failed.");
        return -1;
    }
    return 0;
}

s32 exitVornUpgradeHandle()
{
    // Unlike the start, a failed step is remembered and the rest still run, so the
    // degraded-database list is released in every case.
    s32 ret = 0;
    if (exitEventProxy() != 0) {
        VORN_LOG_ERR("Exit event proxy failed.");
        ret = -1;
    }
    if (unRegisterUpgradeEvent() != 0) {
        VORN_LOG_ERR("UnRegister upgrade event failed.");
        ret = -1;
    }
    exitVornDegradeHanle();
    return ret;
}
