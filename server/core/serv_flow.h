// Start-work flows: the run mode chosen from role, write mode and the local
// NVRAM copy, the step table of each run mode, the stop that undoes it, the
// database-service control flows run priority by priority, the conversion to
// separated deployment, and the rate limit of the flows' progress lines.
#ifndef VORN_SERVER_CORE_SERV_FLOW_H
#define VORN_SERVER_CORE_SERV_FLOW_H

#include "platform/types.h"
#include "server/core/serv_flow_print.h"
#include "server/core/serv_flow_step.h"

constexpr u32 VORN_RUN_MODE_TBL_LEN = 12;
extern const u32 nvramNewMode[VORN_RUN_MODE_TBL_LEN];
extern const u32 nvramRenewMode[VORN_RUN_MODE_TBL_LEN];

struct VornStartTypeRow {
    u32 runMode;
    const ServFlowStep *flow;
    u32 stepNum;
};
constexpr u32 VORN_START_TYPE_NUM = 7;

struct FlowRef {
    const ServFlowStep *flow;
    u32 stepNum;
};
struct PriFlowRef {
    const ServPriFlowStep *flow;
    u32 stepNum;
};

// The database-service control flows, by index of VornServFlowTables::ctrl.
constexpr u32 VORN_DB_SERV_CTRL_FLOW = 0;
constexpr u32 VORN_DB_SERV_MIRROR_CTRL_FLOW = 1;
constexpr u32 VORN_SEPARATE_RECOVER_CTRL_FLOW = 2;
constexpr u32 VORN_CTRL_FLOW_NUM = 3;

// The flow tables of the start of work, owned by the composition: the flow of
// each run mode (VORN_START_TYPE_NUM rows), the recovery flow of separated
// deployment and the database-service control flows.
struct VornServFlowTables {
    const VornStartTypeRow *startTypes;
    FlowRef recover;
    PriFlowRef ctrl[VORN_CTRL_FLOW_NUM];
};
// Registered once by the composition before the init table runs; until then
// no run mode has a flow and a start of work fails.
void registerVornServFlowTables(const VornServFlowTables &tables);
// The tables registered (all empty before the composition ran).
const VornServFlowTables &vornServFlowTables();
// The registered flow of a run mode: a null flow when no row carries it.
FlowRef vornStartTypeFlow(u32 runMode);

s32 startWorkVornServ();
s32 stopWorkVornServ();
s32 setVornStartRactics();
s32 getVornServerStartFlow();
s32 setVornServerStartFlow(u32 runMode);
void setSeparateStartWork(u8 flag);
u8 getSeparateStartWork();
bool getServStartState();
s32 procStartSeparation();

s32 startVornDbServOfPrioiry(u8 priority);
s32 startVornDbServOfMirror(u8 priority);
s32 startVornDbInstByPri(u8 priority);
s32 startVornDbServ();
s32 startServNonMirrorDb();
s32 startServMirrorDb();
s32 stopVornDbServ();
s32 stopVornDbMirrorServ();
s32 recoverSeparateVornServ();
s32 stopSeparateVornServ();

s32 setVornDbSnapShotEpoch();
u32 getVornDbSnapShotEpoch();
s32 checkVornLocalNvramValid(u8 *valid);

#endif
