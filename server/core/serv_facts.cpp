#include "server/core/serv_facts.h"

#include "outside/nodefabric/node_identity.h"
#include "server/core/cls_info.h"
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
