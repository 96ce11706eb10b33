/*
 * Decides whether a damaged local copy may be given up. Damage is established first, by a
 * connection check or by the count of SQL errors, and only then is the cluster asked for another
 * copy. Without the NVRAM feature the number of working nodes answers; with it, the node dirty
 * flags of the slave or of the other mapped nodes do. A null record or a doubtful answer gives 0,
 * which keeps the file.
 */
#include "server/storage/copies/db_malformed.h"

#include "server/core/cls_info.h"
#include "server/core/serv_exception.h"
#include "server/core/serv_facts.h"
#include "server/storage/instance/db_admission.h"
#include "server/storage/storage_log.h"

namespace {

constexpr u16 kWriteThrough = 2;
constexpr u16 kLastNodeId = 7;

// Does no range check, so callers must keep node at or below kLastNodeId.
u8 nodeFlag(const VORN_DIRTY_FLAG_VALID_S &flags, u16 node)
{
    return flags.flagBitMap[VORN_DIRTY_NODE_TYPE][node];
}

}  // namespace

s32 isExistValidNode(const DbInstInfo *info)
{
    if (info == nullptr) {
        return 0;
    }
    if (!vornServFacts().featureNvram()) {
        // A single node's copy is the only one there is.
        u16 working = 0;
        if (getVornWorkNodeNum(info->mediaType, &working) != 0 || working < 2) {
            return 0;
        }
        return 1;
    }
    u16 writeMode = vornServFacts().clsWriteMode();
    VORN_DIRTY_FLAG_VALID_S flags{};
    getDirtyFlag(&flags);
    if (!vornServFacts().featureSepDeploy() && (info->isSupportWriteCache != 1 || writeMode == kWriteThrough)) {
        u16 slave = VORN_INVALID_NID;
        if (getVornClsSlaveId(&slave) == 0 && slave <= kLastNodeId && nodeFlag(flags, slave) == VORN_DIRTY_FLAG_VALID) {
            VORN_LOG_INFO("cluster exist valid slave node:%u,can be remove malformed file", slave);
            return 1;
        }
        return 0;
    }
    // The call's result is ignored; if it writes nothing, the zeroed map names no node and the
    // answer is 0.
    u8 nodeMap[VORN_NODE_BITMAP_BYTES] = {0};
    (void)getVornClsNodeMap(nodeMap);
    u16 local = vornServFacts().localNodeId();
    for (u16 node = 0; node <= kLastNodeId; ++node) {
        // One bit stands for each node: a first byte of 0x5 names nodes 0 and 2. The local node is
        // skipped because its own copy is the damaged one.
        if (node == local || (nodeMap[node / 8] & (1u << (node % 8))) == 0) {
            continue;
        }
        if (nodeFlag(flags, node) == VORN_DIRTY_FLAG_VALID) {
            VORN_LOG_INFO("cluster exist valid node:%u,can be remove malformed file", node);
            return 1;
        }
        VORN_LOG_DBG("node:%u,dirty flag:%u,%u,%u", node, flags.flagBitMap[0][node], flags.flagBitMap[1][node],
                     flags.flagBitMap[2][node]);
    }
    return 0;
}

s32 isNeedRemoveMalformedDbFile(const DbInstInfo *info)
{
    if (info == nullptr) {
        return 0;
    }
    // A copy already suspected gets the full check.
    s32 damaged = isDbConnMalformed(info, isDbMalformedStatus(info->dbId) != 0 ? 1 : 0);
    // The error limit is consulted only when the connection check has not already reported damage.
    if (damaged != 1 && isDbSqlErrorUpperLimit(info->dbId)) {
        VORN_LOG_WARN("dbId(%d), name(%s) is sql error malformed", info->dbId, info->dbName);
        damaged = 1;
    }
    return damaged == 1 ? isExistValidNode(info) : 0;
}
