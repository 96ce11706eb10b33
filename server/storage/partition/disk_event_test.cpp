/*
 * Checks the event filter, the RAID commands each event leads to, the job table and the
 * file-system fault path. The tests call the callbacks and jobs directly instead of waiting for
 * the service threads, then compare the recorded script commands, monitor operations and queue
 * contents. The queue and server state belong to the process, so the fixture empties the queue
 * before each test.
 */
#include "server/storage/partition/disk_event.h"

#include <sys/socket.h>

#include "outside/notifyproxy/notifyproxy.h"
#include "platform/netlink.h"
#include "platform/netlink_seam.h"
#include "server/core/monitor_client_ops.h"
#include "server/storage/partition/raid_test_support.h"

using namespace raidtest;

namespace {

// Installed as the socket factory before init, so that init gets a valid descriptor from an
// ordinary local socket.
int datagramSocket() { return socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

std::mutex s_monLock;
std::vector<std::pair<u32, std::string>> s_monOps;
// Takes the monitor client's place and keeps each operation. The length is 0, so the data is read
// as a null-terminated string, and it is copied rather than kept as a pointer.
s32 recordMonOp(u16 moduleId, ARCHIVE_OBJ_S *archive, u32 opcode, void *data, u32 length)
{
    EXPECT_EQ(moduleId, 1073);
    EXPECT_EQ(archive, nullptr);
    EXPECT_EQ(length, 0u);
    std::lock_guard<std::mutex> guard(s_monLock);
    s_monOps.emplace_back(opcode, static_cast<const char *>(data));
    return 0;
}

class DiskEvent : public RaidFixture {
protected:
    // Runs once for the suite because the service threads are made once per process and the queue
    // is shared by the tests.
    static void SetUpTestSuite()
    {
        vorn::netlinkseam::setSocketFactory(datagramSocket);
        ASSERT_EQ(initVornDevicePartition(), 0);
        VornMonitorClientOps mon {};
        mon.addClsMonOpToQueue = recordMonOp;
        registerVornMonitorClientOps(mon);
    }
    void SetUp() override
    {
        RaidFixture::SetUp();
        // Whoever fetches an entry owns it, so leftovers of an earlier test are deleted here.
        while (DiskEventEntry *e = fetchEventFromDiskEventQueue()) {
            delete e;
        }
        std::lock_guard<std::mutex> guard(s_monLock);
        s_monOps.clear();
    }
    static void diskEvent(u32 eventId, u32 logicId, u32 partition, u32 len = VORN_DISK_EVENT_PARAM_LEN)
    {
        EVENT_DISK_CHANGE_S param {logicId, 0, 0, partition, 0};
        processDiskEvent(eventId, &param, len);
    }
    // Counts by emptying the queue and adding the entries back in the order fetched, so their
    // order is kept. All are taken out before the first goes back, otherwise the loop would not
    // end. Works only while no other thread uses the queue.
    static u32 queued()
    {
        u32 n = 0;
        std::vector<DiskEventEntry *> taken;
        while (DiskEventEntry *e = fetchEventFromDiskEventQueue()) {
            taken.push_back(e);
            n++;
        }
        for (DiskEventEntry *e : taken) {
            EXPECT_EQ(addEventToDiskEventQueue(e), 0);
        }
        return n;
    }
};

struct FilterCase {
    u32 eventId;
    u32 partition;
    u32 length;
    bool queued;
};

// Covers each reason to drop an event: another partition, a parameter one byte short of 20, an
// unknown id 4 and the internal id 7. A longer parameter of 24 bytes is accepted.
TEST_F(DiskEvent, FilterQueuesZozoveEventsOnly)
{
    const FilterCase cases[] = {
        {VORN_DISK_EVENT_OUT, 3, 20, true},
        {VORN_DISK_EVENT_OUT, 2, 20, false},
        {VORN_DISK_EVENT_OUT, 3, 19, false},
        {VORN_DISK_EVENT_ANY, 3, 20, true},
        {VORN_DISK_EVENT_ROOT_RECOVERY, 3, 24, true},
        {4, 3, 20, false},
        {VORN_DISK_EVENT_UPDATE_RAID, 3, 20, false},
    };
    for (const FilterCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "event " << c.eventId << " partition " << c.partition << " len " << c.length);
        diskEvent(c.eventId, 9, c.partition, c.length);
        EXPECT_EQ(queued(), c.queued ? 1u : 0u);
        // Needed because queued() puts the entries back; without it the next case would count this
        // one's entry too.
        while (DiskEventEntry *e = fetchEventFromDiskEventQueue()) {
            delete e;
        }
    }
    processDiskEvent(VORN_DISK_EVENT_OUT, nullptr, 20);
    EXPECT_EQ(queued(), 0u);
}

TEST_F(DiskEvent, EachEventBecomesItsMemberUpdate)
{
    // Gives logical disk 4 the device name sdd, which the two recovery events look up.
    deviceTable("4 sdd\n");
    diskEvent(VORN_DISK_EVENT_OUT, 4, 3);
    diskEvent(VORN_DISK_EVENT_RECOVER, 4, 3);
    diskEvent(VORN_DISK_EVENT_ROOT_RECOVERY, 4, 3);
    diskEvent(VORN_DISK_EVENT_SLOW, 4, 3);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(handleRaidDiskEvent(), 0);
    }
    // Commands appear in the order the events were queued. Out and slow events both remove the
    // member with the name NULL; the root recovery differs from the plain one in its last
    // argument, the risk of 1.
    std::vector<std::string> expected = {
        "/ORX/script/vorn_mdadm_update.sh /dev/md200 DISK_OUT 4 7 0 1 NULL 0 0",
        "/ORX/script/vorn_mdadm_update.sh /dev/md200 DISK_IN 4 7 0 1 sdd 0 0",
        "/ORX/script/vorn_mdadm_update.sh /dev/md200 DISK_IN 4 7 0 1 sdd 0 1",
        "/ORX/script/vorn_mdadm_update.sh /dev/md200 DISK_OUT 4 7 0 1 NULL 0 0",
    };
    EXPECT_EQ(rec_.seen(), expected);
    EXPECT_EQ(queued(), 0u);
}

TEST_F(DiskEvent, RecoveryOfAnUnknownDiskTriesThreeTimesAndUpdatesNothing)
{
    deviceTable("4 sdd\n");
    diskEvent(VORN_DISK_EVENT_ROOT_RECOVERY, 5, 3);
    u64 before = g_nowNs.load();
    EXPECT_EQ(handleRaidDiskEvent(), -1);
    // Disk 5 is not in the table, so all three lookups fail with two pauses between them: 2 x 50
    // ticks x 10 ms = 1000 ms on the test clock.
    EXPECT_EQ((g_nowNs.load() - before) / 1000000ULL, 1000u);
    EXPECT_TRUE(rec_.seen().empty());
    // The failed event is gone from the queue: it is consumed and not retried.
    EXPECT_EQ(queued(), 0u);
}

TEST_F(DiskEvent, EventsWaitWhileTheServerDoesNotServe)
{
    diskEvent(VORN_DISK_EVENT_OUT, 4, 3);
    setVornServState(VORN_ABNORMAL_STATE);
    // Returns 0 without fetching, so waiting for the server to serve does not count as a failure.
    EXPECT_EQ(handleRaidDiskEvent(), 0);
    EXPECT_EQ(queued(), 1u);
    EXPECT_TRUE(rec_.seen().empty());
    // The periodic jobs still run on such a tick.
    runVornMdadmManagerTick(0);
    EXPECT_EQ(rec_.matching("vorn_mdadm_fault.sh /dev/md200 7 0 0 1 0").size(), 1u);
    // Tick 0 is a multiple of 150, so the periodic check is due here as well as the fault job.
    EXPECT_EQ(rec_.matching("vorn_mdadm_periodic_check.sh /dev/md200 7 0 1 0").size(), 1u);
    EXPECT_EQ(queued(), 1u);
    // The upgrade state counts as serving, so the waiting event is now handled.
    setVornServState(VORN_UPGRADE_STATE);
    EXPECT_EQ(handleRaidDiskEvent(), 0);
    EXPECT_EQ(queued(), 0u);
}

TEST_F(DiskEvent, JobTableRunsThePeriodicCheckEveryHundredFiftyTicks)
{
    // Ticks 0 to 300 give 301 runs of the fault job and three of the periodic check, on ticks 0,
    // 150 and 300.
    for (u64 tick = 0; tick < 301; ++tick) {
        runVornMdadmManagerTick(tick);
    }
    EXPECT_EQ(rec_.matching("vorn_mdadm_fault").size(), 301u);
    EXPECT_EQ(rec_.matching("vorn_mdadm_periodic_check").size(), 3u);
}

TEST_F(DiskEvent, FileSystemFaultOnTheRaidOrNvramAsksForARepair)
{
    struct Case {
        const char *device;
        u16 state;
        bool asked;
    };
    // The name md2000 shows that a mere prefix does not match, and the last row that a handled
    // device is ignored while the server is not serving.
    const Case cases[] = {
        {"md200", VORN_UPGRADE_STATE, true},
        {"nvram_adapter", VORN_NORMAL_STATE, true},
        {"sda", VORN_NORMAL_STATE, false},
        {"md2000", VORN_NORMAL_STATE, false},
        {"md200", VORN_READY_STATE, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        {
            std::lock_guard<std::mutex> guard(s_monLock);
            s_monOps.clear();
        }
        setVornServState(c.state);
        u8 payload[ZULT_NETLINK_FS_EVENT_SIZE] = {};
        // The name starts after the first 4 bytes, and the zeroed payload supplies its terminator.
        memcpy(payload + 4, c.device, strlen(c.device));
        processFsFaultEvent(payload);
        std::lock_guard<std::mutex> guard(s_monLock);
        ASSERT_EQ(s_monOps.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            EXPECT_EQ(s_monOps[0].first, VORN_MON_OP_FS_REPAIR);
            EXPECT_EQ(s_monOps[0].second, c.device);
        }
    }
    // A name that fills the whole event is read without running past it.
    u8 full[ZULT_NETLINK_FS_EVENT_SIZE];
    // Leaves no null byte in the payload, so the end of the name has to come from the receiver's
    // own buffer.
    memset(full, 'x', sizeof(full));
    processFsFaultEvent(full);
    processFsFaultEvent(nullptr);
}

TEST_F(DiskEvent, UpdateRaidIsHandledByTheEventThreadAndSwitchesTheUpdateScript)
{
    g_role = VORN_STANDBY_ROLE;
    // On the standby role the request succeeds at once and queues nothing.
    EXPECT_EQ(vornUpdateRaid(), 0);
    EXPECT_EQ(queued(), 0u);
    g_role = VORN_SLAVE_ROLE;
    setClsInfo(0, 1, 2);  // shared storage
    std::atomic<bool> stop{false};
    // vornUpdateRaid blocks until its event is answered, so a second thread has to handle the
    // queue. It polls because it may start before the event is queued.
    std::thread handler([&stop] {
        while (!stop.load()) {
            (void)handleRaidDiskEvent();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_EQ(vornUpdateRaid(), 0);
    stop = true;
    handler.join();
    EXPECT_EQ(rec_.matching("vorn_mdadm_share_to_separation.sh /dev/md200 7 0 1 0").size(), 1u);
    EXPECT_TRUE(isVornUpdateRaidDone());
    // Once the update is done, a member change runs vorn_mdadm_update.sh; with shared storage and
    // no update yet, the next test sees vorn_mdadm_update_share.sh instead.
    EXPECT_EQ(updateSoftRaid(VORN_DISK_OUT, 0, 3, "NULL"), 0);
    EXPECT_EQ(rec_.matching("/ORX/script/vorn_mdadm_update.sh").size(), 1u);
}

TEST_F(DiskEvent, UpdateRaidWaitIsBoundedAndALateAnswerIsSafe)
{
    setClsInfo(0, 1, 2);
    EXPECT_EQ(updateSoftRaid(VORN_DISK_OUT, 0, 3, "NULL"), 0);
    EXPECT_EQ(rec_.matching("/ORX/script/vorn_mdadm_update_share.sh").size(), 1u);
    setVornServState(VORN_READY_STATE);
    u64 before = g_nowNs.load();
    // No thread handles the event in this test, so the wait runs to its limit and reports -1.
    EXPECT_EQ(vornUpdateRaid(), -1);
    EXPECT_GE((g_nowNs.load() - before) / 1000000ULL, VORN_UPDATE_RAID_WAIT_MS);
    EXPECT_TRUE(rec_.matching("share_to_separation").empty());
    // The event is still queued; handled later, its answer finds its context.
    setVornServState(VORN_NORMAL_STATE);
    EXPECT_EQ(queued(), 1u);
    // The late handling still succeeds and marks the update as done, although the requester was
    // already told -1.
    EXPECT_EQ(handleRaidDiskEvent(), 0);
    EXPECT_TRUE(isVornUpdateRaidDone());
}

}  // namespace
