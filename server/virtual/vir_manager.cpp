/*
 * Brings the virtual database layer up and down by walking tables of steps, each with a function
 * to do it and perhaps one to undo it; when a step fails, the earlier ones are undone in reverse
 * order. Init sets up the modules and registers the start function as a feature. The start flow
 * checks the metadata and resumes unfinished databases, while a recover flow loads the metadata,
 * then the hash table, and then sets the status to normal. Two globals remember the chosen start
 * flow and the last recover flow, so that the stop functions know what to undo.
 */
#include "server/virtual/vir_manager.h"

#include <iterator>

#include "platform/clock.h"
#include "server/core/mon_adaptor.h"
#include "server/proto/vorn_clock.h"
#include "server/proto/vorn_log.h"
#include "server/request/check_engine.h"
#include "server/storage/instance/db_inst_query.h"
#include "server/virtual/vir_check.h"
#include "server/virtual/vir_db_info.h"
#include "server/virtual/vir_manager_status.h"
#include "server/virtual/vir_meta_db.h"
#include "server/virtual/vir_meta_load.h"
#include "server/virtual/vir_schema_upgrade.h"
#include "server/virtual/vir_seam.h"
#include "server/virtual/vir_state_machine.h"

namespace {

// Together these bound the wait for unfinished databases at start: 10 polls with 100 ticks after
// each, so 1000 ticks at most.
constexpr u32 kRecoverPolls = 10;
constexpr u32 kRecoverPollTicks = 100;

// The order counts both ways: init walks down the table and exit walks up it, so a module is taken
// down before those set up ahead of it.
const ServFlowStep g_virManagerInitFiniFlowTbl[] = {
    {initVirDbInfoModule, exitVirDbInfoModule, "init virdb info module."},
    {initVirDbCtrlModule, exitVirDbCtrlModule, "init virdb ctrl module."},
    {initVirDbCheckModule, exitVirDbCheckModule, "init virdb check module."},
    {initVirDbOperHandleModule, exitVirDbOperHandleModule, "init virdb oper handle module."},
};

// No step here has an undo, so stopping or failing this flow only logs that each one is skipped.
const ServFlowStep s_vornNormalModeFlow[] = {
    {startVirMetaDbCheck, nullptr, "check virMetaDb is exist"},
    {startCheckNeedCreateRealDb, nullptr, "check need to create realDb"},
    {startRecoverVirDb, nullptr, "recover virDb Create"},
};

// The schema check comes after the metadata is loaded and before the hash table is filled from it.
// The status turns normal last, and as undoing runs backwards it is also the first thing taken
// back, before the loaded data goes.
const ServFlowStep s_vornRecoverFlow[] = {
    {startLoadVirMeta, stopLoadVirMeta, "load virMetaDb"},
    {startCheckVirDbSchemaUpgrade, nullptr, "check vir db schema upgrade"},
    {startLoadVirDbHash, stopLoadVirDbHash, "load  virDb hash table"},
    {setVirManagerStatusNormal, setVirManagerStatusInit, "set virModule recover"},
};

// The same flow without the schema upgrade check.
const ServFlowStep s_vornSeparateRecoverFlow[] = {
    {startLoadVirMeta, stopLoadVirMeta, "load virMetaDb"},
    {startLoadVirDbHash, stopLoadVirDbHash, "load  virDb hash table"},
    {setVirManagerStatusNormal, setVirManagerStatusInit, "set virModule recover"},
};

// A null flow means there is nothing to run or to stop, and callers take it as success.
struct VirManagerCtrl {
    const ServFlowStep *flow = nullptr;
    u32 stepNum = 0;
};

VirManagerCtrl g_virManagerCtrl;
VirManagerCtrl g_virManagerRecoverCtrl;

// The log lines of one kind of flow.
struct FlowTexts {
    // Apart from the last two, these are used as format strings. Both sets must keep the same
    // conversions in the same order: step number and name, then the cost as %llu or the undo's
    // result as %d where there is one.
    const char *nullStep;
    const char *stepOk;
    const char *stepFailed;
    const char *undo;
    const char *undoNull;
    const char *failed;
    const char *done;
};

const FlowTexts kStartTexts {
    "VORN_VIR:ctrl flow start work step:%d %s is NULL,skip it.",
    "VORN_VIR:vorn virManager start work flow step %d(%s) is success, cost time(%llu ms), pass it.",
    "VORN_VIR:vorn virManager start work flow step %d(%s) failed, cost time(%llu ms).",
    "VORN_VIR:ctrl flow stop work step:%d %s,ret:%d.",
    "VORN_VIR:ctrl flow stop work step:%d %s is NULL,skip it.",
    "VORN_VIR:vorn virManager all start work failed",
    "VORN_VIR:vorn virManager all start work flow exec success.",
};

const FlowTexts kRecoverTexts {
    "VORN_VIR:ctrl flow recover step:%d %s is NULL,skip it.",
    "VORN_VIR:vorn virManager recover flow step %d(%s) is success, cost time(%llu ms), pass it.",
    "VORN_VIR:vorn virManager recover flow step %d(%s) failed, cost time(%llu ms).",
    "VORN_VIR:ctrl flow recover step:%d %s,ret:%d.",
    "VORN_VIR:ctrl flow recover step:%d %s is NULL,skip it.",
    "VORN_VIR:vorn virManager recover failed",
    "VORN_VIR:vorn virManager recover flow exec success.",
};

// Undoes the first `count` steps, last one first: a count of 2 handles step 1 and then step 0.
// Testing before the decrement lets the unsigned index end at 0 without wrapping into the loop. A
// failing undo does not stop the others.
void undoSteps(const ServFlowStep *flow, u32 count, const FlowTexts &t)
{
    for (u32 i = count; i-- > 0;) {
        if (flow[i].undoFunc == nullptr) {
            VORN_LOG_INFO(t.undoNull, (s32)i, flow[i].name);
            continue;
        }
        VORN_LOG_INFO(t.undo, (s32)i, flow[i].name, flow[i].undoFunc());
    }
}

// Runs the steps in order and stops at the first failure. The caller gets -1 then, whatever code
// the step returned; that code is not logged.
s32 runFlow(const ServFlowStep *flow, u32 count, const FlowTexts &t)
{
    for (u32 i = 0; i < count; i++) {
        if (flow[i].doFunc == nullptr) {
            VORN_LOG_INFO(t.nullStep, (s32)i, flow[i].name);
            continue;
        }
        u64 start = ZULT_GetMilliSecond();
        s32 ret = flow[i].doFunc();
        unsigned long long cost = ZULT_GetMilliSecond() - start;
        if (ret != 0) {
            VORN_LOG_ERR(t.stepFailed, (s32)i, flow[i].name, cost);
            // Passing i leaves the failed step itself out: if step 2 fails, steps 1 and 0 are
            // undone. A step must therefore clean up after itself before it returns an error.
            undoSteps(flow, i, t);
            VORN_LOG_ERR("%s", t.failed);
            return -1;
        }
        VORN_LOG_INFO(t.stepOk, (s32)i, flow[i].name, cost);
    }
    VORN_LOG_INFO("%s", t.done);
    return 0;
}

s32 runRecover(const ServFlowStep *flow, u32 count)
{
    // Noted before the run, so stopVirManagerRecover() knows which of the two recover flows to
    // undo.
    g_virManagerRecoverCtrl = {flow, count};
    return runFlow(flow, count, kRecoverTexts);
}

}  // namespace

s32 initVirManagerModule()
{
    const u32 rows = (u32)std::size(g_virManagerInitFiniFlowTbl);
    for (u32 i = 0; i < rows; i++) {
        const ServFlowStep &row = g_virManagerInitFiniFlowTbl[i];
        if (row.doFunc == nullptr) {
            VORN_LOG_INFO("VORN_VIR: init flow step %d(%s) is NULL, pass it.", (s32)i, row.name);
            continue;
        }
        if (row.doFunc() != 0) {
            VORN_LOG_ERR("VORN_VIR:init flow step %d(%s) exec fail.", (s32)i, row.name);
            // Same rule as in runFlow(): the modules before the failed one are taken down, nearest
            // first, and the failed one is not.
            for (u32 j = i; j-- > 0;) {
                if (g_virManagerInitFiniFlowTbl[j].undoFunc != nullptr) {
                    g_virManagerInitFiniFlowTbl[j].undoFunc();
                }
            }
            return -1;
        }
        VORN_LOG_INFO("VORN_VIR:init flow step %d(%s) exec success.", (s32)i, row.name);
    }
    VORN_LOG_INFO("VORN_VIR:init flow all success.");
    return 0;
}

s32 exitVirManagerModule()
{
    for (u32 i = (u32)std::size(g_virManagerInitFiniFlowTbl); i-- > 0;) {
        if (g_virManagerInitFiniFlowTbl[i].undoFunc != nullptr) {
            g_virManagerInitFiniFlowTbl[i].undoFunc();
        }
    }
    VORN_LOG_INFO("VORN_VIR:exit flow all success.");
    return 0;
}

// Clears both remembered flows and sets the status back to its initial value before the start
// function is registered, so a start finds nothing left from an earlier run.
s32 initVirDbCtrlModule()
{
    g_virManagerCtrl = {};
    g_virManagerRecoverCtrl = {};
    setVirManagerStatusInit();
    s32 ret = registerVornFeature(startVirDbFeature);
    if (ret != 0) {
        VORN_LOG_ERR("VORN_VIR:init vorn virManager fail.");
    }
    return ret;
}

s32 exitVirDbCtrlModule()
{
    g_virManagerCtrl = {};
    g_virManagerRecoverCtrl = {};
    return 0;
}

// Chooses the start flow from the state of the upgrade. While one is unfinished the choice is the
// empty flow, and the start then does nothing and still succeeds. If the state cannot be read, the
// earlier choice stays and the error goes to the caller.
s32 setVornVirManagerStartRactics()
{
    bool unfinished = false;
    s32 ret = virSeam().upgradeUnfinished(&unfinished);
    if (ret != 0) {
        return ret;
    }
    g_virManagerCtrl = unfinished ? VirManagerCtrl {} : VirManagerCtrl {s_vornNormalModeFlow,
                                                                        (u32)std::size(s_vornNormalModeFlow)};
    return 0;
}

// Gives the flow last chosen, or null with 0 steps when there is none.
const ServFlowStep *chosenVirStartFlow(u32 *steps)
{
    *steps = g_virManagerCtrl.stepNum;
    return g_virManagerCtrl.flow;
}

s32 startVirManagerModule()
{
    s32 ret = setVornVirManagerStartRactics();
    if (ret != 0) {
        VORN_LOG_ERR("VORN_VIR:get vir manager ractics failed.");
        return ret;
    }
    // An empty choice is not an error: a failure here would be reported as a failed feature start.
    if (g_virManagerCtrl.flow == nullptr) {
        VORN_LOG_INFO("VORN_VIR:vorn virManager no need start work.");
        return 0;
    }
    return runFlow(g_virManagerCtrl.flow, g_virManagerCtrl.stepNum, kStartTexts);
}

// The flow is null when no start came before or when the start found an unfinished upgrade; both
// count as stopped. Otherwise the full number of steps is undone, not just those that did work.
s32 stopVirManagerModule()
{
    if (g_virManagerCtrl.flow == nullptr) {
        VORN_LOG_INFO("VORN_VIR:vorn virManager no need stop work.");
        return 0;
    }
    undoSteps(g_virManagerCtrl.flow, g_virManagerCtrl.stepNum, kStartTexts);
    VORN_LOG_INFO("VORN_VIR:vorn virManager all stop work flow exec success.");
    return 0;
}

s32 startVirDbFeature()
{
    s32 ret = startVirManagerModule();
    if (ret != 0) {
        VORN_LOG_ERR("VORN_VIR:start virDb feature fail.");
    }
    return ret;
}

s32 startVirManagerRecover() { return runRecover(s_vornRecoverFlow, (u32)std::size(s_vornRecoverFlow)); }

s32 startVirManagerSeparateRecover()
{
    return runRecover(s_vornSeparateRecoverFlow, (u32)std::size(s_vornSeparateRecoverFlow));
}

s32 stopVirManagerRecover()
{
    if (g_virManagerRecoverCtrl.flow == nullptr) {
        VORN_LOG_INFO("VORN_VIR:vorn virManager no recover flow to stop.");
        return 0;
    }
    undoSteps(g_virManagerRecoverCtrl.flow, g_virManagerRecoverCtrl.stepNum, kRecoverTexts);
    VORN_LOG_INFO("VORN_VIR:vorn virManager stop recover flow exec success.");
    return 0;
}

// Fills the hash table from the loaded metadata, on the master only. Other nodes return 0, so that
// their recover flow goes on to the next step. A member that is left out does not fail the step,
// but a list that cannot be read or a load that fails does, and the flow is then undone.
s32 startLoadVirDbHash()
{
    u16 local = 0, master = 0;
    if (!virSeam().isMaster(&local, &master)) {
        VORN_LOG_INFO("VORN serv know this is not master(nodeId:%u,masterId:%u) no need recover virdb.", (u32)local,
                      (u32)master);
        return 0;
    }
    RealDbList list;
    s32 ret = getAllRealDbOfExistVirDb(&list);
    if (ret != 0) {
        VORN_LOG_ERR("VORN_VIR:get realdb list failed,ret%d.", ret);
        return ret;
    }
    for (const RealDbNode &real : list) {
        for (const VirDbNode &m : real.members) {
            // Members in another state, such as one being deleted, are logged and passed over.
            if (m.status != VORN_VIR_DB_STATUS_CREATED) {
                VORN_LOG_INFO("VORN_VIR:load hashtable virdbid:%d %s sn:%d,realdbid:%d realdbneam:%s  status: %d is "
                              "not created.",
                              m.virDbId, m.virDbName, (s32)m.sn, real.realDbId, real.realDbName, (s32)m.status);
                continue;
            }
            // A real database this node has no instance of (an imported
            // metadata database can name one this cluster never made) makes
            // its members unusable, but must not keep the whole cluster out
            // of service: they are left out and named.
            if (checkDbisRealdbByDbId(real.realDbId) != 1) {
                VORN_LOG_ERR("VORN_VIR:load hashtable virdbid:%d %s sn:%d: its realdb %d %s has no instance here, "
                             "it is left out.",
                             m.virDbId, m.virDbName, (s32)m.sn, real.realDbId, real.realDbName);
                continue;
            }
            // Unlike the two cases above, an error here ends the whole step at once, and the
            // members after this one are not tried.
            ret = loadDiskVirDBInfo(real.dbType, real.realDbId, m.virDbId, m.sn);
            if (ret != 0) {
                VORN_LOG_ERR("VORN_VIR:load hashtable virdbid:%d %s sn:%d,realdbid:%d %s failed.", m.virDbId,
                             m.virDbName, (s32)m.sn, real.realDbId, real.realDbName);
                return ret;
            }
        }
    }
    return 0;
}

// An empty undo that lets the recover flows name one for this step; entries already loaded are not
// removed by it.
s32 stopLoadVirDbHash() { return 0; }

// Drops the loaded metadata, loads it again and refills the hash table, in that order, as the
// table is built from the metadata. It runs neither the schema upgrade check nor the status step
// of the recover flow. On a node that is not the master it does nothing and returns 0.
s32 reloadVirDbAfterImport()
{
    u16 local = 0, master = 0;
    if (!virSeam().isMaster(&local, &master)) {
        return 0;
    }
    (void)stopLoadVirMeta();
    s32 ret = startLoadVirMeta();
    // The hash table is refilled only from metadata that loaded; otherwise the load's error is
    // what the caller gets.
    if (ret == 0) {
        ret = startLoadVirDbHash();
    }
    if (ret != 0) {
        VORN_LOG_ERR("VORN_VIR: reload virdb after import failed, ret %d.", ret);
        return ret;
    }
    VORN_LOG_INFO("VORN_VIR: virdb reloaded after import.");
    return 0;
}

// Queues a recover event for each unfinished database and then waits a limited time for the state
// machine to finish them. Only a list that cannot be read makes it fail; a database that cannot be
// resumed, or is not done in time, is logged and the start goes on.
s32 startRecoverVirDb()
{
    u16 local = 0, master = 0;
    if (!virSeam().isMaster(&local, &master)) {
        VORN_LOG_INFO("VORN serv know this is not master(nodeId:%u,masterId:%u) no need recover virdb.", (u32)local,
                      (u32)master);
        return 0;
    }
    if (isVirManagerClosed()) {
        return 0;
    }
    VirDbNodeList need;
    if (findAllNeedRecoverVirDb(&need) != 0) {
        VORN_LOG_ERR("VORN_VIR: fine all need recover virDb failed.");
        return -1;
    }
    for (const VirDbNode &n : need) {
        // No client waits for this work, so the context is made without a message. It is freed
        // here only when it could not be queued; after that it no longer belongs to this function.
        VirDbOperContext *ctx = createVirDbOperContext(nullptr, 0, n.virDbId, VIR_EVT_RECOVER);
        if (ctx == nullptr || addVirDbOperEvent(n.virDbId, VIR_EVT_RECOVER, ctx) != 0) {
            freeVirDbOperContext(ctx);
            VORN_LOG_ERR("VORN_VIR: resume virdb %d failed, it stays unfinished.", n.virDbId);
        }
    }
    for (u32 i = 0; i < kRecoverPolls; i++) {
        // Tested before the first sleep, so a start with nothing to recover does not wait at all.
        if (isAllVirDbRecover()) {
            VORN_LOG_INFO("VORN_VIR: VORN server wait all virdb recover success");
            return 0;
        }
        vornSleepTicks(kRecoverPollTicks);
    }
    VORN_LOG_WARN("VORN_VIR: VORN server wait all virdb recover fail");
    // One virtual database that cannot finish must not keep the cluster out
    // of service: the start goes on and each unfinished one is named.
    VirDbNodeList stuck;
    (void)findAllNeedRecoverVirDb(&stuck);
    for (const VirDbNode &n : stuck) {
        VirDbInfo rec {};
        // The record is copied afresh to log its present state. One that can no longer be copied
        // is passed over without a line.
        if (copyVirDbInfo(n.virDbId, &rec) == 0) {
            VORN_LOG_ERR("VORN_VIR: virdb %d (%s) is still unfinished in state %u, the start goes on without it.",
                         rec.virDbId, rec.virDbName, rec.status);
        }
    }
    return 0;
}
