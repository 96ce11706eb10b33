/*
 * Builds blocks of flag bytes, one row for each flag type and one column for each node, and hands
 * them to the cluster-wide store. The node sets come from the cluster node map, the fault map or
 * the caller. Apart from the setter for the local node, the writers go on only when this node is
 * the master; elsewhere they return 0 with nothing written. Each block starts zeroed, so only the
 * chosen columns of the chosen rows get a flag.
 */
#include "server/core/dirty_flag.h"

#include <string.h>

#include "outside/dirtyflags/dirtyflags.h"
#include "server/proto/vorn_log.h"
#include "server/core/core_node.h"
#include "server/core/core_seam.h"
#include "server/core/serv_state.h"

namespace {
constexpr u32 VORN_DIRTY_SYNC_TRIES = 3;
constexpr u32 VORN_DIRTY_RETRY_TICKS = 100;

// Eight nodes share a byte, lowest bit first: node 10 is bit 2 of byte 1. The caller keeps node
// inside the bitmap.
bool nodeInBitmap(const u8 bitmap[VORN_NODE_BITMAP_BYTES], u32 node) { return (bitmap[node / 8] >> (node % 8)) & 1u; }

s32 writeBlock(const VORN_DIRTY_FLAG_VALID_S *block) { return setVornDirtyFlagSync(block); }

// 1 when this node is the master, 0 when not, -1 when the master id can't be read.
int localIsMaster()
{
    u16 master = VORN_INVALID_NID;
    if (getVornClsMasterId(&master) != 0) {
        VORN_LOG_WARN("get master id failed.");
        return -1;
    }
    if (vornLocalNodeId() != master) {
        VORN_LOG_INFO("the node is not master.");
        return 0;
    }
    return 1;
}
}  // namespace

// Needs no master check, since a node writes only its own column here.
s32 setLocalVornDirtyFalg(u8 nodeFlag, u8 nvramFlag, u8 recoverableFlag)
{
    u16 nid = vornLocalNodeId();
    // The id becomes a column index below, so one past the block's columns has to be refused
    // first.
    if (nid >= VORN_MAX_NODE_NUM) {
        VORN_LOG_WARN("get local nid(%u) failed.", (u32)nid);
        return -1;
    }
    VORN_DIRTY_FLAG_VALID_S block {};
    block.flagBitMap[VORN_DIRTY_NODE_TYPE][nid] = nodeFlag;
    block.flagBitMap[VORN_DIRTY_NVRAM_TYPE][nid] = nvramFlag;
    block.flagBitMap[VORN_DIRTY_RECOVERABLE_TYPE][nid] = recoverableFlag;
    // A sleep follows each failed try, the last one included, so a complete failure takes 300
    // ticks before -1 comes back.
    for (u32 attempt = 0; attempt < VORN_DIRTY_SYNC_TRIES; attempt++) {
        if (writeBlock(&block) == 0) {
            VORN_LOG_INFO("set local nid vorn dirty flag OK.");
            return 0;
        }
        vornSleepTicks(VORN_DIRTY_RETRY_TICKS);
    }
    VORN_LOG_WARN("set local nid vorn dirty flag error.");
    return -1;
}

s32 setVornValidFlag(const u8 bitmap[VORN_NODE_BITMAP_BYTES], u8 flag)
{
    if (bitmap == nullptr) {
        return -1;
    }
    int master = localIsMaster();
    // Passes on both early results: -1 when the master is unknown, and 0 on another node, which
    // callers see as success.
    if (master <= 0) {
        return master;
    }
    u16 writeMode = getVornClsFruStatus();
    VORN_LOG_INFO("get vorn fru status(%d).", (int)writeMode);
    VORN_DIRTY_FLAG_VALID_S block {};
    // With bitmap 0x3, write mode 2 and the valid flag, nodes 0 and 1 get 1 in the node and
    // recoverable rows but 2 in the NVRAM row.
    for (u32 type = 0; type < VORN_DIRTY_FLAG_TYPE_NUM; type++) {
        for (u32 node = 0; node < VORN_MAX_NODE_NUM; node++) {
            if (!nodeInBitmap(bitmap, node)) {
                continue;
            }
            // Write-through keeps no valid NVRAM copy.
            u8 value = (type == VORN_DIRTY_NVRAM_TYPE && writeMode == 2) ? VORN_DIRTY_FLAG_INVALID : flag;
            block.flagBitMap[type][node] = value;
            VORN_LOG_WARN("VORN_DIRTY:vorn flag nodeId(%u),typeId(%u),flag(%u).", node, type, (u32)value);
        }
    }
    u64 start = vornMonoMs();
    // One try only, unlike the local setter; the store's error goes straight to the caller.
    s32 ret = writeBlock(&block);
    if (ret != 0) {
        VORN_LOG_WARN("set Vorn Dirty Flag Sync failed.");
        return ret;
    }
    VORN_LOG_DBG("VORN_TIME_COST: set Vorn Dirty Flag cost %llu ms.", (unsigned long long)(vornMonoMs() - start));
    return 0;
}

s32 setVornOnlineNodeDirtyFlagValid()
{
    u8 bitmap[VORN_NODE_BITMAP_BYTES];
    s32 ret = getVornClsNodeMap(bitmap);
    if (ret != 0) {
        VORN_LOG_WARN("get vorn cls node map failed.");
        return ret;
    }
    return setVornValidFlag(bitmap, VORN_DIRTY_FLAG_VALID);
}

s32 setVornNvramDirtyFlagInvalid()
{
    u8 bitmap[VORN_NODE_BITMAP_BYTES];
    // The map is read before the master check, so a failed read is reported on nodes that aren't
    // the master too.
    s32 ret = getVornClsNodeMap(bitmap);
    if (ret != 0) {
        VORN_LOG_WARN("get vorn cls node map failed.");
        return ret;
    }
    int master = localIsMaster();
    if (master <= 0) {
        return master;
    }
    VORN_DIRTY_FLAG_VALID_S block {};
    for (u32 node = 0; node < VORN_MAX_NODE_NUM; node++) {
        if (nodeInBitmap(bitmap, node)) {
            block.flagBitMap[VORN_DIRTY_NVRAM_TYPE][node] = VORN_DIRTY_FLAG_INVALID;
            VORN_LOG_WARN("VORN_DIRTY:vorn flag nodeId(%u),typeId(%d),flag(%d).", node, 1, 2);
        }
    }
    ret = writeBlock(&block);
    if (ret != 0) {
        VORN_LOG_WARN("set Vorn Dirty Flag Sync failed.");
        return ret;
    }
    return 0;
}

s32 setVornFaultNodeDirtyFlagInvalid(const u8 bitmap[VORN_NODE_BITMAP_BYTES])
{
    if (bitmap == nullptr) {
        return -1;
    }
    int master = localIsMaster();
    if (master <= 0) {
        return master;
    }
    u16 writeMode = getVornClsFruStatus();
    // Starting from 0 makes an untouched value count as no upgrade, since the call's result is
    // ignored.
    s16 upgrade = 0;
    (void)getUpgradeStatus(&upgrade);
    u64 features = 0;
    getServerStartWorkFeature(&features);
    constexpr u64 shareAndNvram = VORN_FEATURE_SHARE_STOR_MODE | VORN_FEATURE_NVRAM_MODE;
    // Comparing with the whole mask requires both feature bits; a plain nonzero test would accept
    // either. Write mode 2 and a running upgrade are needed as well before the fault nodes keep
    // their flags.
    bool keepAll = (features & shareAndNvram) == shareAndNvram && writeMode == 2 && upgrade != 0;
    VORN_DIRTY_FLAG_VALID_S block {};
    bool any = false;
    for (u32 node = 0; !keepAll && node < VORN_MAX_NODE_NUM; node++) {
        if (nodeInBitmap(bitmap, node)) {
            block.flagBitMap[VORN_DIRTY_NODE_TYPE][node] = VORN_DIRTY_FLAG_INVALID;
            any = true;
            VORN_LOG_WARN("VORN_DIRTY:vorn flag nodeId(%u),typeId(%u),flag(%d).", node, 0u, 2);
        }
    }
    // Reached both when the flags are kept and when the bitmap is empty, so that no all-zero block
    // is sent to the store.
    if (!any) {
        VORN_LOG_INFO("VORN_DIRTY:there is no fault node,no need to set dirty flag.");
        return 0;
    }
    u64 start = vornMonoMs();
    s32 ret = writeBlock(&block);
    if (ret != 0) {
        VORN_LOG_WARN("set Vorn Dirty Flag Sync failed.");
        return ret;
    }
    VORN_LOG_DBG("VORN_TIME_COST: set Vorn Dirty Flag Sync cost %llu ms.",
                 (unsigned long long)(vornMonoMs() - start));
    return 0;
}

s32 setVornNotOnlineNodeDirtyFlagInvalid()
{
    u8 bitmap[VORN_NODE_BITMAP_BYTES];
    // A failure here becomes -1, whatever code the fault map call gave.
    if (getVornFaultNodeMap(bitmap) != 0) {
        return -1;
    }
    return setVornFaultNodeDirtyFlagInvalid(bitmap);
}
