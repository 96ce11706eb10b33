// The facts of the server every subsystem reads and none changes through
// this header: its state, run mode and role, the start-work features, the
// cluster's write mode, master, members, epochs and online nodes, whether
// start-work lines are printed, this node's id and the product's serial
// number, which the core keeps (the monitor's operations and the start-work
// flows change them) or the node's own facts give; and the lookups of
// database instances, which storage answers. A subsystem reads them here instead of carrying a
// slot of its own for each. Tests put answers of their own in.
#ifndef VORN_SERVER_CORE_SERV_FACTS_H
#define VORN_SERVER_CORE_SERV_FACTS_H

#include "platform/types.h"
#include "server/core/subsys_ops.h"
#include "server/proto/store_type.h"

// The cluster's write modes, as clsWriteMode answers them.
constexpr u16 VORN_CLS_WRITE_BACK = 1;
constexpr u16 VORN_CLS_WRITE_THROUGH = 2;

// The server's own answers.
u32 vornFactRunMode();
u16 vornFactRole();
bool vornFactFeatureNvram();
bool vornFactFeatureSepDeploy();
bool vornFactFeatureCrc();
u16 vornFactClsWriteMode();
s32 vornFactClsMasterId(u16 *nid);
bool vornFactStartWorkCanPrint();
u16 vornFactLocalNodeId();
u16 vornFactServState();

// The cluster's members (node ids 0 to 7 in the low bits), master and slave.
struct VornClsNodes {
    u64 nodeMap;
    u32 masterId;
    u32 slaveId;
};
s32 vornFactClsNodes(VornClsNodes *out);
s32 vornFactLastClsNodes(VornClsNodes *out);
u32 vornFactClsEpoch();
u32 vornFactWorkNodeNum(u32 media);
u32 vornFactDbSnapShotEpoch();
s32 vornFactOnlineNodeMap(u64 *map);
s32 vornFactClsWorkMap(u64 *map);
s32 vornFactProductSN(char *sn, u32 len);
s32 vornFactLocalNvramValid(u8 *valid);
bool vornFactLocalNvramDirtyValid();
bool vornFactMonitorMovedOn();

struct VornServFacts {
    u32 (*runMode)() = vornFactRunMode;
    u16 (*role)() = vornFactRole;
    bool (*featureNvram)() = vornFactFeatureNvram;
    bool (*featureSepDeploy)() = vornFactFeatureSepDeploy;
    bool (*featureCrc)() = vornFactFeatureCrc;
    u16 (*clsWriteMode)() = vornFactClsWriteMode;  // VORN_CLS_WRITE_BACK or _THROUGH
    s32 (*clsMasterId)(u16 *nid) = vornFactClsMasterId;
    bool (*startWorkCanPrint)() = vornFactStartWorkCanPrint;
    u16 (*localNodeId)() = vornFactLocalNodeId;
    u16 (*servState)() = vornFactServState;
    // The members now, and before the last expand (for its roll-back): 0.
    s32 (*clsNodes)(VornClsNodes *out) = vornFactClsNodes;
    s32 (*lastClsNodes)(VornClsNodes *out) = vornFactLastClsNodes;
    // The monitor's epoch, 0 before the first configuration.
    u32 (*clsEpoch)() = vornFactClsEpoch;
    // The nodes that hold copies of databases of a media type.
    u32 (*workNodeNum)(u32 media) = vornFactWorkNodeNum;
    u32 (*dbSnapShotEpoch)() = vornFactDbSnapShotEpoch;
    // Node bit maps (nodes 0 to 63): the cluster manager's online nodes, and
    // the nodes the monitor made members. 0, or -1 when unknown.
    s32 (*onlineNodeMap)(u64 *map) = vornFactOnlineNodeMap;
    s32 (*clsWorkMap)(u64 *map) = vornFactClsWorkMap;
    s32 (*productSN)(char *sn, u32 len) = vornFactProductSN;
    // This node's NVRAM: 0 with 1 (valid) or 0 (to renew), -1 unknown; and
    // its flag in the NVRAM row of the cluster's dirty flags is valid.
    s32 (*localNvramValid)(u8 *valid) = vornFactLocalNvramValid;
    bool (*localNvramDirtyValid)() = vornFactLocalNvramDirtyValid;
    // The cluster monitor has sent a membership operation that waits behind
    // the one in hand: a step waiting on the cluster it configured gives up.
    bool (*monitorMovedOn)() = vornFactMonitorMovedOn;
};

// Store types (server/proto/store_type.h) and readability as the lookups
// answer them.
constexpr s32 VORN_INST_READABLE = 0;
constexpr s32 VORN_INST_NOT_READABLE = 4;
constexpr s32 VORN_INST_READ_UNKNOWN = 3;
// Every database id from this one downward names a virtual database.
constexpr s32 VORN_VIR_DB_ID_FIRST = -100;

// The database instances as storage knows them; the composition root
// installs storage's answers. Without storage no database is known.
struct VornInstLookup {
    // Copies the name (at most size - 1 characters): 0, or -1 when unknown.
    s32 (*dbNameById)(s32 dbId, char *name, u32 size) = [](s32, char *, u32) { return -1; };
    // Copies the database's type name: 0, or -1 when unknown.
    s32 (*dbTypeByName)(const char *name, char *type, u32 size) = [](const char *, char *, u32) { return -1; };
    s32 (*dbIdByName)(const char *name, s32 *dbId) = [](const char *, s32 *) { return -1; };
    // 0 disk, 1 view, 2 in memory, 3 unknown.
    s32 (*storeTypeById)(s32 dbId) = [](s32) { return VORN_INST_STORE_UNKNOWN; };
    // 0 readable, 4 not readable, 3 unknown.
    s32 (*readableById)(s32 dbId) = [](s32) { return VORN_INST_READ_UNKNOWN; };
    // The consensus instance of a database and back: -1 when there is none.
    s32 (*dbIdOfPaxosInst)(s32 paxosInstId) = [](s32) { return -1; };
    s32 (*paxosIdByDbId)(s32 dbId, s32 *paxosInstId) = [](s32, s32 *) { return -1; };
    // The media type of this node's instance of a database: 0, or -1.
    s32 (*mediaByName)(const char *name, u32 *media) = [](const char *, u32 *) { return -1; };
    // The database is served by the write cache; its consensus log is kept
    // on NVRAM.
    bool (*writeCacheByName)(const char *name) = [](const char *) { return false; };
    bool (*paxosLogOnNvramByName)(const char *name) = [](const char *) { return false; };
};

inline const VornInstLookup &vornInstLookup() { return VornSubsysTable<VornInstLookup>::installed(); }
// Installs the lookups by the one rule of the subsystem tables: null slots
// keep the answer of no database; their count is returned.
inline u32 registerVornInstLookup(const VornInstLookup &lookup)
{
    return VornSubsysTable<VornInstLookup>::install(lookup);
}

inline const VornServFacts &vornServFacts() { return VornSubsysTable<VornServFacts>::installed(); }
// For tests: answers of their own (null slots keep the server's); null
// restores the server's answers. The count of slots kept is returned.
inline u32 setVornServFacts(const VornServFacts *facts)
{
    return VornSubsysTable<VornServFacts>::install(facts != nullptr ? *facts : VornServFacts {});
}

#endif
