// The monitor's operations besides configuration: checks, restarts, write
// modes, backups, features, separation and node changes.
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

// A node that is neither master nor slave answers 0 without asking storage. On those two roles the
// answer is 0 when storage returns exactly 1, and -1 for whatever else it returns.
s32 monCheckVornServ(void *, u32)
{
    u16 role = getVornServRole();
    if (role != VORN_MASTER_ROLE && role != VORN_SLAVE_ROLE) {
        VORN_LOG_INFO("VORN serv master role is not master or slave, return check ok.");
        return 0;
    }
    if (vornStorage().checkSoftRaidRecover() == 1) {
        return 0;
    }
    return -1;
}

s32 monRestartDbInst(void *data, u32 length) { return vornUpgrade().procVornReStartInstanceReq(data, length); }

s32 monWriteBack(void *data, u32 length) { return vornStorage().chgServToWriteBack(data, length); }

s32 monWriteThrough(void *data, u32 length) { return vornStorage().chgServToWriteThrough(data, length); }

s32 monUpdateRaid(void *, u32) { return vornStorage().vornUpdateRaid(); }

// The monitor gets 0 from a standby, which makes no backup, -1 while the versions differ, and
// otherwise the backup's own result. The version check comes first, so a refusal leaves the backup
// service uncalled.
s32 vornBackupDb(void *, u32)
{
    if (getVornServRole() == VORN_STANDBY_ROLE) {
        VORN_LOG_INFO("VORN_UPGRADE: standby not backup db.");
        return 0;
    }
    VORN_LOG_INFO("VORN_UPGRADE: vorn server has receive backup db.");
    if (!vornStorage().isSnapShotAndPaxosVersionEqual()) {
        VORN_LOG_WARN("VORN_UPGRADE: paxos version is not equal snapshot.");
        return -1;
    }
    // One backup of every disk database now, without a protection copy;
    // the monitor asks for it before an upgrade and must learn whether it
    // was made (busy when the daily backup is being made this moment).
    s32 ret = vornUpgrade().startHandleVornBackup(0);
    if (ret != 0) {
        VORN_LOG_ERR("VORN_UPGRADE: backup db failed(ret=%d).", ret);
    }
    return ret;
}

// The role rule is the reverse of monCheckVornServ: a node that is neither master nor slave
// answers -1 here, and storage is not asked.
s32 monCheckDiskActive(void *, u32)
{
    u16 role = getVornServRole();
    if (role != VORN_MASTER_ROLE && role != VORN_SLAVE_ROLE) {
        VORN_LOG_WARN("VORN_UPGRADE: VORN serv master role is not master or slave, return check error.");
        return -1;
    }
    VORN_LOG_INFO("VORN_UPGRADE: VORN serv has received check disk active.");
    if (vornStorage().checkExistOneDiskActive() == 1) {
        return 0;
    }
    return -1;
}

s32 monStartCycleReqCtrl(void *, u32) { return startCycleReqCtrl(); }

// The result of the stop is dropped and the monitor reads 0, while the start above hands its
// result through.
s32 monStopCycleReqCtrl(void *, u32)
{
    (void)stopCycleReqCtrl();
    return 0;
}

// Runs the registered start functions in slot order and ends at the first that fails, whose result
// goes back to the monitor. Features started before it are not undone here; the epoch and the
// server state are reset instead. With two slots that return 0 and then 3, both run and the answer
// is 3.
s32 vornStartFeature(void *, u32)
{
    for (auto &slot : g_vornFeature) {
        if (slot.used != 1 || slot.start == nullptr) {
            continue;
        }
        s32 ret = slot.start();
        if (ret != 0) {
            vornServMonRestEpoch();
            setVornServState(VORN_READY_STATE);
            return ret;
        }
    }
    return 0;
}

s32 vornStartSeparation(void *data, u32 length)
{
    const MON_VORN_CLS_INFO_S *info = clsInfoOf(data, length);
    if (info == nullptr) {
        return -1;
    }
    u16 role = getVornServRole();
    if (role == VORN_MASTER_ROLE || role == VORN_SLAVE_ROLE) {
        VORN_LOG_INFO("VORN_UPGRADE:master and slave no need start separation.");
        return 0;
    }
    VORN_LOG_WARN("VORN_UPGRADE: receive start separation.");
    // The present features are kept because the new ones are stored before the conversion runs.
    // When it fails they are put back, so a failed change from 2 to 8 leaves 2.
    u64 kept = 0;
    getServerStartWorkFeature(&kept);
    setServerStartWorkFeature(info->startWorkFeature);
    if (procStartSeparation() != 0) {
        setServerStartWorkFeature(kept);
        return -1;
    }
    return 0;
}

// The counterpart of vornStartSeparation for the master and the slave: it takes over the upgrade
// status and the features of the record but runs no conversion.
s32 vornSetSeparation(void *data, u32 length)
{
    const MON_VORN_CLS_INFO_S *info = clsInfoOf(data, length);
    if (info == nullptr) {
        return -1;
    }
    u16 role = getVornServRole();
    if (role != VORN_MASTER_ROLE && role != VORN_SLAVE_ROLE) {
        VORN_LOG_INFO("VORN_UPGRADE:not master and slave no need set separation.");
        return 0;
    }
    VORN_LOG_WARN("VORN_UPGRADE: receive set separation.");
    setUpgradeStatus(info->upgradeStatus);
    setServerStartWorkFeature(info->startWorkFeature);
    // The switch leaves the full run mode at 0, so a repeated request skips this block.
    if (isStartFeatureIncludeSepDeploy() && getVornServFullRunMode() != 0) {
        VORN_LOG_INFO("VORN_UPGRADE: set simple runmode.");
        setSeparateStartWork(1);
        setVornServFullRunMode(0);
    }
    return 0;
}

// The event data is a 32-bit map of the nodes now online, which is compared with the node map of
// the cluster information. With 0x3F stored and 0x1B online, nodes 2 and 5 are reported to
// storage.
void vornServerProcNodeChange(u32 eventId, void *data, u32 length)
{
    if (eventId != VORN_NODE_CHANGE_EVENT || data == nullptr || length < sizeof(u32)) {
        VORN_LOG_ERR("Input parameters is invalid. eventId(%u), eventObj(%p).", eventId, data);
        return;
    }
    if (getVornServRole() != VORN_MASTER_ROLE) {
        VORN_LOG_INFO("this node is not master,ignore.");
        return;
    }
    u32 online = 0;
    // The copy needs no alignment of the event data, and bytes past the first four are ignored.
    memcpy(&online, data, sizeof(online));
    VORN_LOG_INFO("get sys online map:%llu.", (unsigned long long)online);
    u8 bitmap[VORN_NODE_BITMAP_BYTES];
    if (getVornClsNodeMap(bitmap) != 0) {
        VORN_LOG_WARN("get node info for paxos fail:get node map fail.");
        return;
    }
    // Byte 0 holds nodes 0 to 7 and byte 1 nodes 8 to 15, so the bytes 0x06, 0x01, 0, 0 give
    // 0x106.
    u32 stored = (u32)bitmap[0] | ((u32)bitmap[1] << 8) | ((u32)bitmap[2] << 16) | ((u32)bitmap[3] << 24);
    VORN_LOG_INFO("get last notify paxos online map:%llu.", (unsigned long long)stored);
    // Every node of the stored map that is no longer online is reported.
    for (u16 n = 0; n < VORN_MAX_NODE_NUM; n++) {
        // nodeBit gives 0 past node 31, so the first test also skips nodes that a 32-bit map
        // cannot hold.
        if ((stored & nodeBit(n)) == 0 || (online & nodeBit(n)) != 0) {
            continue;
        }
        VORN_LOG_WARN("node:%d is fault.", (int)n);
        (void)vornStorage().notifyAllPaxosNodeFault(n);
    }
}
