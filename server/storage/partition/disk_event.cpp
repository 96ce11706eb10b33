/*
 * Two service threads, made once per process, do the work and wait on start gates until the RAID
 * start step opens them. The event proxy calls in on its own thread of control and hands work over
 * through a queue, which one of the threads empties from a job table while the other blocks in the
 * netlink listener. Init must run first, because it creates the queue, the callbacks, the threads
 * and the socket that the start functions rely on. Atomic flags and pointers carry the state
 * shared between the callers and the threads.
 */
#include "server/storage/partition/disk_event.h"

#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "outside/nodefabric/cluster_queue.h"
#include "outside/notifyproxy/notifyproxy.h"
#include "outside/nvram/nvram.h"
#include "platform/netlink.h"
#include "platform/thread.h"
#include "server/proto/vorn_log.h"
#include "server/storage/storage_env.h"
#include "server/core/monitor_client_ops.h"
#include "server/core/serv_state.h"
#include "server/storage/partition/raid_internal.h"
#include "server/storage/partition/raid_partition.h"

// Null outside the time between init and fini. Atomic because producers and the RAID fault thread
// load it while init and fini replace it.
std::atomic<CLUSTER_QUEUE_S *> g_pVornDiskEventQueue{nullptr};

// Rows run from top to bottom within a tick, so on a tick where all are due the periodic check
// comes last. The length 3 is also part of the extern declaration in the header, so adding a row
// changes both.
const VornMdadmJob vornMdadmManagerCtrl[3] = {
    {1, handleFaultSoftRaid},
    {1, handleRaidDiskEvent},
    {150, periodicCheckMdadm},
};

namespace {

constexpr u32 kDeviceNameTries = 3;
constexpr u32 kDeviceNamePauseTicks = 50;  // 500 ms
constexpr u32 kFsEventNameOffset = 4;

// A released-once gate a service thread waits on before it starts working.
struct StartGate {
    std::mutex lock;
    std::condition_variable cond;
    bool open = false;

    void wait()
    {
        std::unique_lock<std::mutex> guard(lock);
        // The predicate covers spurious wakeups and a release that came before the wait: open
        // stays true once set, so a late waiter passes straight through.
        cond.wait(guard, [this] { return open; });
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            open = true;
        }
        cond.notify_all();
    }
};

std::atomic<u8> g_raidDiskEventHandleRunFlag{0};
std::atomic<u8> g_raidDiskEventHandleThreadExitFlag{0};
std::atomic<u8> g_fsCheckRunFlag{0};
std::atomic<u8> g_fsCheckThreadExitFlag{0};
// The gates outlive every thread that waits on them: they are never destroyed,
// so the process can exit while the threads still wait.
StartGate &g_vornServDiskEventHandleSem = *new StartGate;
StartGate &g_vornServFsCheckSem = *new StartGate;
std::atomic<int> sockfd{-1};
// Counts the ticks on which jobs were run, not those skipped while the run flag is 0, and is
// stored after the jobs of the tick have ended.
std::atomic<u64> s_tickCount{0};
std::atomic<bool> s_inTick{false};
// The two service threads live as long as the process: they are made once.
std::once_flag s_threadsOnce;
// Written inside the call_once body and read after call_once returns, which orders the two without
// a lock of its own.
bool s_threadsMade = false;

struct DiskEventName {
    u32 eventId;
    const char *name;
};
// The six ids registered with the event proxy. The same table drives registration, unregistration
// and the queue filter, so a new row takes effect in all three.
const DiskEventName kRegisteredEvents[] = {
    {VORN_DISK_EVENT_RECOVER, "EVENT_DISK_RECOVER"},
    {VORN_DISK_EVENT_OUT, "EVENT_DISK_OUT"},
    {VORN_DISK_EVENT_SLOW, "EVENT_DISK_SLOW"},
    {VORN_DISK_EVENT_IMPEND_FAIL, "EVENT_DISK_IMPEND_FAIL"},
    {VORN_DISK_EVENT_ROOT_POWEROFFON, "EVENT_ROOT_DISK_RISK_POWEROFFON"},
    {VORN_DISK_EVENT_ROOT_RECOVERY, "EVENT_ROOT_DISK_RISK_RECOVERY"},
};

// VORN_DISK_EVENT_ANY is accepted although it is not registered by itself. The internal
// update-RAID id 7 is refused, so it enters the queue through addEventToDiskEventQueue and not
// from the proxy.
bool isQueuedEvent(u32 eventId)
{
    if (eventId == VORN_DISK_EVENT_ANY) {
        return true;
    }
    for (const DiskEventName &e : kRegisteredEvents) {
        if (e.eventId == eventId) {
            return true;
        }
    }
    return false;
}

bool isServing()
{
    u16 state = getVornServState();
    return state == VORN_NORMAL_STATE || state == VORN_UPGRADE_STATE;
}

s32 registerVornDiskEvent()
{
    for (const DiskEventName &e : kRegisteredEvents) {
        if (regEventProxyNotify(e.eventId, processDiskEvent) != 0) {
            VORN_LOG_WARN("Register event %s failed.", e.name);
            return -1;
        }
    }
    return 0;
}

s32 unRegisterVornDiskEvent()
{
    for (const DiskEventName &e : kRegisteredEvents) {
        if (unRegEventProxyNotify(e.eventId, processDiskEvent) != 0) {
            VORN_LOG_WARN("UnRegister event %s failed.", e.name);
            return -1;
        }
    }
    return 0;
}

void *raidDiskEventProcThread(void *)
{
    g_vornServDiskEventHandleSem.wait();
    u64 tick = 0;
    while (g_raidDiskEventHandleThreadExitFlag.load() == 0) {
        // Set before the run flag is read. The pause function clears the flag and then reads
        // s_inTick, so with sequentially consistent atomics either this thread sees the cleared
        // flag or the pausing caller sees the tick and waits for it.
        s_inTick.store(true);
        if (g_raidDiskEventHandleRunFlag.load() != 0) {
            runVornMdadmManagerTick(tick);
            tick++;
            s_tickCount.store(tick);
        }
        s_inTick.store(false);
        // The pause of 200 units of 10 ms follows the jobs, so the time between two tick starts is
        // 2 seconds plus however long the jobs took.
        vornSleepTicks(VORN_RAID_TICK);
    }
    VORN_LOG_INFO("Disk event process thread has been exited.");
    return nullptr;
}

void fsFaultCallback(const void *event) { processFsFaultEvent(event); }

void *fsListenProcThread(void *)
{
    // The socket is created after this thread, so the gate also keeps the loop from reading sockfd
    // while it is still -1 during init.
    g_vornServFsCheckSem.wait();
    while (g_fsCheckThreadExitFlag.load() == 0) {
        VORN_LOG_INFO("Start to listen file system fault event.");
        (void)ZULT_Netlink_ext3_listen(sockfd.load(), VORN_NETLINK_PORT, fsFaultCallback);
        // Checked again after the listen call so that a shutdown ends the thread without the
        // 3-second pause.
        if (g_fsCheckThreadExitFlag.load() != 0) {
            break;
        }
        vornSleepTicks(VORN_FS_LISTEN_PAUSE);
    }
    return nullptr;
}

s32 makeServiceThreads()
{
    // The body returns normally on failure too, which uses up the once flag: a later init makes no
    // new threads and reports the outcome of the first attempt.
    std::call_once(s_threadsOnce, [] {
        if (ZULT_CreateThread(fsListenProcThread, nullptr, nullptr) != 0) {
            VORN_LOG_WARN("Fail to create thread for process fs fault on server!");
            return;
        }
        if (ZULT_CreateThread(raidDiskEventProcThread, nullptr, nullptr) != 0) {
            VORN_LOG_WARN("Fail to create thread for process raid fault on server!");
            return;
        }
        s_threadsMade = true;
    });
    return s_threadsMade ? 0 : -1;
}

}  // namespace

s32 addEventToDiskEventQueue(DiskEventEntry *entry)
{
    if (entry == nullptr || CLUSTER_QUEUE_Add(g_pVornDiskEventQueue.load(), entry) != 0) {
        VORN_LOG_WARN("Add event to Vorn disk event queue failed.");
        return -1;
    }
    return 0;
}

DiskEventEntry *fetchEventFromDiskEventQueue()
{
    return static_cast<DiskEventEntry *>(CLUSTER_QUEUE_FetchNoWait(g_pVornDiskEventQueue.load()));
}

void processDiskEvent(u32 eventId, void *param, u32 paramLen)
{
    if (param == nullptr || paramLen < VORN_DISK_EVENT_PARAM_LEN) {
        VORN_LOG_WARN("Event EVENT_DISK_OUT or EVENT_DISK_RECOVER parameter error.");
        return;
    }
    VORN_LOG_INFO("VORN receive EVENT with (%u) : EVENT_DISK_OUT or EVENT_DISK_RECOVER or EVENT_DISK_SLOW.", eventId);
    EVENT_DISK_CHANGE_S disk {};
    memcpy(&disk, param, sizeof(disk));
    VORN_LOG_INFO("Disk with logical id(%u) has been changed.", disk.logicDiskId);
    // Length and null were checked before the copy; here events of other partitions and unknown
    // ids are dropped silently, which is normal filtering and not an error.
    if (disk.partitionType != VORN_DISK_PARTITION_ZOZOVE || !isQueuedEvent(eventId)) {
        return;
    }
    // No callback or user data, since nobody waits for the result of a proxy event. The queue
    // takes the entry over when the add succeeds; until then it is freed here.
    auto *entry = new (std::nothrow) DiskEventEntry{disk.logicDiskId, eventId, nullptr, nullptr};
    if (entry == nullptr) {
        VORN_LOG_WARN("add disk event to queue fail,malloc mem fail.");
        return;
    }
    if (CLUSTER_QUEUE_Add(g_pVornDiskEventQueue.load(), entry) != 0) {
        VORN_LOG_WARN("add disk event(%u) to queue fail.", eventId);
        delete entry;
        return;
    }
    VORN_LOG_INFO("VORN start to handle DISK EVENT with logicId(%u) and partition type(%u).", disk.logicDiskId,
                  disk.partitionType);
}

// Neither frees the entry nor calls its callback; handleRaidDiskEvent does both with the result
// returned here. Ids other than the two recoveries and the RAID update all take the member out.
s32 handleDiskEvent(const DiskEventEntry *entry)
{
    if (entry == nullptr) {
        return -1;
    }
    s32 ret;
    if (entry->eventId == VORN_DISK_EVENT_UPDATE_RAID) {
        VORN_LOG_INFO("VORN_UPGRADE:begin to  handle update raid.");
        return procVornUpdateRaid();
    }
    if (entry->eventId == VORN_DISK_EVENT_RECOVER || entry->eventId == VORN_DISK_EVENT_ROOT_RECOVERY) {
        char name[NVRAM_DEVICE_NAME_LEN] = {};
        ret = -1;
        for (u32 i = 0; i < kDeviceNameTries; ++i) {
            ret = getBDMDeviceNameByLogicId(entry->logicDiskId, name, sizeof(name));
            if (ret == 0) {
                break;
            }
            // No pause after the last try: three failed lookups cost two pauses, 2 x 500 ms = 1
            // second, during which the RAID fault thread runs no other job.
            if (i + 1 < kDeviceNameTries) {
                vornSleepTicks(kDeviceNamePauseTicks);
            }
        }
        if (ret != 0 || name[0] == '\0') {
            VORN_LOG_WARN("VORN process DISK EVENT with (%u) failed, get deviceName Faild(%d).", entry->eventId, ret);
            // A lookup that succeeds but leaves the name empty also counts as a failure and
            // becomes -1, so callers never take it for a handled event.
            return ret != 0 ? ret : -1;
        }
        u8 risk = entry->eventId == VORN_DISK_EVENT_ROOT_RECOVERY ? 1 : 0;
        ret = updateSoftRaid(VORN_DISK_IN, risk, entry->logicDiskId, name);
    } else {
        ret = updateSoftRaid(VORN_DISK_OUT, 0, entry->logicDiskId, "NULL");
    }
    if (ret == 0) {
        VORN_LOG_INFO("VORN process DISK EVENT with (%u) successful.", entry->eventId);
    } else {
        VORN_LOG_WARN("VORN process DISK EVENT with (%u) failed, return(%d).", entry->eventId, ret);
    }
    return ret;
}

s32 handleRaidDiskEvent()
{
    // The state is tested before the fetch, so events stay queued in their order until the server
    // serves again.
    if (!isServing()) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN state is not normal, do not handle disk event");
        return 0;
    }
    DiskEventEntry *entry = fetchEventFromDiskEventQueue();
    if (entry == nullptr) {
        return 0;
    }
    s32 ret = handleDiskEvent(entry);
    // The callback must run before the delete, as both it and its user data are read from the
    // entry. The entry is freed whatever the result, so a failed event is not tried again.
    if (entry->callback != nullptr) {
        entry->callback(ret, entry->userData);
    }
    delete entry;
    return ret;
}

void runVornMdadmManagerTick(u64 tick)
{
    for (const VornMdadmJob &row : vornMdadmManagerCtrl) {
        // Period 0 means tick 0 alone and also keeps the modulo from dividing by zero. Period 150
        // is due on ticks 0, 150, 300 and so on. Job results are ignored, so a failing job does
        // not hold up the next row.
        bool due = row.period == 0 ? tick == 0 : tick % row.period == 0;
        if (due) {
            (void)row.job();
        }
    }
}

u64 getVornRaidTickCount() { return s_tickCount.load(); }

// Must not be called from a job of the RAID fault thread: s_inTick is true there and the loop
// below would spin forever.
void pauseVornRaidFaultThreadForTest()
{
    g_raidDiskEventHandleRunFlag.store(0);
    // A tick that began before the flag changed ends before this returns; a
    // later one sees the flag.
    while (s_inTick.load()) {
        std::this_thread::yield();
    }
}

void processFsFaultEvent(const void *payload)
{
    static const char *const kHandledDevices[] = {"md200", "nvram_adapter"};
    if (payload == nullptr) {
        VORN_LOG_WARN("VORN receive fileSystem fault notify, but the msg is NULL.");
        return;
    }
    // One byte longer than the name field and zeroed, so the text ends in a null even when the
    // name fills the field. The copy has a fixed length, so the payload must hold
    // ZULT_NETLINK_FS_EVENT_SIZE bytes.
    char device[ZULT_NETLINK_FS_EVENT_SIZE - kFsEventNameOffset + 1] = {};
    memcpy(device, static_cast<const char *>(payload) + kFsEventNameOffset, sizeof(device) - 1);
    VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN receive fileSystem fault notify, the device is(%s).", device);
    if (!isServing()) {
        VORN_LOG_WARN("VORN state is not normal, do not handle FS error");
        return;
    }
    const char *matched = nullptr;
    for (const char *name : kHandledDevices) {
        // Whole names are compared: md2000 does not match md200.
        if (strcmp(device, name) == 0) {
            matched = name;
        }
    }
    if (matched == nullptr) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN do not handle this device (%s) ext3 file fault.", device);
        return;
    }
    // Passes the static table string, not the local buffer, so the pointer stays valid after this
    // function returns. The const_cast only fits the parameter type; the string must not be
    // written to.
    s32 ret = vornMonitorClient().addClsMonOpToQueue(1073, nullptr, VORN_MON_OP_FS_REPAIR, const_cast<char *>(matched), 0);
    if (ret == 0) {
        VORN_LOG_INFO("VORN server add fs repair op to cls mon queue success.");
    } else {
        VORN_LOG_WARN("VORN server add fs repair op to cls mon queue failed.");
    }
}

s32 startListenFsFaultEvent()
{
    u8 idle = 0;
    if (g_fsCheckRunFlag.compare_exchange_strong(idle, 1)) {
        g_vornServFsCheckSem.release();
    }
    return 0;
}

s32 startHandleRaidFault()
{
    // The run flag is set before the gate opens, so the first tick already runs the jobs. After a
    // pause has cleared the flag, another call sets it again and the thread resumes.
    u8 idle = 0;
    if (g_raidDiskEventHandleRunFlag.compare_exchange_strong(idle, 1)) {
        g_vornServDiskEventHandleSem.release();
    }
    return 0;
}

s32 initVornDevicePartition()
{
    CLUSTER_QUEUE_S *queue = CLUSTER_QUEUE_Create_Sub(VORN_DISK_EVENT_QUEUE_LEN, VORN_SERV_LOG_PID);
    g_pVornDiskEventQueue.store(queue);
    if (queue == nullptr) {
        VORN_LOG_WARN("Init disk event queue failed.");
        return -1;
    }
    // Comes after the queue is stored, because events may arrive as soon as the callback is
    // registered.
    if (registerVornDiskEvent() != 0) {
        return -1;
    }
    if (makeServiceThreads() != 0) {
        return -1;
    }
    int fd = ZULT_Netlink_ext3_create();
    if (fd < 0) {
        VORN_LOG_WARN("Create netlink socket failed when init fileSystem module, sockfd(%d).", fd);
        return -1;
    }
    sockfd.store(fd);
    initVornRaidFsCheckState();
    return 0;
}

s32 desotryVornDevicePartition()
{
    // Entries left in the queue are not freed: their producers may still wait
    // on them (the update-RAID operation).
    CLUSTER_QUEUE_Destroy_Sub(g_pVornDiskEventQueue.exchange(nullptr), nullptr, VORN_SERV_LOG_PID);
    VORN_LOG_INFO("Exit vorn disk event queue.");
    if (unRegisterVornDiskEvent() != 0) {
        return -1;
    }
    // The exchange leaves -1 behind, so one caller at most gets the descriptor to release.
    int fd = sockfd.exchange(-1);
    if (fd < 0) {
        VORN_LOG_WARN("Netlink socket is invalid when destory fileSystem module.");
        return -1;
    }
    // Raised before the socket is released and the gate opened, so the listener sees it whenever
    // it comes back from either wait.
    g_fsCheckThreadExitFlag.store(1);
    (void)ZULT_Netlink_ext3_release(fd);
    // Lets a listener that was never started wake up, find the exit flag set and end without
    // listening.
    g_vornServFsCheckSem.release();
    return 0;
}
