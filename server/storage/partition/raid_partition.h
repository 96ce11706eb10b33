// The software RAID "/dev/md200" of the system disks, whose file system is the
// store of the disk databases ("/ORX/vorn/store"). Every RAID action is an
// outside script under "/ORX/script/"; this module decides when each runs,
// with which arguments, which devices become members, whether the file system
// is healthy, which failing system disks leave the RAID, and when the node's
// isolation alarm is raised.
#ifndef VORN_SERVER_STORAGE_RAID_PARTITION_H
#define VORN_SERVER_STORAGE_RAID_PARTITION_H

#include <string>
#include <vector>

#include "platform/types.h"

constexpr const char *VORN_RAID_DEVICE = "/dev/md200";
constexpr const char *VORN_RAID_STORE_DIR = "/ORX/vorn/store";
constexpr const char *VORN_ISOLATE_MARKER = "/ORX/vorn/close_vorn_isolate_node";
constexpr const char *VORN_DEVICES_LIST = "/ORX/data/Infrastructure/vorn/tmp/devices.list";
constexpr const char *VORN_NVRAM_DEVICES_LIST = "/ORX/data/Infrastructure/vorn/tmp/nvram_devices.list";
constexpr const char *VORN_HEALTHY_DEVICES_LIST = "/ORX/data/Infrastructure/vorn/tmp/healthy_devices.list";
constexpr const char *VORN_RAID_FS_CHECK_FILE = "/ORX/vorn/store/vorn_raid_fs_check";
// Result of the start step when the RAID cannot be brought up: isolate the node.
constexpr s32 VORN_RAID_ISOLATE = 6;
// Member list and system-disk list limits.
constexpr u32 VORN_MEMBER_LIST_LEN = 256;
constexpr u32 VORN_SYS_DISK_MAX = 8;
constexpr u32 VORN_SYS_DISK_NAME_LEN = 32;
// Alarm of an isolated node.
constexpr u64 VORN_ISOLATE_ALARM_ID = 0x4600CF0001ULL;
constexpr u64 VORN_ISOLATE_ALARM_WINDOW_MS = 3600000ULL;
constexpr u32 VORN_ISOLATE_ALARM_COUNT = 10;
// Longest wait of the monitor's update-RAID operation for its event.
constexpr u64 VORN_UPDATE_RAID_WAIT_MS = 600000ULL;
// Update-members directions.
constexpr const char *VORN_DISK_IN = "DISK_IN";
constexpr const char *VORN_DISK_OUT = "DISK_OUT";

// Facts of this node passed to the scripts, read just before each command.
struct VornNodeFacts {
    u32 product = 0;
    u16 equipment = 0;
    u16 engine = 0xFFFF;
    u16 perEngine = 0xFFFF;
    u16 node = 0xFFFF;
};
VornNodeFacts queryVornNodeFacts();

// True when the isolation marker exists: the admin and mount scripts run
// without a kill time-out and the file-system check, the read test of system
// disks and the removal of failing system disks are skipped.
bool isVornIsolateSwitchOff();

// Start-work step "mount md200": 0, VORN_RAID_ISOLATE or -1.
s32 startVornDevicePartition();
// Its undo; also run once before the server's init table.
s32 stopVornDevicePartition();
// First step of the shared-to-separated conversion.
s32 clearRaidSuperblock();
// Unmount; foreground 1 waits for the script, 0 leaves it running.
s32 umountRaidPartition(u8 foreground, u8 delay);

// Monitor operations.
s32 vornUpdateRaid();
bool checkSoftRaidRecover();
bool checkExistOneDiskActive();
s32 vornTry2KickSysDisk(s32 nodeBitmap);
void vornSendNodeIsolateAlarm(bool ok);

// Member update of one disk (disk events and the removal of system disks).
s32 updateSoftRaid(const char *direction, u8 riskRecovery, u32 logicDiskId, const char *deviceName);
// The handler of the update-RAID event, and its completion callback.
s32 procVornUpdateRaid();
void updateRaidCb(s32 result, void *context);
// Periodic jobs of the RAID fault thread.
s32 handleFaultSoftRaid();
s32 periodicCheckMdadm();

// Pieces of the start step.
s32 checkRaidPartition();
s32 growRaidPartition();
s32 initRaidPartition(bool force);
s32 mountRaidPartition(bool force);
u16 choiseNodeIdGrowRaid(u32 raidFlagMap, u16 engine, u16 perEngine, u16 localNode);

// Member choice: the system disks of this node ("/dev/sdX" paths, at most 8)
// and the members from the candidates file ("/dev/<name> " each). Both give
// 0 or -1; the member list fails when it would not fit its 256 bytes, and
// gives 1 (and no members) when the candidates file cannot be read.
s32 queryReadyNvramDeviceList(std::vector<std::string> *sysDisks);
s32 queryDevicesNameList(const std::vector<std::string> &sysDisks, std::string *members);
// The member-candidates script, which writes the candidates file: its status.
s32 runVornCheckDevice();
// Both of the above side by side (two independent scripts that a new master
// runs twice on its way to serving): the check script's status, the system
// disks in sysDisks (empty when they cannot be listed).
s32 checkDeviceAndListSysDisks(std::vector<std::string> *sysDisks);
// Writes the member list for the admin script (mode 0660): 0 or -1.
s32 exportDevicesNameList(const std::string &members);

// Whether only this node can be relied on, given a node bitmap.
enum class VornOnlyOneNode { No, Yes, Unknown };
VornOnlyOneNode vornQueryOnlyOneNodeOk(s32 nodeBitmap);
// The safe reading for member choice and disk removal: Unknown counts as yes.
bool vornIsOnlyOneNodeOk(s32 nodeBitmap);

// Read test of one system disk: 0 when it can be read.
s32 vornCheckSysDisk(const char *deviceName);
// File-system check of the mounted RAID: 0, or -1 (failed, still running, or
// not finished within 10 000 ms).
s32 vornRaidFsCheck();
// True while a file-system check thread runs.
bool isVornRaidFsCheckRunning();

// Update-RAID flag: set once an update-RAID operation succeeded.
bool isVornUpdateRaidDone();
// Tests: back to the state of a fresh process.
void resetVornRaidStateForTest();

#endif
