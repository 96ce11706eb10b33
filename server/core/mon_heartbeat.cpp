// The heartbeat answered to the monitor, and the master's lease it renews.
#include "server/core/mon_adaptor.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "outside/nodefabric/node_identity.h"
#include "outside/notifyproxy/notifyproxy.h"
#include "outside/sysfacts/sysfacts.h"
#include "server/proto/vorn_log.h"
#include "server/core/core_node.h"
#include "server/core/core_seam.h"
#include "server/core/dirty_flag.h"
#include "server/core/mon_adaptor_internal.h"
#include "server/core/mon_adaptor_seam.h"
#include "server/core/mon_lease.h"
#include "server/core/monitor_client_ops.h"
#include "server/core/req_ctrl.h"
#include "server/core/request_ops.h"
#include "server/core/serv_flow.h"
#include "server/core/serv_init.h"
#include "server/core/serv_session.h"
#include "server/core/serv_state.h"
#include "server/core/storage_ops.h"
#include "server/core/upgrade_ops.h"
#include "server/proto/proto_seam.h"

using namespace mon_adaptor_detail;

namespace {
std::atomic<bool> s_leaseLapseReported{false};
// The epoch whose start of work ended on this node; written and read under
// g_vornClsInfoLock with the epoch it is compared to.
u32 s_startEndedEpoch = 0;

// Renews the lease from the monitor's acknowledgements; a master whose lease
// lapsed stops work once (the same stop as the monitor client's own lease
// notice), and meanwhile answers no request as master.
void checkMasterLease(u16 role, bool willSend)
{
    u64 now = vornMonoMs();
    VornLease &lease = vornMasterLease();
    lease.onHeartbeat(vornMonitorClient().leaseIllegalCount(), willSend, now);
    if (lease.held(now)) {
        s_leaseLapseReported.store(false);
        return;
    }
    if (role != VORN_MASTER_ROLE || s_leaseLapseReported.exchange(true)) {
        return;
    }
    VORN_LOG_WARN("VORN_STATE_LEASE:master lease lapsed, no heartbeat acknowledged for %llu ms: stop serving.",
                  (unsigned long long)VORN_MASTER_LEASE_MS);
    (void)monLeaseIllegalVornServ(false);
}
}  // namespace

void noteStartOfWorkEnded(bool ended)
{
    std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
    s_startEndedEpoch = ended ? g_vornClsInfo.epoch : 0;
}

s32 monGetVornServHbInfo(MON_VORN_HEARTBEAT_S *heartbeat)
{
    if (heartbeat == nullptr) {
        return -1;
    }
    memset(heartbeat, 0, sizeof(*heartbeat));
    u16 nid = vornLocalNodeId();
    heartbeat->nid = nid;
    bool sep = isStartFeatureIncludeSepDeploy();
    u64 features = 0;
    {
        std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
        if (nid == g_vornClsInfo.masterNid) {
            heartbeat->role = VORN_MASTER_ROLE;
        } else if (sep || nid == g_vornClsInfo.slaveNid) {
            heartbeat->role = VORN_SLAVE_ROLE;
        } else {
            heartbeat->role = VORN_STANDBY_ROLE;
        }
        heartbeat->epoch = g_vornClsInfo.epoch;
        // Only for the epoch it serves: a configure of a new epoch has a start
        // of its own to run before the word says so again.
        setHbStartEndedEpoch(heartbeat, s_startEndedEpoch == g_vornClsInfo.epoch ? s_startEndedEpoch : 0);
        heartbeat->startTime = g_vornClsInfo.startTime;
        features = g_vornClsInfo.startWorkFeature;
        if (g_engineId == 0xFFFF) {
            u16 engine = 0xFFFF;
            if (getClusterEngineId(&engine) == 0) {
                g_engineId = engine;
            }
        }
        heartbeat->engineId = g_engineId;
    }
    switch (getVornServState()) {
        case VORN_INIT_STATE:
            heartbeat->status = MON_VORN_STATE_EMPTY;
            break;
        case VORN_READY_STATE:
            heartbeat->status = MON_VORN_STATE_READY;
            break;
        case VORN_NORMAL_STATE:
        case VORN_CONFIG_STATE:
        case VORN_UPGRADE_STATE:
            heartbeat->status = MON_VORN_STATE_NORMAL;
            break;
        default:
            heartbeat->status = MON_VORN_STATE_ABNORMAL;
            break;
    }
    heartbeat->schemaVersion = (u32)VORN_SERV_SCHEMA_VERSION;
    getServerSupportFeature(&heartbeat->supportFeature);
    heartbeat->curWorkFeature = features;
    checkMasterLease(heartbeat->role, heartbeat->status != MON_VORN_STATE_EMPTY);
    return 0;
}

s32 monLeaseIllegalVornServ(bool leaseLegal)
{
    u16 state = getVornServState();
    if (leaseLegal || state == VORN_INIT_STATE) {
        return 0;
    }
    VORN_LOG_WARN("VORN_STATE_LEASE:monitor notify VORN serv lease illegal msg, current vorn state is (%u).",
                  (u32)state);
    std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
    if (g_isStopingWork != 0) {
        return 0;
    }
    s32 ret = vornMonitorClient().addClsMonOpToQueue(VORN_MON_CLIENT_MODULE_ID, nullptr, MON_OP_STOP, nullptr, 0);
    if (ret != 0) {
        VORN_LOG_WARN("VORN_STATE_LEASE:VORN server add cls mon op to queue failed.");
        return -1;
    }
    g_isStopingWork = 1;
    return 0;
}
