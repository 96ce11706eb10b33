/*
 * Drives the md200 start, member choice, disk removal, alarm and file-system check through a
 * fixture that records each command line and answers it in place of the real script. A test first
 * sets the inputs (device table, script lists, node info, marker file, failing disks), then calls
 * the module and compares the recorded commands, the files under root_ and the result. Node info,
 * shell output and the clock are globals shared with the module, so they must be set before the
 * call. Time is simulated by advanceMs unless a test asks for the real clock, which the checks
 * that run to their end on another thread do.
 */
#include "server/storage/partition/raid_partition.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "server/storage/partition/disk_event.h"
#include "server/storage/partition/raid_internal.h"
#include "server/storage/partition/raid_test_support.h"

using namespace raidtest;

namespace {

constexpr u64 kSepDeploy = 4;

class Raid : public RaidFixture {};

TEST_F(Raid, StartRunsTheScriptsInOrderWithTheNodeFacts)
{
    deviceTable("1 sdb 1\n2 sdc 1\n");
    scriptLists("1\n2\n", "/dev/sda\n");
    ASSERT_EQ(startVornDevicePartition(), 0);
    std::vector<std::string> expected = {
        "/ORX/script/vorn_check_device.sh 7 0 0 1 0 /ORX/data/Infrastructure/vorn/tmp/devices.list",
        "/ORX/script/vorn_get_sys_disk_device.sh 7 0 1 0 /ORX/data/Infrastructure/vorn/tmp/nvram_devices.list",
        "/usr/bin/timeout -s 9 60 /ORX/script/vorn_mdadm_admin.sh /dev/md200 /ORX/vorn/store 7 0 0 1 0 0:1:0",
        "mount",
        "/usr/bin/timeout -s 9 60 /ORX/script/vorn_mdadm_mount.sh /dev/md200 /ORX/vorn/store MOUNT NODELAY SAFE",
    };
    // The whole list is compared, so one extra, missing or reordered command fails the test, not
    // just a wrong argument.
    std::vector<std::string> seen = rec_.seen();
    // The first two run side by side, in either order.
    ASSERT_GE(seen.size(), 2u);
    // Only the first two entries are sorted: "vorn_check_device" comes before
    // "vorn_get_sys_disk_device", which gives the order of the expected list, while the later
    // commands must keep the order in which they ran.
    std::sort(seen.begin(), seen.begin() + 2);
    EXPECT_EQ(seen, expected);
    // The members, for the admin script, and the system-disk list read and removed.
    EXPECT_EQ(readFile(root_ + VORN_HEALTHY_DEVICES_LIST), "/dev/sdb /dev/sdc \n");
    struct stat st {};
    ASSERT_EQ(stat((root_ + VORN_HEALTHY_DEVICES_LIST).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_NE(access((root_ + VORN_NVRAM_DEVICES_LIST).c_str(), F_OK), 0);
}

// The candidates' check and the system-disk list are independent scripts:
// each waits here until the other has started, which only side by side runs
// can satisfy (one after the other, the first would wait out its limit).
TEST_F(Raid, CheckScriptAndSystemDiskListRunSideBySide)
{
    deviceTable("1 sdb 1\n");
    scriptLists("1\n", "/dev/sda\n");
    // The current answer is kept by value so that the wrapper below can delegate to it; without it
    // the scripts would write no lists.
    auto inner = rec_.answer;
    std::mutex lock;
    std::condition_variable cond;
    int started = 0;
    int metOther = 0;
    rec_.answer = [&, inner](const std::string &line) {
        bool listing = line.find("vorn_check_device") != std::string::npos ||
                       line.find("vorn_get_sys_disk_device") != std::string::npos;
        if (listing) {
            // Acts as a meeting point. Side by side, the second script raises started to 2 and
            // wakes the first, so both count and metOther is 2. One after the other, the first
            // waits 3 s in vain and only the second sees 2, so metOther is 1. The guard ends
            // before inner is called, so the answers themselves are not serialised.
            std::unique_lock<std::mutex> guard(lock);
            started++;
            cond.notify_all();
            if (cond.wait_for(guard, std::chrono::seconds(3), [&] { return started >= 2; })) {
                metOther++;
            }
        }
        return inner(line);
    };
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run == 0 ? "start of md200" : "kick of failing system disks");
        // Both counters restart for each run; a started left at 2 would let a lone script pass the
        // wait at once.
        started = 0;
        metOther = 0;
        if (run == 0) {
            EXPECT_EQ(checkRaidPartition(), 0);
        } else {
            // Nodes 0 and 1 are both reported valid, so the kick is not skipped on the ground that
            // only this node can be relied on.
            readShellOutput = "0\n1\n";
            setClsInfo(0, 3, 0);
            EXPECT_EQ(vornTry2KickSysDisk(3), 0);
        }
        EXPECT_EQ(metOther, 2);
    }
    EXPECT_EQ(readFile(root_ + VORN_HEALTHY_DEVICES_LIST), "/dev/sdb \n");
}

TEST_F(Raid, SharedDeploymentForceAndTheIsolationMarkerShapeTheCommands)
{
    // Three switches are tested at once: the shared deployment selects the "_share" scripts,
    // feature bit 64 turns the admin script's last field from 0:1:0 into 0:1:1 and SAFE into
    // FORCE, and the marker file removes the "timeout -s 9 60" prefix.
    g_sepDeploy = false;
    setClsInfo(0, 1, 64);
    writeFile(root_ + VORN_ISOLATE_MARKER, "");
    deviceTable("1 sdb 1\n");
    scriptLists("1\n", "");
    ASSERT_EQ(startVornDevicePartition(), 0);
    EXPECT_EQ(rec_.matching("vorn_check_device_share.sh").size(), 1u);
    auto admin = rec_.matching("vorn_mdadm_admin_share.sh");
    ASSERT_EQ(admin.size(), 1u);
    EXPECT_EQ(admin[0], "/ORX/script/vorn_mdadm_admin_share.sh /dev/md200 /ORX/vorn/store 7 0 0 1 0 0:1:1");
    auto mount = rec_.matching("vorn_mdadm_mount.sh");
    ASSERT_EQ(mount.size(), 1u);
    EXPECT_EQ(mount[0], "/ORX/script/vorn_mdadm_mount.sh /dev/md200 /ORX/vorn/store MOUNT NODELAY FORCE");
}

// Member choice: which candidates become members of md200.
struct MemberCase {
    const char *name;
    const char *table;       // device table: id, name, health
    const char *candidates;  // ids the check script lists
    const char *sysDisks;    // system disks of this node
    // Bare names without "/dev/", unlike sysDisks; the read test of these disks is made to fail.
    std::vector<std::string> failingReads;
    // One bit per node: 1 is node 0 alone, 3 is nodes 0 and 1.
    u32 nodeMap;             // cluster node map (this node is 0 and master)
    // One node id per line, so "0\n1\n" means another node is fine and a failing system disk may
    // be dropped, while "0\n" means this node must keep a member.
    const char *onlyOneQuery; // output of the console query of valid nodes
    const char *members;     // expected member list ("" = none)
};

// A missing health column counts as healthy, and a candidate id absent from the table, such as 9,
// is passed over. When both system disks fail and only this node is ok, sda is dropped and sdb,
// the later candidate, is kept, so the RAID still has a member.
const MemberCase kMemberCases[] = {
    {"plain disks", "1 sdb\n2 sdc\n", "1\n2\n", "", {}, 1, "", "/dev/sdb /dev/sdc "},
    {"unhealthy and unknown disks skipped", "1 sdb 0\n2 sdc 1\n", "1\n9\n2\n", "", {}, 1, "", "/dev/sdc "},
    {"failing system disk dropped when other nodes are fine", "1 sda 1\n2 sdb 1\n", "1\n2\n", "/dev/sda\n", {"sda"}, 3,
     "0\n1\n", "/dev/sdb "},
    {"every system disk failing, only this node ok: the last one stays", "1 sda 1\n2 sdb 1\n", "1\n2\n",
     "/dev/sda\n/dev/sdb\n", {"sda", "sdb"}, 3, "0\n", "/dev/sdb "},
    {"only failing system disks, other nodes ok: no member", "1 sda 1\n2 sdb 1\n", "1\n2\n", "/dev/sda\n/dev/sdb\n",
     {"sda", "sdb"}, 3, "0\n1\n", ""},
};

TEST_F(Raid, MemberChoice)
{
    for (const MemberCase &c : kMemberCases) {
        SCOPED_TRACE(c.name);
        deviceTable(c.table);
        scriptLists(c.candidates, c.sysDisks);
        badDisks_ = c.failingReads;
        readShellOutput = c.onlyOneQuery;
        setClsInfo(0, c.nodeMap, 0);
        std::vector<std::string> sys;
        // The order matters: the check script writes the candidates file that queryDevicesNameList
        // reads, and the system disks must be known before it can decide which candidates need a
        // read test. An empty member list still gives 0 here; the start step is what turns it into
        // isolation.
        ASSERT_EQ(runVornCheckDevice(), 0);
        ASSERT_EQ(queryReadyNvramDeviceList(&sys), 0);
        std::string members;
        ASSERT_EQ(queryDevicesNameList(sys, &members), 0);
        EXPECT_EQ(members, c.members);
    }
}

TEST_F(Raid, NoMemberIsolatesTheNode)
{
    // The sole candidate is a failing system disk and node 1 is fine, so no member is left. The
    // start must stop before the admin script, which would otherwise be run without members.
    deviceTable("1 sda 1\n");
    scriptLists("1\n", "/dev/sda\n");
    badDisks_ = {"sda"};
    readShellOutput = "0\n1\n";
    setClsInfo(0, 3, 0);
    EXPECT_EQ(startVornDevicePartition(), VORN_RAID_ISOLATE);
    EXPECT_TRUE(rec_.matching("vorn_mdadm_admin").empty());
}

TEST_F(Raid, MemberListThatDoesNotFitOrCannotBeExportedFailsTheCheck)
{
    // Each entry takes 19 bytes ("/dev/disk_number_1 ") or 20 from number 10 on. Thirteen entries
    // make 251 bytes and the fourteenth would make 271, past the limit of 256. The check must fail
    // as a whole and leave no list, since a shortened one would start the RAID with members
    // silently left out.
    std::string table;
    std::string ids;
    for (int i = 1; i <= 40; ++i) {
        table += std::to_string(i) + " disk_number_" + std::to_string(i) + "\n";
        ids += std::to_string(i) + "\n";
    }
    deviceTable(table);
    scriptLists(ids, "");
    EXPECT_EQ(checkRaidPartition(), -1);
    EXPECT_NE(access((root_ + VORN_HEALTHY_DEVICES_LIST).c_str(), F_OK), 0);

    deviceTable("1 sdb\n");
    scriptLists("1\n", "");
    // A directory in place of the list, with an entry inside it, can be neither opened for writing
    // nor replaced by a plain file, so the export fails even though the members are valid.
    std::filesystem::create_directories(root_ + VORN_HEALTHY_DEVICES_LIST);
    std::filesystem::create_directories(root_ + VORN_HEALTHY_DEVICES_LIST + std::string("/x"));
    EXPECT_EQ(checkRaidPartition(), -1);
}

TEST_F(Raid, FailedStageGivesSixAndFeedsTheAlarm)
{
    struct Stage {
        const char *command;
        const char *log;
    };
    // Each round breaks one stage by a part of its script name. "vorn_mdadm_mount" does not match
    // the plain "mount" listing, so that command still gets its normal answer. Whatever code the
    // stage returns, the start reports VORN_RAID_ISOLATE.
    for (const char *failing : {"vorn_check_device", "vorn_mdadm_admin", "vorn_mdadm_mount"}) {
        SCOPED_TRACE(failing);
        // Module state outlives a round, so it is reset to keep one failure from influencing the
        // next.
        resetVornRaidStateForTest();
        deviceTable("1 sdb\n");
        scriptLists("1\n", "");
        auto inner = rec_.answer;
        std::string bad = failing;
        rec_.answer = [inner, bad](const std::string &line) { return line.find(bad) != std::string::npos ? 256 : inner(line); };
        EXPECT_EQ(startVornDevicePartition(), VORN_RAID_ISOLATE);
    }
}

TEST_F(Raid, GrowChoosesTheFirstFlaggedNodeOfTheEngine)
{
    // Engine 1 with two nodes per engine covers nodes 2 and 3. Map 0b1000 flags node 3; 0b0001
    // flags none of the engine's nodes, so the local node 2 is returned; 0b1100 flags both, and
    // the lower one wins even though the local node is 0.
    EXPECT_EQ(choiseNodeIdGrowRaid(0b1000, 1, 2, 2), 3);
    EXPECT_EQ(choiseNodeIdGrowRaid(0b0001, 1, 2, 2), 2);
    EXPECT_EQ(choiseNodeIdGrowRaid(0b1100, 1, 2, 0), 2);
}

TEST_F(Raid, GrowRunsOnlyDuringASharedUpgradeWithAFlagMap)
{
    g_sepDeploy = false;
    {
        // The inner scope releases the lock before growRaidPartition is called, so that code
        // taking the same lock does not deadlock.
        std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
        g_vornClsInfo.upgradeStatus = 1;
        g_vornClsInfo.raidFlag = 0b1;
    }
    ASSERT_EQ(growRaidPartition(), 0);
    auto grow = rec_.matching("separation_to_share");
    ASSERT_EQ(grow.size(), 1u);
    EXPECT_EQ(grow[0], "/usr/bin/timeout -s 9 60 /ORX/script/vorn_mdadm_separation_to_share.sh /dev/md200 7 0 1 0 1");
    // Upgrade status and flag map stay set, so the deployment alone decides here: the call
    // succeeds without a command and the count stays at 1.
    g_sepDeploy = true;
    ASSERT_EQ(growRaidPartition(), 0);
    EXPECT_EQ(rec_.matching("separation_to_share").size(), 1u);
    std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
    // These globals outlive the test, so the upgrade state is put back.
    g_vornClsInfo.upgradeStatus = 0;
    g_vornClsInfo.raidFlag = 0;
}

TEST_F(Raid, IsolationAlarmAfterElevenEpisodesWithinAnHour)
{
    // A false call opens an episode and a true call closes it. The eleventh opens 10 x 60000 =
    // 600000 ms after the first, well within the 3600000 ms window, and exceeds
    // VORN_ISOLATE_ALARM_COUNT; the tenth only reaches it and stays silent.
    for (int episode = 1; episode <= 11; ++episode) {
        vornSendNodeIsolateAlarm(false);
        EXPECT_EQ(rec_.matching("alarm sendalarm").size(), episode == 11 ? 1u : 0u) << episode;
        vornSendNodeIsolateAlarm(true);
        advanceMs(60000);
    }
    auto alarm = rec_.matching("alarm sendalarm");
    ASSERT_EQ(alarm.size(), 1u);
    EXPECT_NE(alarm[0].find("alarm sendalarm 0x4600CF0001 1 0"), std::string::npos);
}

TEST_F(Raid, OneLongEpisodeRaisesTheAlarmOnEveryCallAfterAnHour)
{
    vornSendNodeIsolateAlarm(false);
    // Exactly one hour is not enough: the limit must be exceeded, which the extra millisecond
    // below does. After that each further failing call sends the alarm again, hence two alarms for
    // two calls.
    advanceMs(3600000);
    vornSendNodeIsolateAlarm(false);
    EXPECT_EQ(rec_.matching("alarm sendalarm").size(), 0u);
    advanceMs(1);
    vornSendNodeIsolateAlarm(false);
    vornSendNodeIsolateAlarm(false);
    EXPECT_EQ(rec_.matching("alarm sendalarm").size(), 2u);
}

TEST_F(Raid, EpisodesSpreadOverMoreThanAnHourRestartTheWindow)
{
    // Episode 10 opens at 9 x 400000 = 3600000 ms and episode 11 at 4000000 ms, outside the window
    // of the first, so the count starts again instead of reaching eleven.
    for (int episode = 1; episode <= 11; ++episode) {
        vornSendNodeIsolateAlarm(false);
        vornSendNodeIsolateAlarm(true);
        advanceMs(400000);
    }
    EXPECT_TRUE(rec_.matching("alarm sendalarm").empty());
}

TEST_F(Raid, FileSystemCheckWritesReadsAndAsksForAClean)
{
    useRealClock();
    scriptLists("", "");
    mounted_ = true;
    EXPECT_EQ(vornRaidFsCheck(), 0);
    EXPECT_EQ(rec_.matching("tune2fs -l /dev/md200").size(), 1u);
    // The probe file must not be left behind in the store.
    EXPECT_NE(access((root_ + VORN_RAID_FS_CHECK_FILE).c_str(), F_OK), 0);
    // Only the reported state changes; the mount and the probe file work as before, so the -1
    // comes from the state alone.
    clean_ = false;
    EXPECT_EQ(vornRaidFsCheck(), -1);
}

namespace {
// Changed inside a signal handler, hence an atomic rather than a plain int.
std::atomic<int> s_childrenEnded{0};
void countChild(int) { s_childrenEnded.fetch_add(1); }
}  // namespace

// A starting master waits for the check: it asks for the state listing (a
// command of its own) and starts nothing else, the probe file included,
// which it still leaves removed. Each child that ends is counted.
TEST_F(Raid, FileSystemCheckStartsNoProgramOfItsOwn)
{
    useRealClock();
    scriptLists("", "");
    mounted_ = true;
    struct sigaction counting {}, saved {};
    counting.sa_handler = countChild;
    // SA_RESTART lets system calls interrupted by the counting handler continue, so that counting
    // does not itself make the check fail.
    counting.sa_flags = SA_RESTART;
    sigemptyset(&counting.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &counting, &saved), 0);
    s_childrenEnded = 0;
    s32 result = vornRaidFsCheck();
    // The count is read and the former handler restored before the results are checked, so a
    // failed expectation cannot leave the counting handler installed. Pending SIGCHLD signals can
    // merge, so the number may be too low, but it is not zero if a child has ended.
    int children = s_childrenEnded.load();
    ASSERT_EQ(sigaction(SIGCHLD, &saved, nullptr), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(children, 0);
    EXPECT_EQ(rec_.matching("tune2fs -l /dev/md200").size(), 1u);
    EXPECT_NE(access((root_ + VORN_RAID_FS_CHECK_FILE).c_str(), F_OK), 0);
}

// The listings the check reads in place of a pipeline: only a state of
// exactly "clean" passes, and only a line of md200 itself counts as mounted.
TEST(RaidListing, FileSystemStateAndMountLine)
{
    struct Case {
        const char *listing;
        const char *state;
    };
    // Surrounding blanks, tabs and a carriage return are trimmed, but the words are kept whole, so
    // "not clean" and "clean with errors" differ from "clean". The label must begin the line: in
    // the last row it is part of a volume name and gives no state.
    const Case states[] = {
        {"Filesystem volume name:   <none>\nFilesystem state:         clean\nErrors behavior: Continue\n", "clean"},
        {"Filesystem state:         not clean\n", "not clean"},
        {"Filesystem state:         clean with errors\n", "clean with errors"},
        {"Filesystem state:\tclean  \r\n", "clean"},
        {"Last mount time:          n/a\n", ""},
        {"", ""},
        {"Filesystem volume name:   Filesystem state: clean\n", ""},
    };
    for (const Case &c : states) {
        SCOPED_TRACE(c.listing);
        EXPECT_EQ(vornFsStateOf(c.listing), c.state);
    }
    struct MountCase {
        const char *listing;
        bool mounted;
    };
    // The device must be the whole first word of a line: "/dev/md2001" merely begins with the
    // name, and in the fourth row md200 is the mount point. A last line without a line break still
    // counts.
    const MountCase mounts[] = {
        {"/dev/md200 on /ORX/vorn/store type ext4 (rw,relatime)\n", true},
        {"proc on /proc type proc (rw)\n/dev/md200 on /ORX/vorn/store type ext4 (rw)", true},
        {"/dev/md2001 on /mnt type ext4 (rw)\n", false},
        {"/dev/sda1 on /dev/md200 type ext4 (rw)\n", false},
        {"", false},
    };
    for (const MountCase &c : mounts) {
        SCOPED_TRACE(c.listing);
        EXPECT_EQ(vornMountListNames(c.listing, VORN_RAID_DEVICE), c.mounted);
    }
}

TEST_F(Raid, FileSystemCheckSkippedWhenUnmountedOrIsolationClosed)
{
    scriptLists("", "");
    // With nothing mounted there is no file system to judge, so the check passes without asking
    // for its state.
    EXPECT_EQ(vornRaidFsCheck(), 0);
    EXPECT_TRUE(rec_.matching("tune2fs").empty());
    mounted_ = true;
    // The file system is now mounted and not clean, which would give -1, so the 0 below can only
    // come from the marker. With the marker present, 0 from the read test means that it was
    // skipped, not that the disk was read.
    clean_ = false;
    writeFile(root_ + VORN_ISOLATE_MARKER, "");
    EXPECT_EQ(vornRaidFsCheck(), 0);
    EXPECT_EQ(vornCheckSysDisk("sda"), 0);
    EXPECT_EQ(vornTry2KickSysDisk(3), 0);
    EXPECT_TRUE(rec_.matching("tune2fs").empty());
    EXPECT_TRUE(rec_.matching(" dd if=").empty());
    EXPECT_TRUE(rec_.matching("vorn_check_device").empty());
}

TEST_F(Raid, HangingFileSystemCheckGivesUpAfterTenSecondsAndRefusesASecond)
{
    scriptLists("", "");
    mounted_ = true;
    holdHang();
    // The simulated clock measures the wait, so ten seconds pass without a real delay; the upper
    // bound leaves 500 ms of room for the steps of the waiting loop.
    u64 before = g_nowNs.load();
    EXPECT_EQ(vornRaidFsCheck(), -1);
    u64 waitedMs = (g_nowNs.load() - before) / 1000000ULL;
    EXPECT_GE(waitedMs, 10000u);
    EXPECT_LT(waitedMs, 10500u);
    ASSERT_TRUE(isVornRaidFsCheckRunning());
    // The second call must be refused at once: an unchanged clock shows that it neither waited nor
    // started another thread behind the hanging one.
    u64 again = g_nowNs.load();
    EXPECT_EQ(vornRaidFsCheck(), -1);
    EXPECT_EQ(g_nowNs.load(), again);
    releaseHang();
    // The abandoned thread needs real time to finish, so this loop really sleeps, for about 20 s
    // at the least before it gives up.
    for (int i = 0; i < 20000 && isVornRaidFsCheckRunning(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(isVornRaidFsCheckRunning());
    useRealClock();
    // A time-out must not block later checks: once the old thread has ended, a new one runs and
    // passes.
    EXPECT_EQ(vornRaidFsCheck(), 0);
}

TEST_F(Raid, StartRunsTheFileSystemCheckWhenTheMasterCannotBeRead)
{
    useRealClock();
    deviceTable("1 sdb\n");
    scriptLists("1\n", "");
    mounted_ = true;
    clean_ = false;
    setClsInfo(0, 3, 0);
    // An unreadable master leaves the question of the only node open, and the start then runs the
    // check rather than skipping it. The unclean state makes it fail and the node is isolated.
    g_masterReadResult = -1;
    EXPECT_EQ(startVornDevicePartition(), VORN_RAID_ISOLATE);
    EXPECT_EQ(rec_.matching("tune2fs").size(), 1u);
    // Known to be the only node: the check is skipped.
    rec_.commands.clear();
    g_masterReadResult = 0;
    // The file system is still not clean, so the successful start shows that the check was really
    // left out.
    setClsInfo(0, 1, 0);
    EXPECT_EQ(startVornDevicePartition(), 0);
    EXPECT_TRUE(rec_.matching("tune2fs").empty());
}

TEST_F(Raid, ReadTestStopsAtSuccessOrASlowRun)
{
    scriptLists("", "");
    badDisks_ = {"sdz"};
    EXPECT_EQ(vornCheckSysDisk("sdz"), -1);
    auto runs = rec_.matching(" dd if=");
    // A read that fails quickly is repeated, three runs in all, before the disk counts as failing.
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0], "/usr/bin/timeout -s 9 5 dd if=/dev/sdz of=/dev/null bs=1024 count=1");
    rec_.commands.clear();
    rec_.answer = [](const std::string &line) -> s32 {
        if (line.find(" dd if=") != std::string::npos) {
            // Each read now takes 5000 ms, the same as its kill time-out. Such a slow failure is
            // not repeated, so a hanging disk costs about 5 s instead of 15.
            advanceMs(5000);
            return 256;
        }
        return 0;
    };
    EXPECT_EQ(vornCheckSysDisk("sdz"), -1);
    EXPECT_EQ(rec_.matching(" dd if=").size(), 1u);
}

TEST_F(Raid, KickRemovesFailingSystemDisksOnly)
{
    // sda is marked healthy but fails its read test, sdb is readable but marked unhealthy, and sdc
    // is no system disk. Either fault is enough for removal, so sda and sdb go and sdc stays.
    deviceTable("1 sda 1\n2 sdb 0\n3 sdc 1\n");
    scriptLists("1\n2\n3\n", "/dev/sda\n/dev/sdb\n");
    badDisks_ = {"sda"};
    readShellOutput = "0\n1\n";
    EXPECT_EQ(vornTry2KickSysDisk(3), 0);
    auto updates = rec_.matching("vorn_mdadm_update");
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0], "/ORX/script/vorn_mdadm_update.sh /dev/md200 DISK_OUT 1 7 0 1 sda 0 0");
    EXPECT_EQ(updates[1], "/ORX/script/vorn_mdadm_update.sh /dev/md200 DISK_OUT 2 7 0 1 sdb 0 0");
    rec_.commands.clear();
    // Now only node 0 is valid, and the same failing disks must stay, since removing them could
    // take the last usable copy.
    readShellOutput = "0\n";
    EXPECT_EQ(vornTry2KickSysDisk(3), 0);
    EXPECT_TRUE(rec_.matching("vorn_mdadm_update").empty());
}

TEST_F(Raid, DeviceNamesReachScriptsAsSingleArguments)
{
    std::vector<VornCmdArgv> seen;
    VornStorageCmdRunner runner;
    // This runner receives the argument vector instead of a joined line, which is the only way to
    // see where one argument ends. It refers to the local seen, so it must not be called after the
    // test body ends.
    runner.argv = [&seen](const VornCmdArgv &argv) {
        seen.push_back(argv);
        return 0;
    };
    setVornStorageCmdRunner(runner);
    ASSERT_EQ(updateSoftRaid(VORN_DISK_IN, 1, 5, "sdb; rm -rf x"), 0);
    ASSERT_EQ(seen.size(), 1u);
    // Ten entries show that the blanks and the semicolon in the name did not split it: the name
    // stays whole at index 7, and the risk-recovery value follows as the last one.
    ASSERT_EQ(seen[0].size(), 10u);
    EXPECT_EQ(seen[0][7], "sdb; rm -rf x");
    EXPECT_EQ(seen[0][2], "DISK_IN");
    EXPECT_EQ(seen[0][9], "1");
}

TEST_F(Raid, MonitorChecksFollowTheScripts)
{
    scriptLists("", "");
    EXPECT_TRUE(checkSoftRaidRecover());
    EXPECT_TRUE(checkExistOneDiskActive());
    EXPECT_EQ(rec_.matching("vorn_mdadm_check.sh").size(), 1u);
    EXPECT_EQ(rec_.matching("vorn_mdadm_check_zozove_disk_active.sh /dev/md200 7 0 0 1 0").size(), 1u);
    // Every command now gives a non-zero status, which both checks must report as false.
    rec_.answer = [](const std::string &) { return 256; };
    EXPECT_FALSE(checkSoftRaidRecover());
    EXPECT_FALSE(checkExistOneDiskActive());
}

TEST_F(Raid, UnmountAndClear)
{
    // The unmount comes first and the superblock clear second. Neither carries the time-out prefix
    // that the start puts before its mount script, and UMOUNT is passed without the delay and SAFE
    // or FORCE arguments.
    ASSERT_EQ(stopVornDevicePartition(), 0);
    ASSERT_EQ(clearRaidSuperblock(), 0);
    std::vector<std::string> expected = {
        "/ORX/script/vorn_mdadm_mount.sh /dev/md200 /ORX/vorn/store UMOUNT",
        "/ORX/script/vorn_mdadm_clear_raid.sh 7 0 1 0",
    };
    EXPECT_EQ(rec_.seen(), expected);
}

}  // namespace
