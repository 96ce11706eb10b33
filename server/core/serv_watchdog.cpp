/*
 * Registers the server with the hang watch and opens and closes a timed unit around a worker's
 * piece of work. initServThreadCheck has to come first: it registers the agent and its monitor,
 * then copies the table into an array indexed by flow id, from which starting a unit takes its
 * timeout. The console pair at the end uses the same watch calls but gets module and timeout from
 * its caller, so it does not touch that array.
 */
#include "server/core/serv_watchdog.h"

#include "outside/hangwatch/hangwatch.h"
#include "server/proto/vorn_log.h"

// The enum's end marker fixes the length, so each new thread id needs a row here. A forgotten one
// would leave a trailing {0, 0}, which the init loop would copy over the 60 of flow 0.
const VornFlowTimeoutRow s_vornServPthreadFlowIdToTimeoutTable[VORN_SERV_THREAD_ID_BUTT] = {
    {VORN_CHECK_THREAD_ID, 60},           {VORN_DBMGR_REQ_THREAD_ID, 300},      {VORN_DB_REQ_PKG_THREAD_ID, 300},
    {VORN_MANAGE_MSG_THREAD_ID, 300},     {VORN_MANAGE_CONFLICT_THREAD_ID, 60}, {VORN_RESOLUTION_THREAD_ID, 300},
    {VORN_PUBLISH_THREAD_ID, 300},        {VORN_RETRY_PUBLISH_THREAD_ID, 60},   {VORN_MANAGE_MSG_ACK_THREAD_ID, 300},
    {VORN_CHECK_PROCESSOR_THREAD_ID, 60},
};

namespace {
u32 s_flowTimeouts[VORN_SERV_THREAD_ID_BUTT] = {};
constexpr u32 VORN_AGENT_CHECK_PERIOD = 5;
}  // namespace

// The timeouts are filled in last, so after a first call that fails they are still 0.
s32 initServThreadCheck()
{
    int ret = QUIB_AgentInitSub(VORN_SERV_LOG_PID);
    if (ret != 0) {
        VORN_LOG_WARN("QUIB_AgentInit fail, ret=%d", ret);
        return -1;
    }
    ret = QUIB_AgentMonitorInitSub(VORN_SERV_LOG_PID, VORN_SERV_THREAD_ID_BUTT, VORN_AGENT_CHECK_PERIOD);
    if (ret != 0) {
        VORN_LOG_WARN("QUIB_AgentMonitorInit fail, ret=%d", ret);
        return -1;
    }
    for (const auto &row : s_vornServPthreadFlowIdToTimeoutTable) {
        if (row.flowId < VORN_SERV_THREAD_ID_BUTT) {
            s_flowTimeouts[row.flowId] = row.timeout;
        }
    }
    return 0;
}

// Undoes the registration in reverse order, monitor before agent.
s32 exitServThreadCheck()
{
    int ret = QUIB_AgentMonitorReleaseSub(VORN_SERV_LOG_PID);
    if (ret != 0) {
        VORN_LOG_WARN("QUIB_AgentMonitorRelease fail, ret=%d.", ret);
        return -1;
    }
    ret = QUIB_AgentReleaseSub(VORN_SERV_LOG_PID);
    if (ret != 0) {
        VORN_LOG_WARN("QUIB_AgentRelease fail, ret=%d.", ret);
        return -1;
    }
    return 0;
}

// An id out of range gives 0, the same answer as a valid id before initialisation.
u32 getVornServFlowTimeout(u32 flowId) { return flowId < VORN_SERV_THREAD_ID_BUTT ? s_flowTimeouts[flowId] : 0; }

// Null means the unit is not watched, either because the id is out of range or because the watch
// refused it. Otherwise the handle belongs in endVornServFlowMonitor once the work is done.
void *startVornServFlowMonitor(u32 flowId)
{
    if (flowId >= VORN_SERV_THREAD_ID_BUTT) {
        VORN_LOG_WARN("The threadId is invalid, threadId=%u .", flowId);
        return nullptr;
    }
    QuibFlowAttr attr {};
    attr.kind = QUIB_FLOW_KIND_TIMEOUT;
    attr.timeout = s_flowTimeouts[flowId];
    void *handle = QUIB_FlowMonitorStartSub(VORN_SERV_LOG_PID, flowId, &attr);
    if (handle == nullptr) {
        VORN_LOG_WARN("QUIB_FlowMonitorStart return NULL.");
    }
    return handle;
}

void endVornServFlowMonitor(void *handle)
{
    int ret = QUIB_FlowMonitorEndSub(handle);
    if (ret != 0) {
        VORN_LOG_WARN("QUIB_FlowMonitorEnd fail, ret=%d.", ret);
    }
}

namespace {

// The module comes from the caller and has to be registered with the watch separately;
// initServThreadCheck registers VORN_SERV_LOG_PID.
void *startConsoleUnit(u32 moduleId, u32 timeoutSeconds)
{
    QuibFlowAttr attr = {QUIB_FLOW_KIND_TIMEOUT, timeoutSeconds};
    return QUIB_FlowMonitorStartSub(moduleId, 0, &attr);
}

void endConsoleUnit(void *handle) { (void)QUIB_FlowMonitorEndSub(handle); }

}  // namespace

DiagFlowWatch servConsoleFlowWatch() { return DiagFlowWatch{startConsoleUnit, endConsoleUnit}; }
