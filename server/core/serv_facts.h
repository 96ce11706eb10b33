// The facts of the server every subsystem reads and none changes through
// this header: its run mode and role, the start-work features, the cluster's
// write mode and master, whether start-work lines are printed, and this
// node's id. The core keeps them (the monitor's operations and the start-work
// flows change them); a subsystem reads them here instead of carrying a slot
// of its own for each. Tests put answers of their own in.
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

inline const VornServFacts &vornServFacts() { return VornSubsysTable<VornServFacts>::installed(); }
// For tests: answers of their own (null slots keep the server's); null
// restores the server's answers. The count of slots kept is returned.
inline u32 setVornServFacts(const VornServFacts *facts)
{
    return VornSubsysTable<VornServFacts>::install(facts != nullptr ? *facts : VornServFacts {});
}

#endif
