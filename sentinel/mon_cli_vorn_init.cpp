/*
 * Brings the plug-in up and down and lets one server at a time register its callbacks. initVornMon
 * must come first: it empties the registration record, hands g_monCliOps to the client framework
 * and starts the heartbeat modules. regVornMonOperSet then checks the callbacks, stores them and,
 * on low node ids, starts the heartbeat reports. exitVornMon undoes this and waits for the
 * heartbeat thread before a new start is possible.
 */
#include "sentinel/mon_cli_vorn_init.h"

#include <atomic>

#include "outside/nodefabric/node_identity.h"
#include "sentinel/cls_mon_frame_cli_init.h"
#include "sentinel/cls_mon_log.h"
#include "sentinel/mon_cli_vorn_heartbeat.h"
#include "sentinel/mon_cli_vorn_heartbeat_ack.h"
#include "sentinel/mon_cli_vorn_info.h"
#include "sentinel/mon_cli_vorn_oper.h"

namespace {
std::atomic<bool> g_monVornInitialized{false};
}

bool isVornMonInitialized() { return g_monVornInitialized.load(); }

extern "C" s32 initVornMon(void)
{
    CLS_MON_LOG_INFO("init vorn monitor");
    // The exchange tests and sets in one step, so of two threads calling at once just one goes on.
    if (g_monVornInitialized.exchange(true)) {
        CLS_MON_LOG_ERR("initialized before,can not initialize again");
        return -1;
    }
    // Emptied before the handlers are registered below, so a message that arrives early finds no
    // server rather than stale slots.
    initMonVornInfo();
    CLS_MON_LOG_INFO("init vorn info");
    if (regClsMonCliOperSet(CLS_MON_CLIENT_PID, &g_monCliOps) != 0) {
        CLS_MON_LOG_ERR("fail to register MonCliOps");
        return -1;
    }
    (void)initHeartbeatAckModule();
    if (initClsMonCliHbModule() != 0) {
        CLS_MON_LOG_ERR("fail to init cls mon hb module.");
        return -1;
    }
    CLS_MON_LOG_INFO("register MonCliOps to framework");
    return 0;
}

extern "C" s32 exitVornMon(void)
{
    CLS_MON_LOG_INFO("exit vorn monitor");
    if (!g_monVornInitialized.load()) {
        CLS_MON_LOG_ERR("vorn monitor is not initialized,can not exit");
        return -1;
    }
    // Dropping the registration comes before the wait further down, because the heartbeat thread
    // ends once the server is no longer registered.
    if (getVornInfoIsReged()) {
        destroyMonVornInfo();
        CLS_MON_LOG_INFO("destroy MonVornInfo");
    }
    if (unregClsMonCliOperSet(CLS_MON_CLIENT_PID) != 0) {
        return -1;
    }
    CLS_MON_LOG_INFO("unregister from frame");
    (void)exitClsMonCliHbModule();
    (void)finiHeartbeatAckModule();
    waitClsMonHeartbeatThreadExit();
    // Cleared last, so initVornMon keeps refusing until the old heartbeat thread is gone.
    g_monVornInitialized.store(false);
    return 0;
}

// Accepts ids from 1 to MON_VORN_MAX_SERV_PID, so 2047 passes while 0 and 2048 fail. The seven
// slots tested here are mandatory; others, such as syncServ, may be null and then make the
// matching handler fail when its message arrives.
s32 isRegParamValid(u16 servPid, const MON_VORN_OPER_SET_S *set)
{
    if (servPid == 0 || servPid > MON_VORN_MAX_SERV_PID || set == nullptr) {
        CLS_MON_LOG_ERR("invalid servPid,parmater error.");
        return -1;
    }
    if (set->confServ == nullptr || set->stopServ == nullptr || set->heartBeat == nullptr ||
        set->expandServ == nullptr || set->shrinkServ == nullptr || set->informLease == nullptr ||
        set->checkServ == nullptr) {
        CLS_MON_LOG_ERR("null func ptr,parmater error.");
        return -1;
    }
    return 0;
}

extern "C" s32 regVornMonOperSet(u16 servPid, const MON_VORN_OPER_SET_S *set)
{
    if (isRegParamValid(servPid, set) != 0) {
        CLS_MON_LOG_ERR("invalid reg parameter");
        return -1;
    }
    if (!g_monVornInitialized.load()) {
        CLS_MON_LOG_ERR("vorn monitor is not initialized,can not register");
        return -1;
    }
    if (getVornInfoIsReged()) {
        CLS_MON_LOG_ERR("vorn server has registered oper set to vorn monitor before.");
        return -1;
    }
    u16 nid = getLocalNodeId();
    if (nid == CLS_MON_INVALID_NID) {
        CLS_MON_LOG_ERR("fail to get vorn NodeId");
        return -1;
    }
    // The flag is raised after the ids and slots are in place; raised earlier, a handler could
    // find the server registered with its slots still empty.
    setVornInfoServPid(servPid);
    setVornInfoNid(nid);
    setVornInfoOperSet(set);
    setVornInfoIsReged(true);
    CLS_MON_LOG_INFO("vorn server register oper set to vorn monitor successfully.");
    // Node 7 still goes on to start heartbeats, while node 8 is registered and done here.
    if (nid >= MON_VORN_HB_NODE_LIMIT) {
        CLS_MON_LOG_INFO("local nid = %u ,no need to report hearbeat", nid);
        return 0;
    }
    CLS_MON_LOG_INFO("local nid = %u ,start to report heart beat", nid);
    if (clsMonVornReportHeartBeat() != 0) {
        // Without heartbeats the monitor would soon count this server lost
        // while it believes itself registered: refuse the registration.
        destroyMonVornInfo();
        CLS_MON_LOG_ERR("vorn server register oper set failed, no heartbeat thread.");
        return -1;
    }
    return 0;
}

extern "C" s32 unregVornMonOperSet(void)
{
    if (!getVornInfoIsReged()) {
        CLS_MON_LOG_ERR("unregister to cluster monitor fail, vorn server did not register.");
        return -1;
    }
    destroyMonVornInfo();
    CLS_MON_LOG_INFO("unregister to cluster monitor successfully.");
    return 0;
}
