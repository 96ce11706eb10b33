// The facts of the server every subsystem reads and none changes through
// this header: its run mode and role, the start-work features, the cluster's
// write mode and master, whether start-work lines are printed, and this
// node's id, which the core keeps (the monitor's operations and the
// start-work flows change them); and the lookups of database instances,
// which storage answers. A subsystem reads them here instead of carrying a
// slot of its own for each. Tests put answers of their own in.
#ifndef VORN_SERVER_CORE_SERV_FACTS_H
#define VORN_SERVER_CORE_SERV_FACTS_H

#include "platform/types.h"
#include "server/core/subsys_ops.h"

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

struct VornServFacts {
    u32 (*runMode)() = vornFactRunMode;
    u16 (*role)() = vornFactRole;
    bool (*featureNvram)() = vornFactFeatureNvram;
    bool (*featureSepDeploy)() = vornFactFeatureSepDeploy;
    bool (*featureCrc)() = vornFactFeatureCrc;
    u16 (*clsWriteMode)() = vornFactClsWriteMode;  // 1 write-back, 2 write-through
    s32 (*clsMasterId)(u16 *nid) = vornFactClsMasterId;
    bool (*startWorkCanPrint)() = vornFactStartWorkCanPrint;
    u16 (*localNodeId)() = vornFactLocalNodeId;
};

// Store types and readability as the lookups answer them.
constexpr s32 VORN_INST_STORE_DISK = 0;
constexpr s32 VORN_INST_STORE_VIEW = 1;
constexpr s32 VORN_INST_STORE_MEMORY = 2;
constexpr s32 VORN_INST_STORE_UNKNOWN = 3;
constexpr s32 VORN_INST_READABLE = 0;
constexpr s32 VORN_INST_NOT_READABLE = 4;
constexpr s32 VORN_INST_READ_UNKNOWN = 3;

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
