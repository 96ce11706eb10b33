/*
 * Answers questions about the server by forwarding to the core's state, cluster, flow and
 * dirty-flag functions and to the node libraries, keeping no state of its own. The functions fill
 * the default slots of VornServFacts, so their signatures must match those pointers. When the
 * source reports failure, the epoch and the node count become 0, while the two node maps return -1
 * and leave the caller's value untouched.
 */
#include "server/core/serv_facts.h"

#include <string.h>

#include "outside/nodefabric/node_identity.h"
#include "outside/sysfacts/sysfacts.h"
#include "server/core/cls_info.h"
#include "server/core/dirty_flag.h"
#include "server/core/monitor_client_ops.h"
#include "server/core/serv_flow.h"
#include "server/core/serv_state.h"

u32 vornFactRunMode() { return getVornServRunMode(); }
u16 vornFactRole() { return getVornServRole(); }
bool vornFactFeatureNvram() { return isStartFeatureIncludeNvram(); }
bool vornFactFeatureSepDeploy() { return isStartFeatureIncludeSepDeploy(); }
bool vornFactFeatureCrc() { return isStartFeatureIncludeCrc(); }
u16 vornFactClsWriteMode() { return getVornClsFruStatus(); }
s32 vornFactClsMasterId(u16 *nid) { return getVornClsMasterId(nid); }
bool vornFactStartWorkCanPrint() { return isVornStartWorkCanPrint(); }
u16 vornFactLocalNodeId() { return getLocalNodeId(); }
u16 vornFactServState() { return getVornServState(); }

namespace {

s32 clsNodesOf(const MON_VORN_CLS_INFO_S &info, VornClsNodes *out)
{
    out->nodeMap = info.nodeMap;
    out->masterId = info.masterNid;
    out->slaveId = info.slaveNid;
    return 0;
}

}  // namespace

s32 vornFactClsNodes(VornClsNodes *out)
{
    MON_VORN_CLS_INFO_S info {};
    getVornClsInfoCopy(&info);
    return clsNodesOf(info, out);
}

s32 vornFactLastClsNodes(VornClsNodes *out)
{
    MON_VORN_CLS_INFO_S info {};
    {
        // getLastClsInfo hands out a pointer to a shared record, so the bytes are copied under the
        // lock and the private copy is read after it is released.
        std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
        memcpy(&info, getLastClsInfo(), sizeof(info));
    }
    return clsNodesOf(info, out);
}

u32 vornFactClsEpoch()
{
    u32 epoch = 0;
    return getVornClsEpoch(&epoch) == 0 ? epoch : 0u;
}

u32 vornFactWorkNodeNum(u32 media)
{
    u16 num = 0;
    return getVornWorkNodeNum(media, &num) == 0 ? static_cast<u32>(num) : 0u;
}

u32 vornFactDbSnapShotEpoch() { return getVornDbSnapShotEpoch(); }

s32 vornFactOnlineNodeMap(u64 *map)
{
    // The division drops a partial word, so the extra word keeps the buffer at least
    // NODE_BITMAP_BYTES long. The caller gets the first word alone.
    u64 online[NODE_BITMAP_BYTES / sizeof(u64) + 1] = {0};
    if (getOnlineManagerNodeMap(online) != 0) {
        return -1;
    }
    *map = online[0];
    return 0;
}

s32 vornFactClsWorkMap(u64 *map)
{
    u64 work[VORN_NODE_BITMAP_BYTES / sizeof(u64)] = {0};
    if (getVornClsWorkMap(reinterpret_cast<u8 *>(work)) != 0) {
        return -1;
    }
    *map = work[0];
    return 0;
}

s32 vornFactProductSN(char *sn, u32 len) { return getClusterProductSN(sn, len); }

s32 vornFactLocalNvramValid(u8 *valid) { return checkVornLocalNvramValid(valid); }

bool vornFactLocalNvramDirtyValid()
{
    VORN_DIRTY_FLAG_VALID_S flags {};
    getDirtyFlag(&flags);
    u16 nid = getLocalNodeId();
    // The id is tested first because it indexes the row; one out of range answers false.
    return nid < VORN_MAX_NODE_NUM && flags.flagBitMap[VORN_DIRTY_NVRAM_TYPE][nid] == VORN_DIRTY_FLAG_VALID;
}

bool vornFactMonitorMovedOn() { return vornMonitorClient().membershipOperWaiting(); }
