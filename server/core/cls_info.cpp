/*
 * Keeps the server's current cluster record and answers questions about it, either by copying a
 * field or by deriving counts and node bitmaps from the node map, master and slave. Access to the
 * record goes through one non-recursive mutex, so a caller that already holds it may not call the
 * getters and setters here; resetVornClsInfoLocked() is the one that expects it held. Each getter
 * locks separately, so two calls can see different records, while getVornClsInfoCopy() takes all
 * fields at one moment.
 */
#include "server/core/cls_info.h"

#include <string.h>

#include "server/proto/proto_seam.h"
#include "server/proto/vorn_log.h"

std::mutex g_vornClsInfoLock;
MON_VORN_CLS_INFO_S g_vornClsInfo;
MON_VORN_CLS_INFO_S g_vornLastClsInfo;

namespace {
// A node number of 32 or more gives no bit, since shifting a 32-bit value that far is undefined.
u32 nodeBit(u16 nid) { return nid < 32 ? (1u << nid) : 0u; }

// Writes the map lowest byte first, so node n is bit n % 8 of byte n / 8 on any host: 0x103 gives
// bytes 0x03, 0x01. The bytes after the eighth stay zero.
void putNodeMap(u8 bitmap[VORN_NODE_BITMAP_BYTES], u64 map)
{
    memset(bitmap, 0, VORN_NODE_BITMAP_BYTES);
    for (int i = 0; i < 8; i++) {
        bitmap[i] = (u8)(map >> (8 * i));
    }
}

}  // namespace

void resetVornClsInfoLocked()
{
    memset(&g_vornClsInfo, 0, sizeof(g_vornClsInfo));
    // Zero is a real node number, so the cleared ids must be marked invalid, or node 0 would be
    // counted as both master and slave.
    g_vornClsInfo.masterNid = VORN_INVALID_NID;
    g_vornClsInfo.slaveNid = VORN_INVALID_NID;
    g_vornClsInfo.startTime = vornMonoMs();
}

void setVornClsInfoForTest(const MON_VORN_CLS_INFO_S *info)
{
    std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
    memcpy(&g_vornClsInfo, info, sizeof(g_vornClsInfo));
}

s32 getVornClsMasterId(u16 *nid)
{
    if (nid == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
    *nid = g_vornClsInfo.masterNid;
    return 0;
}

s32 getVornClsSlaveId(u16 *nid)
{
    if (nid == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
    *nid = g_vornClsInfo.slaveNid;
    return 0;
}

s32 getVornClsEpoch(u32 *epoch)
{
    if (epoch == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
    *epoch = g_vornClsInfo.epoch;
    return 0;
}

u16 getVornClsFruStatus()
{
    std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
    return g_vornClsInfo.writeMode;
}

void setVornClsFruStatus(u16 writeMode)
{
    std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
    g_vornClsInfo.writeMode = writeMode;
    VORN_LOG_WARN("VORN set fru status %d.", (int)writeMode);
}

s32 getVornClsNodeMap(u8 bitmap[VORN_NODE_BITMAP_BYTES])
{
    if (bitmap == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
    putNodeMap(bitmap, g_vornClsInfo.nodeMap);
    return 0;
}

s32 getVornClsNodeNum(u16 *num)
{
    if (num == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
    *num = (u16)__builtin_popcount(g_vornClsInfo.nodeMap & 0xFFu);
    return 0;
}

s32 getVornClsNodeBitmap(s32 *bitmap)
{
    if (bitmap == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
    *bitmap = (s32)(g_vornClsInfo.nodeMap & 0xFFu);
    return 0;
}

s32 getVornFaultNodeMap(u8 bitmap[VORN_NODE_BITMAP_BYTES])
{
    if (bitmap == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
    // The complement is cut to eight nodes, so bits above node 7 are never reported as faulty. A
    // node map of 0x03 gives 0xFC.
    putNodeMap(bitmap, ~g_vornClsInfo.nodeMap & 0xFFu);
    return 0;
}

// In NVRAM mode all nodes of the map work; otherwise only the master and the slave do. Master 0
// and slave 2 give 0x05, and if both are the same node one bit is set.
s32 getVornClsWorkMap(u8 bitmap[VORN_NODE_BITMAP_BYTES])
{
    if (bitmap == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
    bool nvram = (g_vornClsInfo.startWorkFeature & VORN_FEATURE_NVRAM_MODE) != 0;
    u64 map = 0;
    if (nvram) {
        map = g_vornClsInfo.nodeMap;
    } else {
        map = nodeBit(g_vornClsInfo.masterNid) | nodeBit(g_vornClsInfo.slaveNid);
    }
    putNodeMap(bitmap, map);
    return 0;
}

s32 getVornWorkNodeNum(u32 kind, u16 *num)
{
    if (num == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
    bool sep = (g_vornClsInfo.startWorkFeature & VORN_FEATURE_SEPARATION_DEPLOYMENT_MODE) != 0;
    // Tested before the range check, so with separation on any kind is accepted and gets the count
    // of nodes 0 to 7 in the map.
    if (sep || kind == 2) {
        *num = (u16)__builtin_popcount(g_vornClsInfo.nodeMap & 0xFFu);
        return 0;
    }
    // Kinds 0 and 1 go on to count the valid ids among master and slave, giving 0 to 2. A refused
    // kind leaves *num untouched.
    if (kind > 2) {
        return -1;
    }
    *num = (u16)((g_vornClsInfo.masterNid != VORN_INVALID_NID ? 1 : 0) +
                 (g_vornClsInfo.slaveNid != VORN_INVALID_NID ? 1 : 0));
    return 0;
}

void getDirtyFlag(VORN_DIRTY_FLAG_VALID_S *out)
{
    if (out == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
    memcpy(out, &g_vornClsInfo.vornDirtyFalg, sizeof(*out));
}

s32 getRaidFlag(u32 *flag)
{
    if (flag == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
    *flag = g_vornClsInfo.raidFlag;
    return 0;
}

s32 getUpgradeStatus(s16 *status)
{
    if (status == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
    *status = (s16)g_vornClsInfo.upgradeStatus;
    return 0;
}

void setUpgradeStatus(u16 status)
{
    std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
    g_vornClsInfo.upgradeStatus = status;
}

void getServerStartWorkFeature(u64 *features)
{
    if (features == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
    *features = g_vornClsInfo.startWorkFeature;
}

void setServerStartWorkFeature(u64 features)
{
    {
        // The lock covers the store alone; the log line uses the argument and needs no lock.
        std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
        g_vornClsInfo.startWorkFeature = features;
    }
    VORN_LOG_WARN("VORN_WORK_FEATURE:VORN server startWorkFeature %lu.", (unsigned long)features);
}

// Clears the epoch alone; master, slave and node map keep their values.
void vornServMonRestEpoch()
{
    std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
    g_vornClsInfo.epoch = 0;
}

// Gives the address of the saved record, not a copy, so writes through it change g_vornLastClsInfo
// itself.
MON_VORN_CLS_INFO_S *getLastClsInfo() { return &g_vornLastClsInfo; }

void getVornClsInfoCopy(MON_VORN_CLS_INFO_S *out)
{
    if (out == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
    memcpy(out, &g_vornClsInfo, sizeof(*out));
}
