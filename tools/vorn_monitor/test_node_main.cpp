// vorn_monitor_test_node: a database-server stand-in for cluster tests of the
// monitor. It registers an operation set with libsentinel the way the server
// does, keeps the cluster information and server state the operations give
// it, and prints one line per operation ("TESTNODE ...") so a test can read
// what the monitor asked of each node. With --fail-starts N its first N
// starts fail after the configure was reported done, as a server's start
// work can: the epoch falls to 0 and the node is ready again.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "outside/nodefabric/node_config.h"
#include "outside/nodefabric/node_identity.h"
#include "outside/nodefabric/rpm.h"
#include "outside/notifyproxy/notifyproxy.h"
#include "sentinel/sentinel.h"

namespace {

// Server states and roles as the server keeps them.
constexpr u32 kStateInit = 1;
constexpr u32 kStateReady = 2;
constexpr u32 kStateNormal = 3;
constexpr u32 kStateBusy = 5;
constexpr u32 kRoleMaster = 1;
constexpr u32 kRoleSlave = 2;
constexpr u32 kRoleStandby = 3;
constexpr u32 kSchema = 20170937;

// Held while g_info is changed and while a line is printed. It is not recursive, so report must be
// called after the lock is released.
std::mutex g_mu;
// 0xFFFF in masterNid or slaveNid means none; 0 is a real node, so clearing the structure is not
// enough.
MON_VORN_CLS_INFO_S g_info;
std::atomic<u32> g_state{kStateInit};
std::atomic<u32> g_role{kRoleStandby};
// This and g_nid are set in main before the callbacks are registered.
u64 g_startTime = 0;
u16 g_nid = 0xFFFF;
std::atomic<u32> g_failStarts{0};
// The epoch whose start of work has ended (0: none), as a server reports it.
std::atomic<u32> g_startEndedEpoch{0};

// Steady clock, so the value does not jump when the system time is set, but it is no calendar
// time.
u64 nowMs()
{
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Takes g_mu itself, which also keeps the lines of different threads whole. A master or slave of
// 0xFFFF is printed as -1.
void report(const char *op, s32 result)
{
    std::lock_guard<std::mutex> lock(g_mu);
    printf("TESTNODE node=%u op=%s result=%d epoch=%u master=%d slave=%d nodemap=0x%x writemode=%u state=%u role=%u\n",
           g_nid, op, result, g_info.epoch, g_info.masterNid == 0xFFFF ? -1 : g_info.masterNid,
           g_info.slaveNid == 0xFFFF ? -1 : g_info.slaveNid, g_info.nodeMap, g_info.writeMode, g_state.load(),
           g_role.load());
    // Output to a pipe is buffered in blocks; the flush lets a waiting test see the line at once.
    fflush(stdout);
}

// The master is compared first, so a node named as both master and slave becomes master.
void assignRole()
{
    g_role = g_info.masterNid == g_nid ? kRoleMaster : g_info.slaveNid == g_nid ? kRoleSlave : kRoleStandby;
}

// Gives null unless the length is exactly that of the structure; callers then return -1 and change
// nothing.
const MON_VORN_CLS_INFO_S *infoOf(void *data, u32 len)
{
    return data != nullptr && len == sizeof(MON_VORN_CLS_INFO_S) ? static_cast<const MON_VORN_CLS_INFO_S *>(data)
                                                                  : nullptr;
}

// Takes over the given cluster information, serves, and sends the success result. Only after that
// does it decide whether this start is one of those that must fail.
s32 confServ(void *data, u32 len)
{
    const MON_VORN_CLS_INFO_S *in = infoOf(data, len);
    if (in == nullptr) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_info = *in;
        // The master always counts as a member: map 0x2 with master 0 becomes 0x3. The test
        // against 32 keeps the shift within the 32 bits and leaves the map alone for 0xFFFF.
        g_info.nodeMap |= in->masterNid < 32 ? 1u << in->masterNid : 0;
    }
    g_state = kStateBusy;
    assignRole();
    // Starting work takes no steps here; the node serves at once.
    g_state = kStateNormal;
    report("conf", 0);
    s32 sent = sendVornOperResultToVorn(MON_VORN_OP_RESULT_SUCCESS, CLS_MON_OPER_RET_CONF_SERVER);
    if (sent != 0) {
        report("conf-result-not-sent", sent);
    }
    u32 left = g_failStarts.load();
    // Each failed start takes one from the count: with --fail-starts 2 the first two configures
    // end here and the third goes on.
    if (left > 0 && g_failStarts.compare_exchange_strong(left, left - 1)) {
        {
            std::lock_guard<std::mutex> lock(g_mu);
            // Only the epoch is cleared; the master, slave and node map stay as configured.
            g_info.epoch = 0;
        }
        g_state = kStateReady;
        report("start-failed", -1);
        // Still 0, as the configure itself was done; the failure shows in the heartbeat's epoch 0
        // and READY state.
        return 0;
    }
    // Reached only by a start that did not fail, so a failed one is not reported as ended.
    g_startEndedEpoch = in->epoch;
    return 0;
}

// Returns the node to the condition main gives it before the first configure: no cluster, standby
// and ready. The arguments are not used.
s32 stopServ(void *, u32)
{
    g_state = kStateBusy;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        memset(&g_info, 0, sizeof(g_info));
        g_info.masterNid = 0xFFFF;
        g_info.slaveNid = 0xFFFF;
    }
    g_role = kRoleStandby;
    g_state = kStateReady;
    report("stop", 0);
    return 0;
}

// Expand and shrink are refused when the epoch or master differ from ours.
s32 changeMap(void *data, u32 len, const char *op)
{
    const MON_VORN_CLS_INFO_S *in = infoOf(data, len);
    if (in == nullptr) {
        return -1;
    }
    bool match;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        match = in->epoch == g_info.epoch && in->masterNid == g_info.masterNid;
        if (match) {
            g_info.nodeMap = in->nodeMap;
            g_info.slaveNid = in->slaveNid;
        }
    }
    if (!match) {
        report(op, -1);
        return -1;
    }
    assignRole();
    report(op, 0);
    return 0;
}

s32 expandServ(void *data, u32 len) { return changeMap(data, len, "expand"); }
s32 shrinkServ(void *data, u32 len) { return changeMap(data, len, "shrink"); }

// Takes the epoch and roles but no members: the map is empty until a later operation sets it. The
// state stays busy, which heartBeat reports as NORMAL.
s32 syncServ(void *data, u32 len)
{
    const MON_VORN_CLS_INFO_S *in = infoOf(data, len);
    if (in == nullptr) {
        return -1;
    }
    g_state = kStateBusy;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_info.epoch = in->epoch;
        g_info.masterNid = in->masterNid;
        g_info.slaveNid = in->slaveNid;
        g_info.initFlag = in->initFlag;
        g_info.nodeMap = 0;
    }
    assignRole();
    report("sync", 0);
    return 0;
}

s32 heartBeat(MON_VORN_HEARTBEAT_S *hb)
{
    hb->nid = g_nid;
    hb->role = g_role;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        hb->epoch = g_info.epoch;
        // Only for the epoch it serves: a new one has a start of its own.
        u32 ended = g_startEndedEpoch.load();
        // If the start of epoch 4 has ended and a sync brings epoch 5, this reports 0 until a
        // start in epoch 5 ends.
        setHbStartEndedEpoch(hb, ended == g_info.epoch ? ended : 0);
    }
    hb->startTime = g_startTime;
    // Read once, so the whole chain below judges the same state even if another thread changes it
    // meanwhile.
    u32 state = g_state;
    hb->status = state == kStateInit     ? MON_VORN_STATE_EMPTY
                 : state == kStateReady  ? MON_VORN_STATE_READY
                 : state == kStateNormal || state == kStateBusy || state == 6 ? MON_VORN_STATE_NORMAL
                                                                               : MON_VORN_STATE_ABNORMAL;
    hb->schemaVersion = kSchema;
    return 0;
}

// A lost lease does not stop the node inside this callback; it queues a stop operation and
// returns. Before main sets the ready state there is nothing to stop and the call is ignored.
s32 informLease(bool legal)
{
    if (!legal && g_state != kStateInit) {
        report("lease-lost", 0);
        (void)addClsMonOpToQueue(CLS_MON_CLIENT_PID, nullptr, CLS_MON_OPER_STOP_SERVER, nullptr, 0);
    }
    return 0;
}

// The callbacks are not told which operation called them, so each gets its own instance with the
// number built in.
template <int Op>
s32 recordOnly(void *data, u32 len)
{
    (void)len;
    char name[32];
    u64 value = 0;
    // Only an 8-byte argument is read. Without one, value stays 0 and the write mode is unchanged.
    if ((Op == CLS_MON_OPER_WRITE_BACK || Op == CLS_MON_OPER_WRITE_THROUGH) && data != nullptr && len == 8) {
        memcpy(&value, data, 8);
        // This lock ends with the if block, before report takes the same mutex.
        std::lock_guard<std::mutex> lock(g_mu);
        g_info.writeMode = value == CLS_MON_OPER_WRITE_BACK || value == CLS_MON_OPER_SINGLE_WRITE_BACK ? 1 : 2;
    }
    // A nonzero value from the argument is printed in place of Op, so a test sees the write mode
    // really asked for.
    snprintf(name, sizeof(name), "op%d", value != 0 ? static_cast<int>(value) : Op);
    report(name, 0);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        // The flag as last argument, with no number after it, falls through to the usage message
        // and exit code 2.
        if (strcmp(argv[i], "--fail-starts") == 0 && i + 1 < argc) {
            g_failStarts = static_cast<u32>(strtoul(argv[++i], nullptr, 10));
        } else {
            fprintf(stderr, "usage: vorn_monitor_test_node [--fail-starts N]\n");
            return 2;
        }
    }
    // The source of the configuration is chosen before it is first fetched, and the load result is
    // checked before config is used.
    useNodeConfigFromEnvironment();
    std::shared_ptr<const NodeConfig> config = currentNodeConfig();
    if (nodeConfigLoadResult() != 0) {
        fprintf(stderr, "vorn_monitor_test_node: the node configuration is refused\n");
        return 1;
    }
    g_nid = config->nodeId;
    g_startTime = nowMs();
    memset(&g_info, 0, sizeof(g_info));
    g_info.masterNid = 0xFFFF;
    g_info.slaveNid = 0xFFFF;
    if (rpmRequestLocalSid(config->serverSid) != 0 || initRemoteProcessMsgClientWithQueueSize(20480) != 0) {
        fprintf(stderr, "vorn_monitor_test_node: cannot listen as sid %u\n", config->serverSid);
        return 1;
    }
    // A failure here is only printed; the node goes on without the event proxy.
    if (initEventProxy(config->serverSid) != 0) {
        fprintf(stderr, "vorn_monitor_test_node: no event proxy\n");
    }
    MON_VORN_OPER_SET_S set;
    // Operations not assigned below stay null.
    memset(&set, 0, sizeof(set));
    set.confServ = confServ;
    set.stopServ = stopServ;
    set.shrinkServ = shrinkServ;
    set.expandServ = expandServ;
    set.syncServ = syncServ;
    set.heartBeat = heartBeat;
    set.informLease = informLease;
    set.checkServ = recordOnly<CLS_MON_OPER_CHECK_SERVER>;
    set.writeBack = recordOnly<CLS_MON_OPER_WRITE_BACK>;
    set.writeThrough = recordOnly<CLS_MON_OPER_WRITE_THROUGH>;
    set.backupDb = recordOnly<CLS_MON_OPER_BACKUP_DB>;
    set.startCycleReqCtrl = recordOnly<CLS_MON_OPER_START_CYCLE_REQ_CTRL>;
    set.stopCycleReqCtrl = recordOnly<CLS_MON_OPER_STOP_CYCLE_REQ_CTRL>;
    set.updateRaid = recordOnly<CLS_MON_OPER_UPDATE_RAID>;
    set.checkDiskActive = recordOnly<CLS_MON_OPER_CHECK_DISK_ACTIVE>;
    // The checks run left to right and stop at the first failure, so the set is registered only
    // after both initialisations have succeeded.
    if (initClsMonCli() != 0 || initVornMon() != 0 || regVornMonOperSet(CLS_MON_CLIENT_PID, &set) != 0) {
        fprintf(stderr, "vorn_monitor_test_node: registration with the monitor client failed\n");
        return 1;
    }
    // Until now heartbeats would report EMPTY; from here on the node offers itself as READY.
    g_state = kStateReady;
    report("ready", 0);
    // The operations arrive through the callbacks, so this thread only keeps the process, and with
    // it the local set, alive.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}
