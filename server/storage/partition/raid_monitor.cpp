// The RAID's side of the monitor operations: whether only this node can be
// relied on, the isolation alarm, and the update-RAID operation handed to the
// RAID fault thread.
#include <stdio.h>

#include <atomic>
#include <new>
#include <mutex>
#include <sstream>
#include <string>

#include "outside/nodefabric/node_identity.h"
#include "server/core/serv_facts.h"
#include "server/proto/vorn_log.h"
#include "server/storage/storage_env.h"
#include "server/core/mon_adaptor.h"
#include "server/core/serv_state.h"
#include "server/storage/partition/disk_event.h"
#include "server/storage/partition/raid_internal.h"
#include "server/storage/partition/raid_partition.h"
#include "server/storage/storage_cmd.h"

// Number of abnormal phases counted since the current window was opened.
u32 g_vornDiskAbnormalCount = 0;
// Start of the window in which phases are counted; 0 means that the next bad report opens a new
// one.
u64 g_diskRepleatAbnormalTimestamp = 0;
// Start of the abnormal phase that is going on; 0 while the last report was good.
u64 g_DiskAbnormalTimestamp = 0;


namespace {

// The wait of one update-RAID operation. The waiter and the callback each hold
// a reference, so a callback that comes after the waiter gave up still finds
// it alive; the last one to let go frees it.
struct UpdateRaidWait {
    // Guards the three fields below, which the waiting thread and the callback both use.
    std::mutex lock;
    bool done = false;
    s32 result = -1;
    u32 refs = 2;
};

void releaseWait(UpdateRaidWait *wait)
{
    bool last;
    {
        // The count is lowered under the lock, but the object is deleted only after this scope:
        // the guard must have unlocked the mutex before the mutex is destroyed with it.
        std::lock_guard<std::mutex> guard(wait->lock);
        last = --wait->refs == 0;
    }
    if (last) {
        delete wait;
    }
}

void vornSendAlarm()
{
    char line[VORN_CMD_LONG_MAX_LEN + 1];
    snprintf(line, sizeof(line),
             "printf 'alarm sendalarm 0x%llX %d %u\\nexit\\n' | timeout -s 9 10 diagnose --auto > /dev/null 2>&1",
             (unsigned long long)VORN_ISOLATE_ALARM_ID, 1, (u32)vornServFacts().localNodeId());
    s32 ret = vornStorageRunShell(line);
    VORN_LOG_WARN("VORN exec cmd(%s) ret: %d.", line, ret);
}

}  // namespace

// Decides from the node bitmap, the master id and the disk flags printed by diagnose. Fewer than
// two bits set means Yes at once; without a valid master the answer is Unknown; a node that is not
// the master answers No without asking for the flags.
VornOnlyOneNode vornQueryOnlyOneNodeOk(s32 nodeBitmap)
{
    if (__builtin_popcount((u32)nodeBitmap) < 2) {
        return VornOnlyOneNode::Yes;
    }
    u16 master = VORN_INVALID_NID;
    if (vornServFacts().clsMasterId(&master) != 0 || master >= VORN_MAX_NODE_NUM) {
        VORN_LOG_WARN("Get master id failed.");
        return VornOnlyOneNode::Unknown;
    }
    u16 local = vornServFacts().localNodeId();
    if (master != local) {
        return VornOnlyOneNode::No;
    }
    std::string out;
    if (vornStorageReadShell("printf 'vornDirty showdiskflag\\nexit\\n' | timeout -s 9 10 diagnose --auto"
                             " | grep \"type:0, flag:1\" | cut -d, -f1 | cut -d: -f2",
                             &out) != 0) {
        // When the flags cannot be read, the master takes itself for the only good node, the
        // cautious answer for callers that would remove a disk.
        return VornOnlyOneNode::Yes;
    }
    u32 listed = 0;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] < '0' || line[start] > '9') {
            continue;
        }
        u32 nid = (u32)(line[start] - '0');
        // Only an id of a single digit is taken: "3" sets bit 3, while "12" is skipped instead of
        // being read as node 1.
        if (nid < VORN_MAX_NODE_NUM && (start + 1 >= line.size() || line[start + 1] < '0' || line[start + 1] > '9')) {
            listed |= 1u << nid;
        }
    }
    if (listed == 0) {
        return VornOnlyOneNode::Yes;
    }
    // Yes needs the local node and no other in the list: for local node 1, a mask of 2 gives Yes
    // and a mask of 3 gives No.
    return listed == (1u << local) ? VornOnlyOneNode::Yes : VornOnlyOneNode::No;
}

// Unknown is treated like Yes, so a caller that spares a lone node's disks also spares them when
// the master is unknown.
bool vornIsOnlyOneNodeOk(s32 nodeBitmap) { return vornQueryOnlyOneNodeOk(nodeBitmap) != VornOnlyOneNode::No; }

// Raises the alarm in two cases: too many abnormal phases within one window, or one phase that
// lasts longer than the window. A good report ends the phase but keeps the count and the window,
// so a disk that keeps changing state is still noticed.
void vornSendNodeIsolateAlarm(bool ok)
{
    if (ok) {
        g_DiskAbnormalTimestamp = 0;
        return;
    }
    u64 now = vornStorageMonoMs();
    if (g_diskRepleatAbnormalTimestamp == 0) {
        g_diskRepleatAbnormalTimestamp = now;
    }
    // Only the first bad report of a phase is counted; the ones that follow go on to the duration
    // check below.
    if (g_DiskAbnormalTimestamp == 0) {
        g_vornDiskAbnormalCount++;
        g_DiskAbnormalTimestamp = now;
        if (now < g_diskRepleatAbnormalTimestamp + VORN_ISOLATE_ALARM_WINDOW_MS) {
            if (g_vornDiskAbnormalCount > VORN_ISOLATE_ALARM_COUNT) {
                vornSendAlarm();
            }
        } else {
            // The window has run out, so counting starts afresh; this phase is not carried over
            // into the new count.
            g_diskRepleatAbnormalTimestamp = 0;
            g_vornDiskAbnormalCount = 0;
        }
        return;
    }
    // The phase start is not moved, so each further bad report of this phase sends the alarm
    // again.
    if (now > g_DiskAbnormalTimestamp + VORN_ISOLATE_ALARM_WINDOW_MS) {
        vornSendAlarm();
    }
}

void updateRaidCb(s32 result, void *context)
{
    // The flag is set before the context is looked at, so a success counts even without a waiter
    // or after it gave up.
    if (result == 0) {
        setVornUpdateRaidDone();
    }
    auto *wait = static_cast<UpdateRaidWait *>(context);
    if (wait == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(wait->lock);
        wait->result = result;
        wait->done = true;
    }
    // This has to stay outside the scope above: releaseWait takes the same lock and may delete the
    // object.
    releaseWait(wait);
}

s32 vornUpdateRaid()
{
    u16 role = vornServFacts().role();
    if (role != VORN_MASTER_ROLE && role != VORN_SLAVE_ROLE) {
        VORN_LOG_INFO("VORN_UPGRADE:standby no need update raid.");
        return 0;
    }
    VORN_LOG_INFO("VORN_UPGRADE:receive update raid.");
    auto *wait = new (std::nothrow) UpdateRaidWait;
    auto *entry = new (std::nothrow) DiskEventEntry{0, VORN_DISK_EVENT_UPDATE_RAID, updateRaidCb, wait};
    // Until the entry is queued nobody else knows the two objects, so both are freed here; delete
    // accepts a null pointer if one allocation failed. Once queued, the entry is no longer touched
    // here.
    if (wait == nullptr || entry == nullptr || addEventToDiskEventQueue(entry) != 0) {
        VORN_LOG_WARN("VORN_UPGRADE:add disk event(%d) to queue fail.", (int)VORN_DISK_EVENT_UPDATE_RAID);
        delete wait;
        delete entry;
        return -1;
    }
    // The event is handled only while the server serves, by the RAID fault
    // thread; the wait is bounded so the monitor's worker is never held for good.
    u64 start = vornStorageMonoMs();
    // Stays -1 if the wait times out, even if the event is handled later.
    s32 result = -1;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(wait->lock);
            if (wait->done) {
                result = wait->result;
                break;
            }
        }
        if (vornStorageMonoMs() - start >= VORN_UPDATE_RAID_WAIT_MS) {
            VORN_LOG_WARN("VORN_UPGRADE:handle update raid timeout.");
            break;
        }
        vornSleepTicks(10);
    }
    // Gives up only the waiter's reference. After a timeout the callback still holds its own and
    // frees the object when it comes.
    releaseWait(wait);
    VORN_LOG_INFO("VORN_UPGRADE:handle update raid over ret %d.", result);
    return result;
}

void resetVornRaidStateForTest()
{
    g_vornDiskAbnormalCount = 0;
    g_diskRepleatAbnormalTimestamp = 0;
    g_DiskAbnormalTimestamp = 0;
    resetVornUpdateRaidFlag();
    initVornRaidFsCheckState();
}
