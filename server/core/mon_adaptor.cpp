/*
 * Carries out the operations the cluster monitor sends to this server: configure, sync, expand,
 * shrink, stop and repair. Each handler checks the message, updates the shared cluster information
 * under g_vornClsInfoLock, derives the node's role from it and then drives the start or stop of
 * work and the storage calls. A configure stores a new epoch and master, and a later expand or
 * shrink is carried out by the master only if it names the same pair. Initialisation clears this
 * state before it registers the handlers, and the detail map collects what a configure achieved
 * until the monitor asks for it.
 */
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
#include "server/core/serv_facts.h"
#include "server/core/serv_flow.h"
#include "server/core/serv_init.h"
#include "server/core/serv_session.h"
#include "server/core/serv_state.h"
#include "server/core/storage_ops.h"
#include "server/core/upgrade_ops.h"
#include "server/proto/proto_seam.h"

u8 g_isStopingWork = 0;
// Bit 0 is set from the start, and a reset puts back 1 rather than 0. Further bits are added by
// addConfOperSuccResult.
u64 operConfDetailMap = 1;
VornFeatureSlot g_vornFeature[VORN_FEATURE_SLOT_NUM];
u16 g_engineId = 0xFFFF;

using namespace mon_adaptor_detail;

// The result points into the caller's buffer and is not a copy, so it is valid only as long as the
// message is. A message longer than the structure is accepted and its tail ignored; null or a
// short one gives nullptr, which the handlers turn into -1.
const MON_VORN_CLS_INFO_S *mon_adaptor_detail::clsInfoOf(const void *data, u32 length)
{
    if (data == nullptr || length < sizeof(MON_VORN_CLS_INFO_S)) {
        VORN_LOG_ERR("Input cluster information is invalid, length(%u).", length);
        return nullptr;
    }
    return static_cast<const MON_VORN_CLS_INFO_S *>(data);
}

// Node 3 gives 8. An id of 32 or more gives 0, since a shift that wide is undefined for a 32-bit
// value; or-ing the result into a map then adds no node.
u32 mon_adaptor_detail::nodeBit(u16 nid) { return nid < 32 ? (1u << nid) : 0u; }

namespace {
constexpr u64 VORN_CONF_RESULT_OPCODE = CLS_MON_OPER_RET_CONF_SERVER;
constexpr const char *UPGRADE_SRC_VERSION = "M300E006P00";

// Held for the add, the reset and the read of operConfDetailMap, which may come from different
// threads.
std::mutex s_detailLock;
// Other values mean that no mode is known. Callers compare two modes only when both pass this
// test, so a first configure with no former mode does not count as a change of mode.
bool isWriteModeSet(u16 mode) { return mode == VORN_CLS_WRITE_BACK || mode == VORN_CLS_WRITE_THROUGH; }

// In separation deployment the role follows from the master id alone and the slave id is ignored;
// otherwise both ids decide.
void assignRoleFromInfo(u16 master, u16 slave, u64 features)
{
    if ((features & VORN_FEATURE_SEPARATION_DEPLOYMENT_MODE) != 0) {
        assignServRoleWithMasterId(master);
    } else {
        assignVornServRole(master, slave);
    }
}

void setServiceSchema(u32 schema)
{
    vornUpgrade().setServiceSchemaVersion(schema);
}

void renewSessionEpochs()
{
    renewVornServAllSessionEpoch();
}

void setFullRunMode()
{
    setVornServFullRunMode(1);
    setSeparateStartWork(0);
}

s32 sendConfResult()
{
    s32 ret = vornMonitorClient().sendVornOperResultToVorn(MON_VORN_OP_RESULT_SUCCESS, VORN_CONF_RESULT_OPCODE);
    if (ret != 0) {
        VORN_LOG_ERR("VORN set state normal fail,op result: %d", ret);
    }
    return ret;
}

// The serving state: 6 while the cluster's online upgrade is unfinished, else 3.
s32 chooseNormalState(u16 *state)
{
    *state = VORN_NORMAL_STATE;
    bool upgrade = false;
    // A failed query counts as no upgrade, so the state stays 3. Only a failure of the second
    // query, with an upgrade known to be running, is passed on to the caller.
    if (getClusterOnlineUpgradeState(&upgrade) != 0 || !upgrade) {
        return 0;
    }
    bool finished = false;
    s32 ret = isSysUpgradeFinish(&finished);
    if (ret != 0) {
        VORN_LOG_WARN("VORN_STATE_START:get sys finish fail:%d.", ret);
        return ret;
    }
    *state = finished ? VORN_NORMAL_STATE : VORN_UPGRADE_STATE;
    return 0;
}

// Stop and repair share their end: full-run mode, stop of work, role 3 and the
// cluster information emptied.
void stopAndForget(bool keepAbnormal)
{
    if (isStartFeatureIncludeSepDeploy()) {
        VORN_LOG_INFO("VORN set full runmode.");
        setFullRunMode();
    }
    (void)stopWorkVornServ();
    setVornServRole(VORN_STANDBY_ROLE);
    // With keepAbnormal an abnormal state outlives the stop; any other state becomes ready.
    if (!keepAbnormal || getVornServState() != VORN_ABNORMAL_STATE) {
        setVornServState(VORN_READY_STATE);
    }
    {
        // Clearing epoch and master makes a later expand or shrink fail its comparison unless a
        // configure or sync has stored new values. The write mode, features and schema are not
        // cleared here.
        std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
        g_vornClsInfo.masterNid = VORN_INVALID_NID;
        g_vornClsInfo.slaveNid = VORN_INVALID_NID;
        g_vornClsInfo.epoch = 0;
        g_vornClsInfo.initFlag = 0;
        g_vornClsInfo.nodeMap = 0;
        g_isStopingWork = 0;
    }
    renewSessionEpochs();
}

// Undoes the map change of a failed expand from the snapshot taken there. The epoch needs no
// restoring, because an expand is accepted only when its epoch equals the stored one.
void rollbackClsInfo()
{
    std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
    g_vornClsInfo.masterNid = g_vornLastClsInfo.masterNid;
    g_vornClsInfo.slaveNid = g_vornLastClsInfo.slaveNid;
    g_vornClsInfo.nodeMap = g_vornLastClsInfo.nodeMap;
    VORN_LOG_WARN("VORN_STATE_EXPAND: rollback cls info(master=%u,slave=%u,nodemap=%u).",
                  (u32)g_vornClsInfo.masterNid, (u32)g_vornClsInfo.slaveNid, g_vornClsInfo.nodeMap);
}

// An absent storage call means no database exists yet: nothing to reconfigure.
// Tells the consensus instances that every node of 0 to 7 outside the map has
// failed; 0 or -1.
s32 notifyFaultNodes(u32 map)
{
    if (getVornServRole() != VORN_MASTER_ROLE) {
        VORN_LOG_INFO("this node is not master,ignore.");
        return 0;
    }
    VORN_LOG_INFO("get last notify paxos online map:%llu.", (unsigned long long)map);
    s32 result = 0;
    // The test is on the map alone, so nodes that never joined are reported too. Map 5 holds nodes
    // 0 and 2, so 1, 3, 4, 5, 6 and 7 are reported.
    for (u16 n = 0; n < VORN_MAX_NODE_NUM; n++) {
        if ((map & nodeBit(n)) != 0) {
            continue;
        }
        VORN_LOG_WARN("node:%d is fault.", (int)n);
        // One failed notification does not end the loop: the remaining nodes are still reported,
        // and the failure shows only in the final result.
        if (vornStorage().notifyAllPaxosNodeFault(n) != 0) {
            result = -1;
        }
    }
    return result;
}
}  // namespace

void resetVornClsInfoForTest()
{
    std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
    // This variant expects g_vornClsInfoLock to be held already, as it is here and in the
    // initialisation.
    resetVornClsInfoLocked();
    memset(&g_vornLastClsInfo, 0, sizeof(g_vornLastClsInfo));
    g_isStopingWork = 0;
    operConfDetailMap = 1;
    memset(g_vornFeature, 0, sizeof(g_vornFeature));
    g_engineId = 0xFFFF;
}

void fillVornServOperSet(MON_VORN_OPER_SET_S *set)
{
    // Zeroing first leaves a callback that is not assigned below as null instead of stack garbage.
    memset(set, 0, sizeof(*set));
    set->confServ = monConfVornServ;
    set->stopServ = monStopVornServ;
    set->shrinkServ = monShrinkVornServ;
    set->expandServ = monExpandVornServ;
    set->syncServ = monSyncVornServ;
    set->heartBeat = monGetVornServHbInfo;
    set->informLease = monLeaseIllegalVornServ;
    set->repairDbFile = repairDbFile;
    set->repairFs = procRepairMdFs;
    set->checkServ = monCheckVornServ;
    set->writeBack = monWriteBack;
    set->writeThrough = monWriteThrough;
    set->startCycleReqCtrl = monStartCycleReqCtrl;
    set->stopCycleReqCtrl = monStopCycleReqCtrl;
    set->startFeature = vornStartFeature;
    set->updateRaid = monUpdateRaid;
    set->startSeparation = vornStartSeparation;
    set->backupDb = vornBackupDb;
    set->checkDiskActive = monCheckDiskActive;
    set->setSeparation = vornSetSeparation;
    set->restartDbInst = monRestartDbInst;
}

s32 initVornServMonAdaptor()
{
    {
        // The old state goes before the client is started and the handlers registered, because a
        // monitor message may arrive as soon as they are.
        std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
        resetVornClsInfoLocked();
        memset(&g_vornLastClsInfo, 0, sizeof(g_vornLastClsInfo));
        g_isStopingWork = 0;
    }
    resetConfOperSuccResult();
    const VornMonitorClientOps &ops = vornMonitorClient();
    if (ops.initClsMonCli() != 0) {
        VORN_LOG_ERR("init cls mon client failed.");
        return -1;
    }
    if (ops.initVornMon() != 0) {
        VORN_LOG_ERR("init vorn mon failed.");
        return -1;
    }
    MON_VORN_OPER_SET_S set;
    fillVornServOperSet(&set);
    bool failed = false;
    // The two registrations are chained: the detail function is registered only after the
    // operation set was accepted, and either failure ends in the same -1.
    if (ops.regVornMonOperSet(VORN_MON_CLIENT_MODULE_ID, &set) != 0) {
        VORN_LOG_ERR("VORN serv oper register to mon failed.");
        failed = true;
    } else if (ops.regGetVornOperDetailFunc(monGetVornOperDetail) != 0) {
        VORN_LOG_ERR("VORN serv oper get detail register to mon failed.");
        failed = true;
    }
    if (failed) {
        VORN_LOG_ERR("register vorn serv oper tp mon failed.");
        return -1;
    }
    return 0;
}

s32 finiVornServMonAdaptor()
{
    (void)vornMonitorClient().unregVornMonOperSet();
    return 0;
}

s32 initVornServSysEventHandle()
{
    s32 ret = regEventProxyNotify(VORN_NODE_CHANGE_EVENT, vornServerProcNodeChange);
    if (ret != 0) {
        VORN_LOG_ERR("VORN register node change event fail.ret:%d", ret);
        return ret;
    }
    VORN_LOG_INFO("VORN register node change event ok.");
    return 0;
}

s32 finiVornServSysEventHandle()
{
    s32 ret = unRegEventProxyNotify(VORN_NODE_CHANGE_EVENT, vornServerProcNodeChange);
    if (ret != 0) {
        VORN_LOG_ERR("VORN register node change event fail.ret:%d", ret);
        return ret;
    }
    VORN_LOG_INFO("VORN unregister node change event ok.");
    return 0;
}

// Takes the first free slot and returns -1 when the table is full. Registering the same function
// twice uses two slots. No lock is taken, so callers must not register at the same time.
s32 registerVornFeature(VornFeatureStartFunc start)
{
    for (auto &slot : g_vornFeature) {
        if (slot.used != 1) {
            slot.start = start;
            slot.used = 1;
            return 0;
        }
    }
    return -1;
}

// The argument is a mask and not a bit number: starting from 1, adding 2 and then 4 leaves 7.
// Values up to and including 64 are accepted, so bit 6 is the highest that can be set.
s32 addConfOperSuccResult(u64 bits)
{
    if (bits > 64) {
        VORN_LOG_ERR("Bad oper feature :%u", (u32)bits);
        return -1;
    }
    std::lock_guard<std::mutex> guard(s_detailLock);
    operConfDetailMap |= bits;
    return 0;
}

void resetConfOperSuccResult()
{
    std::lock_guard<std::mutex> guard(s_detailLock);
    operConfDetailMap = 1;
}

s32 monGetVornOperDetail(u64 opcode, u64 *detail)
{
    if (detail == nullptr) {
        return -1;
    }
    *detail = 0;
    // Any opcode other than the configure one succeeds with a detail of 0.
    if (opcode == MON_OP_CONF) {
        std::lock_guard<std::mutex> guard(s_detailLock);
        *detail = operConfDetailMap;
        VORN_LOG_DBG("Opcode :%llu,map:%llu", (unsigned long long)opcode, (unsigned long long)operConfDetailMap);
    }
    return 0;
}

s32 setVornStateNormal()
{
    u16 state = VORN_NORMAL_STATE;
    s32 ret = chooseNormalState(&state);
    if (ret != 0) {
        return ret;
    }
    // The state is set before the result goes out, so the monitor is not told of success while the
    // node is still in its former state. A failed send is logged by the helper and does not undo
    // the state.
    setVornServState(state);
    (void)sendConfResult();
    if (getVornServRole() == VORN_MASTER_ROLE) {
        (void)sendVornClusterSysEvent(EVENT_VORN_MASTER_CHANGE);
        VORN_LOG_INFO("VORN sendVornClusterSysEvent (EVENT_VORN_MASTER_CHANGE) end");
    }
    return 0;
}

s32 monStartWorkVornServ()
{
    // Such a node runs no start-work flow and stays in the ready state, but the monitor still
    // waits for a result, so one is sent here. Its failure becomes the failure of the configure.
    if (getVornServRole() == VORN_STANDBY_ROLE && checkStartFeatureIsShareStor()) {
        VORN_LOG_INFO("VORN_STATE_START:Standby vorn node do not need to start work, return OK.");
        setVornServState(VORN_READY_STATE);
        return sendConfResult();
    }
    // The upgrade check comes before the flow: once "set vorn state ok" has
    // reported success to the monitor, the configure must not fail any more.
    u16 state = VORN_NORMAL_STATE;
    s32 ret = chooseNormalState(&state);
    // A failed upgrade check skips the flow and falls through to the common failure path, which
    // goes back to the ready state.
    if (ret == 0) {
        ret = startWorkVornServ();
    }
    if (ret == 0) {
        setVornServState(state);
        noteStartOfWorkEnded(true);
        VORN_LOG_INFO("VORN_STATE_START:VORN server conf success.");
        return 0;
    }
    setVornServState(VORN_READY_STATE);
    vornServMonRestEpoch();
    VORN_LOG_WARN("VORN_STATE_START:VORN server conf fail.");
    return ret;
}

// During an upgrade from one particular source version, the master passes the configure on to the
// monitor's master node when that node is absent from the node map. Each condition that does not
// hold ends with 0, meaning nothing to send. A result of -1 makes monConfVornServ give up before
// work is started.
s32 simulateMonSendConfServMsg()
{
    if (isStartFeatureIncludeShareStor()) {
        VORN_LOG_INFO("VORN_SIMULATE_CONF: startwork storage share,no need simulate send conf.");
        return 0;
    }
    if (getVornServRole() != VORN_MASTER_ROLE) {
        VORN_LOG_INFO("VORN_SIMULATE_CONF: Vorn server is not master,no need simulate send conf.");
        return 0;
    }
    bool upgrade = false;
    if (getClusterOnlineAndOfflineUpgradeState(&upgrade) != 0 || !upgrade) {
        VORN_LOG_INFO("VORN_SIMULATE_CONF: is not upgrade,no need simulate send conf.");
        return 0;
    }
    // The buffer is zeroed and one byte is held back from the call, so the text stays terminated
    // even when all 128 characters are filled.
    char srcVersion[129] = {0};
    (void)getClusterUpgradeSrcVersion(srcVersion, sizeof(srcVersion) - 1);
    // Only the prefix is compared, so a source version with a suffix after P00 matches as well.
    if (strncmp(srcVersion, UPGRADE_SRC_VERSION, strlen(UPGRADE_SRC_VERSION)) != 0) {
        VORN_LOG_INFO("VORN_SIMULATE_CONF: srcVersion(%s) not eq M300E006P00,no need simulate send conf.", srcVersion);
        return 0;
    }
    u16 monMaster = VORN_INVALID_NID;
    if (getClusterMasterId(&monMaster) != 0 || monMaster == VORN_INVALID_NID) {
        VORN_LOG_WARN("VORN_SIMULATE_CONF: get mon masterNid");
        return -1;
    }
    if (monMaster == vornLocalNodeId()) {
        VORN_LOG_INFO("VORN_SIMULATE_CONF: nodeId eq monMasterId,no need simulate send conf.");
        return 0;
    }
    // The added bit goes into a local copy, so the stored map stays as it was. With a stored map
    // of 3 and monitor master 2, the message carries 7.
    MON_VORN_CLS_INFO_S info;
    getVornClsInfoCopy(&info);
    if ((info.nodeMap & nodeBit(monMaster)) != 0) {
        VORN_LOG_INFO("VORN_SIMULATE_CONF: monMasterId(%d) is in nodemap(%d),no need simulate send conf.",
                      (int)monMaster, (int)info.nodeMap);
        return 0;
    }
    info.nodeMap |= nodeBit(monMaster);
    s32 ret = vornMonitorClient().sendVornOperToVorn(monMaster, &info, MON_OP_CONF);
    if (ret != 0) {
        VORN_LOG_WARN("VORN_SIMULATE_CONF: send conf msg failed.");
        return -1;
    }
    VORN_LOG_INFO("VORN_SIMULATE_CONF: send conf msg success, nodemap:%d.", (int)info.nodeMap);
    return 0;
}

s32 monConfVornServ(void *data, u32 length)
{
    const MON_VORN_CLS_INFO_S *info = clsInfoOf(data, length);
    if (info == nullptr) {
        return -1;
    }
    // Must be read before the cluster information is overwritten below; otherwise the later
    // comparison would see the new mode twice and miss a change.
    u16 oldWriteMode = getVornClsFruStatus();
    u64 features = info->startWorkFeature;
    // A message without features is completed from the local source. The resolved value, not the 0
    // of the message, is used from here on and stored, as expand and shrink later take it from
    // there to assign the role.
    if (features == 0 && querySrcStartWorkFeature(&features) != 0) {
        VORN_LOG_WARN("VORN_STATE_START: start work  mode is invalid");
        return -1;
    }
    resetConfOperSuccResult();
    VORN_LOG_WARN("VORN_CONF:VORN server receive a conf msg(epoch=%u, master=%u, slave=%u, nodemap=%u, "
                  "writeMode=%u,feature=%lu, initFlag=%u).",
                  info->epoch, (u32)info->masterNid, (u32)info->slaveNid, info->nodeMap, (u32)info->writeMode,
                  (unsigned long)features, (u32)info->initFlag);
    clearVornServReqCtrlInfo();
    // Before the epoch is taken: a configure in the same epoch starts again.
    noteStartOfWorkEnded(false);
    {
        std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
        g_vornClsInfo.masterNid = info->masterNid;
        // The master is put into the map even if the message leaves it out: map 6 with master 0 is
        // stored as 7.
        g_vornClsInfo.nodeMap = info->nodeMap | nodeBit(info->masterNid);
        g_vornClsInfo.epoch = info->epoch;
        g_vornClsInfo.slaveNid = info->slaveNid;
        g_vornClsInfo.writeMode = info->writeMode;
        g_vornClsInfo.startWorkFeature = features;
        g_vornClsInfo.raidFlag = info->raidFlag;
        g_vornClsInfo.upgradeStatus = info->upgradeStatus;
        memcpy(&g_vornClsInfo.vornDirtyFalg, &info->vornDirtyFalg, sizeof(g_vornClsInfo.vornDirtyFalg));
        g_vornClsInfo.schema = info->schema;
        g_vornClsInfo.initFlag = info->initFlag;
        setServiceSchema(info->schema);
    }
    setVornServState(VORN_CONFIG_STATE);
    if ((features & VORN_FEATURE_SEPARATION_DEPLOYMENT_MODE) != 0) {
        if (info->initFlag != 0) {
            VORN_LOG_INFO("VORN set full runmode.");
            setFullRunMode();
        }
        // In separation deployment a real switch between write-back and write-through needs the
        // full run mode, even when initFlag is 0.
        if (isWriteModeSet(oldWriteMode) && isWriteModeSet(info->writeMode) && oldWriteMode != info->writeMode) {
            VORN_LOG_INFO("VORN set full runmode:old writeMode:%u,conf writeMode:%u", (u32)oldWriteMode,
                          (u32)info->writeMode);
            setFullRunMode();
        }
    }
    // The role has to be settled before the next steps, since both the forwarding of the configure
    // and the start of work branch on it.
    assignRoleFromInfo(info->masterNid, info->slaveNid, features);
    renewSessionEpochs();
    if (simulateMonSendConfServMsg() != 0) {
        return -1;
    }
    s32 ret = monStartWorkVornServ();
    // Done whether or not work started, so the write-through information always follows the latest
    // message. The result of the start is kept in ret and returned afterwards.
    vornStorage().clearCVornWriteThroughInfo();
    if (info->writeMode == 2) {
        vornStorage().setVornWriteThroughInfo(1);
    }
    return ret;
}

s32 monStopVornServ(void *, u32)
{
    // An abnormal state is left alone here and again in stopAndForget, so a stop does not hide it.
    // The message content is not used, and the monitor always gets 0.
    if (getVornServState() != VORN_ABNORMAL_STATE) {
        setVornServState(VORN_CONFIG_STATE);
    }
    stopAndForget(true);
    VORN_LOG_WARN("VORN_STATE_STOP:monitor notify VORN server stop.");
    return 0;
}

s32 procRepairMdFs(void *data, u32 length)
{
    // The monitor hands the cluster information here, not a text: its fields
    // are logged, never the raw bytes.
    const MON_VORN_CLS_INFO_S *info =
        (data != nullptr && length >= sizeof(MON_VORN_CLS_INFO_S)) ? static_cast<const MON_VORN_CLS_INFO_S *>(data)
                                                                    : nullptr;
    char what[128];
    if (info != nullptr) {
        // The longest text, with all four numbers at their maximum, has 60 characters and fits the
        // buffer.
        snprintf(what, sizeof(what), "epoch=%u,master=%u,slave=%u,nodemap=%u", info->epoch, (u32)info->masterNid,
                 (u32)info->slaveNid, info->nodeMap);
    } else {
        snprintf(what, sizeof(what), "length=%u", length);
    }
    VORN_LOG_WARN("VORN fix the filesystem (%s) fault begin.", what);
    // Unlike a stop, this overwrites an abnormal state too, so the repair can end in the ready
    // state. A missing or short message changes only the log text and does not prevent the repair.
    setVornServState(VORN_CONFIG_STATE);
    stopAndForget(true);
    VORN_LOG_WARN("VORN fix the filesystem (%s) fault end.", what);
    return 0;
}

s32 repairDbFile(void *, u32) { return 0; }

// Prepares the node for a new epoch without starting work: it stops the running work, takes over
// the ids and the role and leaves the state at configuring. Starting again is the job of a
// configure.
s32 monSyncVornServ(void *data, u32 length)
{
    const MON_VORN_CLS_INFO_S *info = clsInfoOf(data, length);
    if (info == nullptr) {
        return -1;
    }
    VORN_LOG_WARN("VORN_SYNC:VORN server receive a sync msg(epoch=%u, master=%u, slave=%u, nodemap=%u, "
                  "writeMode=%u,feature=%lu, initFlag=%u).",
                  info->epoch, (u32)info->masterNid, (u32)info->slaveNid, info->nodeMap, (u32)info->writeMode,
                  (unsigned long)info->startWorkFeature, (u32)info->initFlag);
    setVornServState(VORN_CONFIG_STATE);
    if (isStartFeatureIncludeSepDeploy() && info->initFlag != 0) {
        VORN_LOG_INFO("VORN set full runmode.");
        setFullRunMode();
    }
    u16 stored = getVornClsFruStatus();
    // Here the change of mode counts in every deployment, not just in separation. The new mode is
    // not stored by a sync, so a following configure still compares with the old one.
    if (isWriteModeSet(stored) && isWriteModeSet(info->writeMode) && stored != info->writeMode) {
        VORN_LOG_INFO("VORN sync set full runmode:old writeMode:%u,conf writeMode:%u", (u32)stored,
                      (u32)info->writeMode);
        setFullRunMode();
    }
    // The node map of the message is used only for this call. On failure the handler returns
    // before work is stopped or the cluster information touched, so both remain as they were.
    s32 kick = vornStorage().vornTry2KickSysDisk(info->nodeMap);
    if (kick != 0) {
        VORN_LOG_WARN("VORN_STATE_SYNC: kick sys disk failed(%d).", kick);
        vornStorage().vornSendNodeIsolateAlarm(0);
        return kick;
    }
    vornStorage().vornSendNodeIsolateAlarm(1);
    // The process ends rather than take a new epoch and role while work of the old one may still
    // be running.
    if (stopWorkVornServ() != 0) {
        VORN_LOG_ERR("VORN_STATE_SYNC:server stop work faild when sync cluster info.");
        exit(1);
    }
    vornRequest().clearCurTotalReqNum();
    {
        std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
        g_vornClsInfo.epoch = info->epoch;
        g_vornClsInfo.masterNid = info->masterNid;
        g_vornClsInfo.slaveNid = info->slaveNid;
        g_vornClsInfo.initFlag = info->initFlag;
        // The map is emptied instead of copied; the next configure fills it.
        g_vornClsInfo.nodeMap = 0;
    }
    assignRoleFromInfo(info->masterNid, info->slaveNid, info->startWorkFeature);
    setServiceSchema(info->schema);
    setServerStartWorkFeature(info->startWorkFeature);
    return 0;
}

s32 monExpandVornServ(void *data, u32 length)
{
    const MON_VORN_CLS_INFO_S *info = clsInfoOf(data, length);
    if (info == nullptr) {
        return -1;
    }
    VORN_LOG_WARN("VORN_STATE_EXPAND:VORN server receive a expand msg(epoch=%u,master=%u,slave=%u,nodemap=%u).",
                  info->epoch, (u32)info->masterNid, (u32)info->slaveNid, info->nodeMap);
    u64 features = 0;
    {
        std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
        // Checked and updated under one lock, so no other holder can change the epoch or master in
        // between. A message for another epoch or master is refused with nothing changed.
        if (g_vornClsInfo.epoch != info->epoch || g_vornClsInfo.masterNid != info->masterNid) {
            VORN_LOG_WARN("VORN_STATE_EXPAND:VORN server epoch = %u master = %u, but monitor notify epoch = %u "
                          "master = %u, refuse expand.",
                          g_vornClsInfo.epoch, (u32)g_vornClsInfo.masterNid, info->epoch, (u32)info->masterNid);
            return -1;
        }
        // The snapshot for rollbackClsInfo has to be taken before the assignments below. Since
        // epoch and master have just been found equal, only the slave and the map can really
        // change.
        memcpy(&g_vornLastClsInfo, &g_vornClsInfo, sizeof(g_vornLastClsInfo));
        g_vornClsInfo.masterNid = info->masterNid;
        g_vornClsInfo.slaveNid = info->slaveNid;
        g_vornClsInfo.epoch = info->epoch;
        g_vornClsInfo.nodeMap = info->nodeMap;
        features = g_vornClsInfo.startWorkFeature;
    }
    setServiceSchema(info->schema);
    assignRoleFromInfo(info->masterNid, info->slaveNid, features);
    if (getVornServRole() != VORN_MASTER_ROLE) {
        VORN_LOG_INFO("VORN_STATE_EXPAND:Slave or Standby vorn node do not need to process expand, return OK.");
        return 0;
    }
    // The configuration database goes first. If it fails, only the cluster information is rolled
    // back; if a later database fails, the configuration database is rolled back as well.
    s32 ret = vornStorage().reconfCfgDbInst();
    if (ret != 0) {
        rollbackClsInfo();
        VORN_LOG_WARN("VORN_STATE_EXPAND:expand cfg db instance fail, ret=%d.", ret);
        return ret;
    }
    ret = vornStorage().reconfAllDbInst();
    if (ret != 0) {
        (void)vornStorage().reconfRollBackCfgDbInst();
        rollbackClsInfo();
        VORN_LOG_WARN("VORN_STATE_EXPAND:expand all db instance fail, retry, ret=%d", ret);
        return ret;
    }
    if (isStartFeatureIncludeNvram()) {
        VORN_LOG_INFO("VORN_STATE_EXPAND: VORN server begin to set dirty flag, bitmap %u.", info->nodeMap);
        // The databases are already expanded at this point, so a failure keeps the new map. A
        // repeat of the same message passes the epoch check again.
        if (setVornOnlineNodeDirtyFlagValid() != 0) {
            VORN_LOG_WARN("VORN_STATE_EXPAND:VORN server expand set flag fail, retry");
            return -1;
        }
    }
    return 0;
}

s32 monShrinkVornServ(void *data, u32 length)
{
    const MON_VORN_CLS_INFO_S *info = clsInfoOf(data, length);
    if (info == nullptr) {
        return -1;
    }
    VORN_LOG_WARN("VORN_STATE_SHRINK:server receive a shrink msg(epoch=%u, master=%u, slave=%u, nodemap=%u).",
                  info->epoch, (u32)info->masterNid, (u32)info->slaveNid, info->nodeMap);
    bool nvram = isStartFeatureIncludeNvram();
    // Without NVRAM a standby has nothing to shrink and answers 0 even before the epoch is
    // compared.
    if (!nvram && getVornServRole() == VORN_STANDBY_ROLE) {
        VORN_LOG_INFO("VORN_STATE_SHRINK:Standby vorn node do not need to process shrink, return OK.");
        setVornServState(VORN_READY_STATE);
        return 0;
    }
    u64 features = 0;
    {
        std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
        if (g_vornClsInfo.epoch != info->epoch || g_vornClsInfo.masterNid != info->masterNid) {
            VORN_LOG_WARN("VORN_STATE_SHRINK:server epoch = %u master = %u, but monitor notify epoch = %u master = "
                          "%u, refuse shrink.",
                          g_vornClsInfo.epoch, (u32)g_vornClsInfo.masterNid, info->epoch, (u32)info->masterNid);
            return -1;
        }
        // When the slave stays the same and no NVRAM flags are involved, storing the new map is
        // enough: neither the role nor the databases are touched.
        if (!nvram && g_vornClsInfo.slaveNid == info->slaveNid) {
            g_vornClsInfo.nodeMap = info->nodeMap;
            VORN_LOG_INFO("VORN_STATE_SHRINK:slave nid no change(nid=%u)", (u32)info->slaveNid);
            return 0;
        }
        g_vornClsInfo.nodeMap = info->nodeMap;
        g_vornClsInfo.masterNid = info->masterNid;
        g_vornClsInfo.slaveNid = info->slaveNid;
        g_vornClsInfo.epoch = info->epoch;
        features = g_vornClsInfo.startWorkFeature;
    }
    setServiceSchema(info->schema);
    assignRoleFromInfo(info->masterNid, info->slaveNid, features);
    // With NVRAM every role gets this far, standby included, because the dirty flags of the failed
    // nodes must be made invalid before the consensus instances shrink.
    if (nvram) {
        u8 faults[VORN_NODE_BITMAP_BYTES];
        (void)getVornFaultNodeMap(faults);
        if (setVornFaultNodeDirtyFlagInvalid(faults) != 0) {
            VORN_LOG_WARN("VORN_STATE_EXPAND:VORN server shrink set flag fail, retry");
            return -1;
        }
    }
    s32 ret = vornStorage().shrinkCfgDbInst();
    // A shrink already in progress is no error. It skips the shrink of the other databases and
    // leads to the notification below instead.
    if (ret != 0 && ret != VORN_PAXOS_SHRINKING) {
        VORN_LOG_WARN("VORN_STATE_SHRINK:server shrink cfg db instance fail.");
        return ret;
    }
    if (ret == 0) {
        ret = vornStorage().shrinkAllDbInst();
        if (ret != 0 && ret != VORN_PAXOS_SHRINKING) {
            VORN_LOG_WARN("VORN_STATE_SHRINK:server shrink all db instance fail, retry");
            return ret;
        }
    }
    // The code can come from either shrink call. Once the failed nodes are reported, the monitor
    // gets 0 although the shrink is still going on; with map 3 the master reports nodes 2 to 7,
    // while on other roles the call does nothing and gives 0.
    if (ret == VORN_PAXOS_SHRINKING) {
        // The consensus library is already shrinking: tell it which nodes failed.
        return notifyFaultNodes(info->nodeMap) == 0 ? 0 : -1;
    }
    return 0;
}
