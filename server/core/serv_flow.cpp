/*
 * Starts and stops the server's work by running tables of do/undo rows. A start picks a run mode
 * from role, write mode and NVRAM state, selects the flow registered for that mode and runs its
 * rows in order; a failure undoes the earlier rows in reverse. What a later stop must undo is kept
 * in file-level state, which the start writes and the stop consumes and clears. Database services
 * use a second kind of table that is run once per priority. The tables must be registered before a
 * start, and test overrides take precedence over them.
 */
#include "server/core/serv_flow.h"

#include <mutex>

#include "server/proto/vorn_log.h"
#include "server/core/cls_info.h"
#include "server/core/core_node.h"
#include "server/core/core_seam.h"
#include "server/core/dirty_flag.h"
#include "server/core/log_manager.h"
#include "server/core/request_ops.h"
#include "server/core/serv_flow_seam.h"
#include "server/core/serv_state.h"
#include "server/core/vorn_file_util.h"

// Run modes indexed by role x 3 + write mode.
const u32 nvramNewMode[VORN_RUN_MODE_TBL_LEN] = {7, 7, 7, 0, 2, 1, 0, 2, 1, 7, 4, 4};
// Differs from nvramNewMode just at indexes 4 and 7, that is write mode 1 with role 1 or 2: mode 3
// here, mode 2 there. The other combinations do not depend on whether the local NVRAM copy is
// valid.
const u32 nvramRenewMode[VORN_RUN_MODE_TBL_LEN] = {7, 7, 7, 0, 3, 1, 0, 3, 1, 7, 4, 4};

namespace {
// The tables the composition registered; empty until it does.
VornServFlowTables s_flowTables {};

bool isServStartOk = false;
// Set once a full start or a conversion has succeeded under separated deployment. The next start
// then clears the full-run-mode flag and so takes the recovery flow.
bool isSeparateStartWork = false;
// Last selection made by getVornServerStartFlow. A selection that fails leaves the previous one in
// place.
const ServFlowStep *s_servStartFlow = nullptr;
u32 s_servStartFlowStepNum = 0;
// Rows whose undo a stop still owes: the whole selected flow after a
// successful start, only the failing row after a failed one (its earlier rows
// were undone at once). The failing row belongs to the flow that failed, which
// is kept: a later flow selection (the full-run-mode flag cleared by the
// monitor) must not make the stop undo a row of another flow.
bool s_undoWholeFlow = false;
const ServFlowStep *s_undoFlow = nullptr;
// Half-open row range [s_undoFrom, s_undoTo) within s_undoFlow; read only while s_undoWholeFlow is
// false.
u32 s_undoFrom = 0;
u32 s_undoTo = 0;
u32 g_dbSnapShotEpoch = 0;

// Test overrides of the tables.
FlowRef s_seamStartFlows[VORN_START_TYPE_NUM] = {};
FlowRef s_seamRecoverFlow = {};
PriFlowRef s_seamCtrlFlows[VORN_CTRL_FLOW_NUM] = {};

// Suspending the processors for a stop: resumed in reverse order.
using ProcessorFn = s32 (*)();
// Holds pointers to members of VornRequestOps rather than function addresses, so each call goes
// through the operations that vornRequest() returns at that moment.
struct ProcessorGroup {
    ProcessorFn VornRequestOps::*hang;
    ProcessorFn VornRequestOps::*wakeup;
};
const ProcessorGroup s_processorGroups[] = {
    {&VornRequestOps::hangAllCheckProcessor, &VornRequestOps::wakeupAllCheckProcessor},
    {&VornRequestOps::hangAllDbProcessor, &VornRequestOps::wakeupAllDbProcessor},
};
constexpr u32 PROCESSOR_GROUP_NUM = sizeof(s_processorGroups) / sizeof(s_processorGroups[0]);

// Resolves a row of the start-type table, with a test override winning over the registered flow.
// The index is not checked here, so callers must keep it below VORN_START_TYPE_NUM. An override
// with a null flow counts as none.
FlowRef startTypeFlow(u32 index)
{
    if (s_seamStartFlows[index].flow != nullptr) {
        return s_seamStartFlows[index];
    }
    if (s_flowTables.startTypes == nullptr) {
        return {};
    }
    return {s_flowTables.startTypes[index].flow, s_flowTables.startTypes[index].stepNum};
}

FlowRef recoverFlow()
{
    if (s_seamRecoverFlow.flow != nullptr) {
        return s_seamRecoverFlow;
    }
    return s_flowTables.recover;
}

PriFlowRef ctrlFlow(u32 which)
{
    if (s_seamCtrlFlows[which].flow != nullptr) {
        return s_seamCtrlFlows[which];
    }
    return s_flowTables.ctrl[which];
}

// The run mode of start-type row index, or none when no table is registered.
bool startTypeMode(u32 index, u32 *runMode)
{
    // The mode comes from the registered table even for a row whose flow is overridden, so an
    // override cannot be reached until tables are registered.
    if (s_flowTables.startTypes == nullptr) {
        return false;
    }
    *runMode = s_flowTables.startTypes[index].runMode;
    return true;
}

u64 elapsedMs(u64 startMs) { return vornMonoMs() - startMs; }

// Undoes the rows that ran before the failing one, last first, leaving out the failing row itself.
// With failed = 3 it visits rows 2, 1 and 0; with failed = 0 it visits none. Results are dropped
// so that one bad undo does not keep the others from running.
void undoRowsBefore(const ServFlowStep *flow, u32 failed)
{
    for (u32 j = failed; j-- > 0;) {
        if (flow[j].undoFunc != nullptr) {
            (void)flow[j].undoFunc();
        }
    }
}

// Resumes groups upTo - 1 down to 0. Passing g + 1 therefore includes group g, whose suspension
// may have taken effect in part before it failed.
void resumeProcessorGroups(u32 upTo)
{
    for (u32 g = upTo; g-- > 0;) {
        (void)(vornRequest().*(s_processorGroups[g].wakeup))();
    }
}

// Runs one priority over a control flow; no roll-back of its own.
s32 runPriFlow(PriFlowRef ref, u8 priority)
{
    // The first failing row ends the pass and the rows before it stay done; undoing them is up to
    // the caller. A flow with no rows, such as one not registered, counts as success.
    for (u32 i = 0; i < ref.stepNum; i++) {
        const ServPriFlowStep &row = ref.flow[i];
        if (row.doFunc == nullptr) {
            if (isVornStartWorkCanPrint()) {
                VORN_LOG_INFO("VORN_START_STOP_DBSERVICE:vorn start work flow step %d(%s) is NULL, pass it.", (int)i,
                              row.name);
            }
            continue;
        }
        u64 start = vornMonoMs();
        if (row.doFunc(priority) != 0) {
            VORN_LOG_WARN("VORN_START_STOP_DBSERVICE:vorn server start work flow step %d(%s) of priority:%u exec fail.",
                          (int)i, row.name, (u32)priority);
            return -1;
        }
        if (isVornStartWorkCanPrint()) {
            VORN_LOG_INFO("VORN_START_STOP_DBSERVICE:vorn start work flow step %d(%s) of priority:%u is success, pass "
                          "it., cost time(%llu ms).",
                          (int)i, row.name, (u32)priority, (unsigned long long)elapsedMs(start));
        }
    }
    return 0;
}

// Undoes a control flow from its last row to its first, whatever priorities were run. The undo
// results are ignored, so the answer is 0 in every case. Since rows that did not run are visited
// too, an undoFunc must tolerate being called without its doFunc.
s32 undoPriFlow(PriFlowRef ref)
{
    for (u32 i = ref.stepNum; i-- > 0;) {
        const ServPriFlowStep &row = ref.flow[i];
        if (row.undoFunc == nullptr) {
            continue;
        }
        u64 start = vornMonoMs();
        (void)row.undoFunc();
        if (isVornStartWorkCanPrint()) {
            VORN_LOG_INFO("VORN_START_STOP_DBSERVICE:vorn server stop step %d(%s) exec success,cost time(%llu ms).",
                          (int)i, row.name, (unsigned long long)elapsedMs(start));
        }
    }
    if (isVornStartWorkCanPrint()) {
        VORN_LOG_INFO("VORN_START_STOP_DBSERVICE:vorn server all stop work flow exec success.");
    }
    return 0;
}
}  // namespace

// Copies the struct but not the arrays it points to, so the row tables must outlive their use
// here.
void registerVornServFlowTables(const VornServFlowTables &tables) { s_flowTables = tables; }

const VornServFlowTables &vornServFlowTables() { return s_flowTables; }

// Looks only at the registered tables: test overrides and the recovery flow are not considered,
// unlike in getVornServerStartFlow.
FlowRef vornStartTypeFlow(u32 runMode)
{
    for (u32 i = 0; s_flowTables.startTypes != nullptr && i < VORN_START_TYPE_NUM; i++) {
        if (s_flowTables.startTypes[i].runMode == runMode) {
            return {s_flowTables.startTypes[i].flow, s_flowTables.startTypes[i].stepNum};
        }
    }
    return {nullptr, 0};
}

// VORN_SEAM_RECOVER_FLOW selects the recovery flow instead of a run mode. For other values the
// override lands on the rows that carry the mode, and nothing happens when none does. A null flow
// removes the override.
void setVornStartFlowForTest(u32 runMode, const ServFlowStep *flow, u32 stepNum)
{
    if (runMode == VORN_SEAM_RECOVER_FLOW) {
        s_seamRecoverFlow = {flow, stepNum};
        return;
    }
    for (u32 i = 0; i < VORN_START_TYPE_NUM; i++) {
        u32 mode = 0;
        if (startTypeMode(i, &mode) && mode == runMode) {
            s_seamStartFlows[i] = {flow, stepNum};
        }
    }
}

void setVornDbCtrlFlowForTest(u32 which, const ServPriFlowStep *flow, u32 stepNum)
{
    if (which < VORN_CTRL_FLOW_NUM) {
        s_seamCtrlFlows[which] = {flow, stepNum};
    }
}

void getVornSelectedFlowForTest(const ServFlowStep **flow, u32 *stepNum)
{
    *flow = s_servStartFlow;
    *stepNum = s_servStartFlowStepNum;
}

// Clears the overrides and the start and undo state; the registered tables stay in place.
void resetVornServFlowForTest()
{
    for (auto &ref : s_seamStartFlows) {
        ref = {};
    }
    s_seamRecoverFlow = {};
    for (auto &ref : s_seamCtrlFlows) {
        ref = {};
    }
    isServStartOk = false;
    isSeparateStartWork = false;
    s_servStartFlow = nullptr;
    s_servStartFlowStepNum = 0;
    s_undoWholeFlow = false;
    s_undoFlow = nullptr;
    s_undoFrom = s_undoTo = 0;
    g_dbSnapShotEpoch = 0;
    resetVornStartWorkPrintForTest();
}

// Returns 0 with *valid set to 1 or 0. It returns -1 without writing *valid for a null pointer, a
// node id out of range or a flag not yet set, so a caller can tell "must be renewed" from "not
// known".
s32 checkVornLocalNvramValid(u8 *valid)
{
    if (valid == nullptr) {
        return -1;
    }
    VORN_DIRTY_FLAG_VALID_S flags {};
    getDirtyFlag(&flags);
    u16 nid = vornLocalNodeId();
    if (nid >= VORN_MAX_NODE_NUM) {
        VORN_LOG_WARN("VORN_START_STOP: node id(%u) invalid.", (u32)nid);
        return -1;
    }
    u8 flag = flags.flagBitMap[VORN_DIRTY_NVRAM_TYPE][nid];
    if (flag == VORN_DIRTY_FLAG_NOT_SET) {
        VORN_LOG_WARN("VORN_START_STOP: node id(%u) nvram init.", (u32)nid);
        return -1;
    }
    if (flag == VORN_DIRTY_FLAG_INVALID) {
        *valid = 0;
        VORN_LOG_WARN("VORN_START_STOP: nvram invalid, renew nvram.");
        return 0;
    }
    *valid = 1;
    VORN_LOG_LIMIT(20, DBG_LOG_INFO, "VORN_START_STOP: nvram valid.");
    return 0;
}

// Picks the run mode for the next start and stores it only when a usable one was found; on failure
// the stored mode is unchanged. Without the NVRAM feature the mode stays VORN_RUN_MODE_DISK, and
// neither the NVRAM flag nor the write mode is checked.
s32 setVornStartRactics()
{
    u16 role = getVornServRole();
    if (role == 0 || role > VORN_STANDBY_ROLE) {
        VORN_LOG_WARN("VORN_START_STOP: role(%u) invalid.", (u32)role);
        return -1;
    }
    u32 mode = VORN_RUN_MODE_DISK;
    u16 writeMode = getVornClsFruStatus();
    if (isStartFeatureIncludeNvram()) {
        const u32 *table = nvramNewMode;
        // The standby role keeps nvramNewMode without asking for the local copy's state, so an
        // unset NVRAM flag does not fail its start.
        if (role != VORN_STANDBY_ROLE) {
            u8 valid = 0;
            if (checkVornLocalNvramValid(&valid) != 0) {
                VORN_LOG_WARN("VORN_START_STOP: check nvram valid failed.");
                return -1;
            }
            if (valid != 0) {
                VORN_LOG_INFO("VORN_START_STOP: nvram valid, nvram");
            } else {
                VORN_LOG_INFO("VORN_START_STOP: nvram invalid, renew nvram");
                table = nvramRenewMode;
            }
        }
        // A write mode above 2 would run into the next role's three entries or past the table's
        // end.
        if (writeMode > 2) {
            VORN_LOG_WARN("VORN_START_STOP: get vorn fru status(%d) failed.", (int)writeMode);
            return -1;
        }
        // Example: role 1 with write mode 1 gives index 1 * 3 + 1 = 4, so mode 2 with a valid
        // NVRAM copy and mode 3 when it has to be renewed.
        mode = table[role * 3 + writeMode];
    }
    // Clearing the flag here makes the getVornServerStartFlow call that follows choose the
    // recovery flow, even if the flag was set again since the last start.
    if (isStartFeatureIncludeSepDeploy() && isSeparateStartWork) {
        VORN_LOG_WARN("VORN_START_STOP: separated deployment started before, take the simple run mode.");
        setVornServFullRunMode(0);
    }
    VORN_LOG_INFO("VORN_START_STOP: start mode (role=%u,fru=%d,ractics=%d,FullMode=%d).", (u32)role, (int)writeMode,
                  (int)mode, (int)getVornServFullRunMode());
    if (mode >= VORN_RUN_MODE_NONE) {
        // No start-work flow exists for this combination: the start fails rather
        // than running the flow of an earlier mode.
        VORN_LOG_WARN("Run mode error:%d .", (int)mode);
        return -1;
    }
    setVornServRunMode(mode);
    return 0;
}

// Chooses the flow from the current flags and run mode. Separated deployment with the
// full-run-mode flag cleared takes the recovery flow regardless of the mode; otherwise the first
// table row carrying the mode is used. It can return 0 with a null flow, so the start paths test
// s_servStartFlow as well.
s32 getVornServerStartFlow()
{
    if (isStartFeatureIncludeSepDeploy() && getVornServFullRunMode() == 0) {
        FlowRef ref = recoverFlow();
        s_servStartFlow = ref.flow;
        s_servStartFlowStepNum = ref.stepNum;
        return 0;
    }
    u32 mode = getVornServRunMode();
    for (u32 i = 0; i < VORN_START_TYPE_NUM; i++) {
        u32 rowMode = 0;
        if (startTypeMode(i, &rowMode) && rowMode == mode) {
            FlowRef ref = startTypeFlow(i);
            s_servStartFlow = ref.flow;
            s_servStartFlowStepNum = ref.stepNum;
            return 0;
        }
    }
    VORN_LOG_WARN("Run mode error:%d .", (int)mode);
    return -1;
}

// Stores the run mode without selecting a flow; that happens at the next start or stop. With the
// full-run-mode flag set, the memory of an earlier separated start is dropped, so the next start
// is not reduced to the recovery flow.
s32 setVornServerStartFlow(u32 runMode)
{
    setVornServRunMode(runMode);
    if (getVornServFullRunMode() != 0) {
        isSeparateStartWork = false;
    }
    return 0;
}

void setSeparateStartWork(u8 flag) { isSeparateStartWork = flag != 0; }
u8 getSeparateStartWork() { return isSeparateStartWork ? 1 : 0; }
bool getServStartState() { return isServStartOk; }

// Runs a complete start: stop what is running, choose the mode, select the flow, then run the
// rows. The order matters because the selection reads the mode and the full-run-mode flag that
// setVornStartRactics may change. A row without a doFunc is skipped, and the first failing row's
// result is returned.
s32 startWorkVornServ()
{
    if (isServStartOk) {
        VORN_LOG_WARN("VORN_START_STOP:VORN serv may started, need to stop work.");
        if (stopWorkVornServ() != 0) {
            // The running flow could not be stopped; starting another over it
            // would start its services twice.
            VORN_LOG_WARN("VORN_START_STOP: stop work before start failed.");
            return -1;
        }
        isServStartOk = false;
    }
    if (setVornStartRactics() != 0) {
        VORN_LOG_WARN("VORN_START_STOP: set start ractics failed.");
        return -1;
    }
    if (getVornServerStartFlow() != 0 || s_servStartFlow == nullptr) {
        return -1;
    }
    updateVornStartWorkPrintFlag();
    // The table and its length are held in locals, so a selection made while the rows run cannot
    // switch this loop to another flow.
    const ServFlowStep *flow = s_servStartFlow;
    u32 stepNum = s_servStartFlowStepNum;
    for (u32 i = 0; i < stepNum; i++) {
        const ServFlowStep &row = flow[i];
        if (row.doFunc == nullptr) {
            if (isVornStartWorkCanPrint()) {
                VORN_LOG_INFO("VORN_START_STOP:vorn start work flow step %d(%s) is NULL, pass it.", (int)i, row.name);
            }
            continue;
        }
        u64 start = vornMonoMs();
        s32 ret = row.doFunc();
        if (ret == 0) {
            if (isVornStartWorkCanPrint()) {
                VORN_LOG_INFO("VORN_START_STOP:vorn start work flow step %d(%s) is success, cost time(%llu ms), pass it.",
                              (int)i, row.name, (unsigned long long)elapsedMs(start));
            }
            continue;
        }
        VORN_LOG_WARN("VORN_START_STOP:vorn server start work flow step %d(%s) exec fail, cost time(%llu ms).", (int)i,
                      row.name, (unsigned long long)elapsedMs(start));
        setVornServState(VORN_READY_STATE);
        undoRowsBefore(flow, i);
        // The rows before the failing one are undone now; with the full-run-mode
        // flag a later stop owes the failing row's undo alone.
        isServStartOk = getVornServFullRunMode() != 0;
        // If row 3 fails, rows 2, 1 and 0 have been undone above and the range kept is 3 to 4, so
        // a later stop calls row 3's undo alone. With the full-run-mode flag cleared,
        // isServStartOk is false and the stop returns before using this range.
        s_undoWholeFlow = false;
        s_undoFlow = flow;
        s_undoFrom = i;
        s_undoTo = i + 1;
        isSeparateStartWork = false;
        vornStartWorkCanPrint();
        return ret;
    }
    // The flag is cleared only after the whole flow succeeded; a failed full start leaves it set,
    // so the next attempt is a full one again.
    if (isStartFeatureIncludeSepDeploy() && getVornServFullRunMode() != 0) {
        VORN_LOG_INFO("VORN_START_STOP: set simple runmode.");
        isSeparateStartWork = true;
        setVornServFullRunMode(0);
    }
    isServStartOk = true;
    s_undoWholeFlow = true;
    s_undoFlow = nullptr;
    vornStartWorkCanPrint();
    VORN_LOG_INFO("VORN_START_STOP:vorn server all start work flow exec success.");
    return 0;
}

// Suspends the processors, undoes the rows owed, clears the undo state and resumes the processors.
// Does nothing and returns 0 when no start is recorded. A failed suspension returns -1 with
// isServStartOk still true, so the stop can be tried again.
s32 stopWorkVornServ()
{
    if (!isServStartOk) {
        VORN_LOG_INFO("VORN_START_STOP:VORN serv may not start, need not to stop work.");
        return 0;
    }
    for (u32 g = 0; g < PROCESSOR_GROUP_NUM; g++) {
        if ((vornRequest().*(s_processorGroups[g].hang))() != 0) {
            // Resume what this and the earlier groups suspended, so that the
            // server keeps serving the flow that is still running.
            VORN_LOG_WARN("VORN_START_STOP: suspend processors failed, resume them.");
            resumeProcessorGroups(g + 1);
            return -1;
        }
    }
    (void)getVornServerStartFlow();
    // The selection has just been made again from the current flags. After a separated start has
    // cleared the full-run-mode flag, that yields the recovery flow.
    const ServFlowStep *flow = s_servStartFlow;
    u32 from = 0;
    u32 to = s_servStartFlowStepNum;
    if (!s_undoWholeFlow) {
        flow = s_undoFlow;
        from = s_undoFrom;
        to = s_undoTo;
    }
    // Walks to - 1 down to from: for the range 3 to 4 it visits row 3 and ends. The null test
    // covers a start type or recovery flow with no table behind it.
    for (u32 i = to; flow != nullptr && i-- > from;) {
        if (flow[i].undoFunc == nullptr) {
            continue;
        }
        u64 start = vornMonoMs();
        (void)flow[i].undoFunc();
        if (isVornStartWorkCanPrint()) {
            VORN_LOG_INFO("VORN_START_STOP:vorn server stop step %d(%s) exec success,cost time(%llu ms).", (int)i,
                          flow[i].name, (unsigned long long)elapsedMs(start));
        }
    }
    // Cleared before the processors are resumed, so a failed wakeup returns -1 although the server
    // already counts as stopped, and a second stop would not repeat the undos.
    isServStartOk = false;
    s_undoWholeFlow = false;
    s_undoFlow = nullptr;
    s_undoFrom = s_undoTo = 0;
    if (isVornStartWorkCanPrint()) {
        VORN_LOG_INFO("VORN_START_STOP:vorn server all stop work flow exec success.");
    }
    s32 ret = 0;
    // Each group is resumed even after another one failed; the failure is only remembered for the
    // result.
    for (u32 g = PROCESSOR_GROUP_NUM; g-- > 0;) {
        if ((vornRequest().*(s_processorGroups[g].wakeup))() != 0) {
            ret = -1;
        }
    }
    return ret;
}

// Runs the conversion flow on a server that is already working. It touches neither isServStartOk
// nor the undo state, so what a later stop owes is still decided by the last start.
s32 procStartSeparation()
{
    setVornServRunMode(VORN_RUN_MODE_CONVERT_SEPARATE);
    if (getVornServerStartFlow() != 0 || s_servStartFlow == nullptr) {
        return -1;
    }
    const ServFlowStep *flow = s_servStartFlow;
    u32 stepNum = s_servStartFlowStepNum;
    for (u32 i = 0; i < stepNum; i++) {
        const ServFlowStep &row = flow[i];
        if (row.doFunc == nullptr) {
            VORN_LOG_INFO("VORN_UPGRADE:vorn start work flow step %d(%s) is NULL, pass it.", (int)i, row.name);
            continue;
        }
        u64 start = vornMonoMs();
        if (row.doFunc() == 0) {
            VORN_LOG_INFO("VORN_UPGRADE:vorn start work flow step %d(%s) is success, cost time(%llu ms), pass it.",
                          (int)i, row.name, (unsigned long long)elapsedMs(start));
            continue;
        }
        VORN_LOG_WARN("VORN_UPGRADE:vorn server start work flow step %d(%s) exec fail, cost time(%llu ms).", (int)i,
                      row.name, (unsigned long long)elapsedMs(start));
        // Only the rows before the failing one are undone, and no undo of the failing row is kept
        // for later, unlike in startWorkVornServ.
        undoRowsBefore(flow, i);
        setVornServRunMode(VORN_RUN_MODE_MIRROR_WRITE_BACK);
        return -1;
    }
    if (isStartFeatureIncludeSepDeploy() && getVornServFullRunMode() != 0) {
        VORN_LOG_INFO("VORN_UPGRADE: set simple runmode.");
        isSeparateStartWork = true;
        setVornServFullRunMode(0);
    }
    // The conversion mode is temporary and is replaced by one matching the cluster's write mode: 1
    // gives write back, while any other value, 0 included, gives write through.
    setVornServRunMode(getVornClsFruStatus() == 1 ? VORN_RUN_MODE_WRITE_BACK : VORN_RUN_MODE_WRITE_THROUGH);
    VORN_LOG_INFO("VORN_UPGRADE:vorn server all start work flow exec success.");
    return 0;
}

s32 startVornDbServOfPrioiry(u8 priority) { return runPriFlow(ctrlFlow(VORN_DB_SERV_CTRL_FLOW), priority); }
s32 startVornDbServOfMirror(u8 priority) { return runPriFlow(ctrlFlow(VORN_DB_SERV_MIRROR_CTRL_FLOW), priority); }

// Runs one priority and, if it fails, undoes the whole database-service flow. The undo knows no
// priority, so a failure at priority 3 also takes down what priorities 1 and 2 had started.
s32 startVornDbInstByPri(u8 priority)
{
    u64 start = vornMonoMs();
    if (startVornDbServOfPrioiry(priority) != 0) {
        (void)stopVornDbServ();
        VORN_LOG_ERR("VORN_START_STOP_DBSERVICE:vorn server db start work flow of priority:%u exec fail.",
                     (u32)priority);
        return -1;
    }
    if (isVornStartWorkCanPrint()) {
        VORN_LOG_INFO("VORN_START_STOP_DBSERVICE:vorn server start work flow of priority:%u exec succ, cost time(%llu "
                      "ms).",
                      (u32)priority, (unsigned long long)elapsedMs(start));
    }
    return 0;
}

namespace {
s32 startPriorities(u8 first, u8 last)
{
    // Both ends are included. The counter is wider than u8, so the loop would still end with last
    // = 255, where a u8 counter would wrap to 0.
    for (u32 p = first; p <= last; p++) {
        if (startVornDbInstByPri((u8)p) != 0) {
            return -1;
        }
    }
    if (isVornStartWorkCanPrint()) {
        VORN_LOG_INFO("VORN_START_STOP_DBSERVICE:vorn server all db start work flow exec success.");
    }
    return 0;
}
}  // namespace

s32 startVornDbServ() { return startPriorities(1, 5); }
// Leaves out priority 1, which startServMirrorDb runs over the mirror control flow.
s32 startServNonMirrorDb() { return startPriorities(2, 5); }

s32 startServMirrorDb()
{
    s32 ret = startVornDbServOfMirror(1);
    if (ret != 0) {
        (void)stopVornDbServ();
    }
    return ret;
}

s32 stopVornDbServ() { return undoPriFlow(ctrlFlow(VORN_DB_SERV_CTRL_FLOW)); }
s32 stopVornDbMirrorServ() { return undoPriFlow(ctrlFlow(VORN_DB_SERV_MIRROR_CTRL_FLOW)); }

// Makes six passes over the recovery control flow, priorities 0 to 5. A failure returns at once
// with nothing undone; stopSeparateVornServ is the counterpart that undoes this flow.
s32 recoverSeparateVornServ()
{
    PriFlowRef ref = ctrlFlow(VORN_SEPARATE_RECOVER_CTRL_FLOW);
    for (u32 p = 0; p <= 5; p++) {
        if (runPriFlow(ref, (u8)p) != 0) {
            return -1;
        }
    }
    VORN_LOG_INFO("VORN_START_STOP_DBSERVICE:vorn server all db start work flow exec success.");
    return 0;
}

// Unlike undoPriFlow, it ends at the first failing undo and returns -1, leaving the rows before it
// in the table still done. Another call begins at the last row again, so undos that succeeded are
// repeated.
s32 stopSeparateVornServ()
{
    PriFlowRef ref = ctrlFlow(VORN_SEPARATE_RECOVER_CTRL_FLOW);
    for (u32 i = ref.stepNum; i-- > 0;) {
        const ServPriFlowStep &row = ref.flow[i];
        if (row.undoFunc == nullptr) {
            VORN_LOG_INFO("VORN_START_STOP_DBSERVICE:vorn stop work flow step %d(%s) is NULL, pass it.", (int)i,
                          row.name);
            continue;
        }
        u64 start = vornMonoMs();
        if (row.undoFunc() != 0) {
            VORN_LOG_WARN("VORN_START_STOP_DBSERVICE:vorn server stop work flow step %d(%s) exec fail.", (int)i,
                          row.name);
            return -1;
        }
        VORN_LOG_INFO("VORN_START_STOP_DBSERVICE:vorn stop work flow step %d(%s) is success, pass it., cost time(%llu "
                      "ms).",
                      (int)i, row.name, (unsigned long long)elapsedMs(start));
    }
    VORN_LOG_INFO("VORN_START_STOP_DBSERVICE:vorn server all db stop work flow exec success.");
    return 0;
}

// Draws a new random epoch. When no number can be generated, the previous epoch stays in force and
// -1 is returned.
s32 setVornDbSnapShotEpoch()
{
    u32 value = 0;
    if (generateRandomNum(&value) != 0) {
        return -1;
    }
    g_dbSnapShotEpoch = value;
    VORN_LOG_INFO("VORN_START_STOP:set db snapshot epoch:%u", g_dbSnapShotEpoch);
    return 0;
}

// Reads 0 until setVornDbSnapShotEpoch has succeeded once.
u32 getVornDbSnapShotEpoch() { return g_dbSnapShotEpoch; }
