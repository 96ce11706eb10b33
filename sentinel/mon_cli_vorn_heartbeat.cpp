/*
 * Sends the server's heartbeats to the monitor master and acts when the lease is lost. A thread
 * loops in short passes; when the report flag is up it checks the lease counter, collects the
 * server's state, sends it and counts the attempt. The master id is cached under a lock, looked up
 * when invalid, replaced by the cluster change event and dropped once the lease is gone.
 * Registration and a generation number decide how long a thread lives, and a running count lets
 * others wait for its end.
 */
#include "sentinel/mon_cli_vorn_heartbeat.h"

#include <string.h>

#include <atomic>
#include <mutex>

#include "outside/nodefabric/node_identity.h"
#include "platform/thread.h"
#include "sentinel/cls_mon_frame_cli_msg_handle.h"
#include "sentinel/cls_mon_log.h"
#include "sentinel/cls_mon_serialize.h"
#include "sentinel/mon_cli_vorn_heartbeat_ack.h"
#include "sentinel/mon_cli_vorn_info.h"
#include "sentinel/sentinel_seam.h"

namespace {
constexpr u32 kPassTicks = 2;         // 20 ms per pass
constexpr u8 kIdlePasses = 1;         // a heartbeat every third pass
constexpr u64 kOverdueMs = 799;       // a pass this late brings the next heartbeat forward

std::mutex s_clsMasterIdLock;
u16 g_clusterMasterId = CLS_MON_INVALID_NID;
std::atomic<bool> s_isNeedReportHb{true};
std::atomic<u32> s_hbThreadGeneration{0};
std::atomic<u32> s_hbThreadsRunning{0};

void *procHeartbeatThread(void *arg)
{
    // The number travels in the pointer value itself, so no argument has to be allocated or freed.
    // Each start raises the generation, and a thread holding an older number ends at its next pass
    // instead of sending beside the new one.
    const u32 generation = static_cast<u32>(reinterpret_cast<uintptr_t>(arg));
    u8 noNeedReportCnt = 0;
    u64 lastHbMs = clsMonNowMs();
    for (;;) {
        if (!getVornInfoIsReged() || s_hbThreadGeneration.load() != generation) {
            CLS_MON_LOG_WARN("vorn module did not register,exit report heartbeat thread");
            break;
        }
        if (getMonIsNeedReportHb()) {
            noNeedReportCnt = 0;
            notifyIllegalState();
            // A return of 1 means there was nothing to send and leaves the lease alone. Both 0 and
            // -1 count, because even a heartbeat that was sent stays unacknowledged until the
            // handler clears the counter.
            if (collectAndSendHeartbeatInfo() != 1) {
                increaseLeaseIllegalCnt();
            }
            lastHbMs = clsMonNowMs();
            setMonIsNeedReportHb(false);
        } else {
            ++noNeedReportCnt;
        }
        clsMonSleep(kPassTicks);
        u64 now = clsMonNowMs();
        // The sending pass leaves the count at 0, the next makes it 1 and the one after makes it
        // 2, which is above kIdlePasses, so the pass after that sends. That is three sleeps of 20
        // ms, or about 60 ms between heartbeats.
        if (noNeedReportCnt > kIdlePasses) {
            setMonIsNeedReportHb(true);
        } else if (now - lastHbMs > kOverdueMs) {
            CLS_MON_LOG_DBG("send heartbeat sleep too long,cost time:%llu ms",
                            static_cast<unsigned long long>(now - lastHbMs));
            setMonIsNeedReportHb(true);
        }
    }
    s_hbThreadsRunning.fetch_sub(1);
    return nullptr;
}

s32 initHeartbeatThread()
{
    u32 generation = s_hbThreadGeneration.fetch_add(1) + 1;
    // Counted before the thread exists, so a wait begun right after this call cannot see 0 while
    // the thread is still starting. A failed creation takes the count back.
    s_hbThreadsRunning.fetch_add(1);
    if (clsMonCreateThread(procHeartbeatThread, reinterpret_cast<void *>(static_cast<uintptr_t>(generation))) != 0) {
        s_hbThreadsRunning.fetch_sub(1);
        CLS_MON_LOG_ERR("fail to create heartbeat thread!");
        return -1;
    }
    return 0;
}
}  // namespace

u16 getClsMonCliMaster()
{
    std::lock_guard<std::mutex> lock(s_clsMasterIdLock);
    return g_clusterMasterId;
}

void setClsMonCliMaster(u16 masterId)
{
    std::lock_guard<std::mutex> lock(s_clsMasterIdLock);
    g_clusterMasterId = masterId;
}

bool getMonIsNeedReportHb() { return s_isNeedReportHb.load(); }

void setMonIsNeedReportHb(bool need) { s_isNeedReportHb.store(need); }

s32 initClsMonCliHbModule()
{
    if (clsMonRegEvent(EVENT_BROADCAST_CLUSTER_CHANGE, procSysNodeChgEvent) != 0) {
        CLS_MON_LOG_INFO("Register event cluster change failed.");
        return -1;
    }
    return 0;
}

s32 exitClsMonCliHbModule() { return clsMonUnregEvent(EVENT_BROADCAST_CLUSTER_CHANGE, procSysNodeChgEvent); }

s32 clsMonVornReportHeartBeat()
{
    if (initHeartbeatThread() != 0) {
        CLS_MON_LOG_ERR("fail to create heartbeat thread!");
        return -1;
    }
    CLS_MON_LOG_DBG("create heartbeat thread successfully");
    return 0;
}

bool isClsMonHeartbeatThreadRunning() { return s_hbThreadsRunning.load() != 0; }

void waitClsMonHeartbeatThreadExit()
{
    // This only polls and does not ask the thread to stop. The server has to be unregistered
    // first, or the loop goes on as long as the thread does.
    while (s_hbThreadsRunning.load() != 0) {
        ZULT_sleep(1);
    }
}

void procSysNodeChgEvent(u32 eventId, void *param, u32 paramLen)
{
    if (param == nullptr || paramLen == 0) {
        CLS_MON_LOG_INFO("Event cluster changer parameter error.");
        return;
    }
    if (eventId != EVENT_BROADCAST_CLUSTER_CHANGE) {
        CLS_MON_LOG_INFO("Event EVENT_BROADCAST_CLUSTER_CHANGE not match.");
        return;
    }
    // A longer event is accepted and only the known part is copied; with a shorter one the memcpy
    // would read past its end.
    if (paramLen < sizeof(EVENT_CLUSTER_CHANGE_S)) {
        CLS_MON_LOG_INFO("Event cluster changer parameter error.");
        return;
    }
    EVENT_CLUSTER_CHANGE_S change;
    memcpy(&change, param, sizeof(change));
    // Stored before the send below, which takes its target from here. That send runs on the
    // caller's thread and does not touch the lease counter.
    setClsMonCliMaster(change.glbMasterNid);
    setMonIsNeedReportHb(true);
    (void)collectAndSendHeartbeatInfo();
    CLS_MON_LOG_INFO("VORN cluster monitor client received sys event: cluster info changed(%u).", change.glbMasterNid);
}

s32 collectAndSendHeartbeatInfo()
{
    u16 master = getClsMonCliMaster();
    if (master == CLS_MON_INVALID_NID) {
        // A query can succeed and still name no valid master, so both are checked before the id is
        // cached.
        if (clsMonQueryClusterMaster(&master) != 0 || master == CLS_MON_INVALID_NID) {
            CLS_MON_LOG_DBG("VORN monitor heart beat fail to get masterNid");
            return 1;
        }
        setClsMonCliMaster(master);
    }
    CLS_MON_MSG_INFO_S msgInfo = {getLocalNodeId(), getLocalSid(),   CLS_MON_CLIENT_PID,
                                  master,           SPACE_ID_KERNEL, CLS_MON_SERVER_PID};
    MON_VORN_GET_HB_FUNC hbFunc = getMonCliHbFunc();
    if (hbFunc == nullptr) {
        CLS_MON_LOG_ERR("heartbeat func is null");
        return -1;
    }
    MON_VORN_HEARTBEAT_S hb;
    memset(&hb, 0, sizeof(hb));
    if (hbFunc(&hb) != 0) {
        CLS_MON_LOG_ERR("fail to get heartbeat from vorn server");
        return -1;
    }
    CLS_MON_LOG_DBG(
        "heartbeat collected: nid = %u, engineId = %u, role = %u, status = %u, epoch = %u, startTime = %llu, "
        "supportFeature = %llu, curWorkFeature = %llu.",
        hb.nid, hb.engineId, hb.role, hb.status, hb.epoch, static_cast<unsigned long long>(hb.startTime),
        static_cast<unsigned long long>(hb.supportFeature), static_cast<unsigned long long>(hb.curWorkFeature));
    if (hb.status == MON_VORN_STATE_EMPTY) {
        return 1;
    }
    ARCHIVE_OBJ_S *archive = createClsMonHbInfoArch(&hb);
    if (archive == nullptr) {
        CLS_MON_LOG_ERR("fail to create heartbeat archive");
        return -1;
    }
    s32 ret = sendClsMonArchToServ(msgInfo, archive, CLS_MON_OPER_HEART_BEAT, nullptr);
    // The archive belongs to this function and is freed whether or not the send worked.
    freeArchiveObj(archive);
    if (ret != 0) {
        CLS_MON_LOG_WARN("fail to send heartbeat");
        return -1;
    }
    return 0;
}

void notifyIllegalState()
{
    MON_VORN_NOTIFY_FUNC informLease = getMonCliInformLeaseFunc();
    if (informLease == nullptr) {
        CLS_MON_LOG_ERR("informlease func is null,quit thread");
        return;
    }
    u32 count = getLeaseIllegalCnt();
    if (count == CLS_MON_LEASE_LIMIT) {
        CLS_MON_LOG_WARN("VORN_STATE_LEASE:monitor notify VORN serv lease illegal msg.");
        // A server cut off from the monitor must stop serving: tell it once,
        // when the lease runs out.
        (void)informLease(false);
    }
    // The notice above tests for equality, this for the limit and beyond. Each heartbeat past the
    // limit therefore drops the cached master and looks it up afresh, until an acknowledgement
    // clears the counter.
    if (count >= CLS_MON_LEASE_LIMIT) {
        setClsMonCliMaster(CLS_MON_INVALID_NID);
    }
}
