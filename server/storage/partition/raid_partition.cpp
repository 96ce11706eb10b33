/*
 * Builds the command lines of the outside scripts that assemble, mount, grow, update, check and
 * clear md200, and reduces their status to a plain result. The deployment selects between plain
 * and "_share" scripts, and a marker file decides whether assembling and mounting run under a time
 * limit. The member check refreshes the device list, filters it and exports the accepted names to
 * a file. One flag is shared across calls: after a successful update of the RAID, later disk
 * updates use the plain script even where shared storage is configured.
 */
#include "server/storage/partition/raid_partition.h"

#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include <atomic>
#include <string>

#include "outside/nodefabric/node_identity.h"
#include "outside/notifyproxy/notifyproxy.h"
#include "outside/sysfacts/sysfacts.h"
#include "server/core/serv_facts.h"
#include "server/proto/vorn_log.h"
#include "server/storage/storage_env.h"
#include "server/core/mon_adaptor.h"
#include "server/core/serv_flow.h"
#include "server/core/serv_state.h"
#include "server/core/vorn_file_util.h"
#include "server/storage/instance/db_service.h"
#include "server/storage/partition/raid_internal.h"
#include "server/storage/storage_cmd.h"

namespace {

// Error-code events: 1 device not ready (with the engine location), 0 assemble failed.
constexpr u32 kErrDeviceNotReady = 1;
constexpr u32 kErrAssembleFailed = 0;
// Includes the end zero, so at most 9 characters of location text are sent.
constexpr u32 kEngineLocationLen = 10;

// Atomic because the update callback sets it while updateSoftRaid may read it on another thread.
std::atomic<bool> s_isUpdateRaid{false};

std::string script(const char *name) { return storagePath("/ORX/script/") + name; }

// The plain script with separated deployment, else the "_share" one.
std::string deployScript(const char *base)
{
    // "vorn_mdadm_admin" becomes vorn_mdadm_admin.sh with separated deployment and
    // vorn_mdadm_admin_share.sh otherwise.
    std::string name = base;
    if (!vornServFacts().featureSepDeploy()) {
        name += "_share";
    }
    return script((name + ".sh").c_str());
}

std::string num(u64 value) { return std::to_string(value); }

// Puts the 60 second limit in front of the command, unless the marker of the isolate switch
// exists; then the command is returned unchanged and runs without a limit.
VornCmdArgv withIsolatePrefix(VornCmdArgv argv)
{
    if (isVornIsolateSwitchOff()) {
        return argv;
    }
    VornCmdArgv full = vornTimeoutPrefix(60);
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

}  // namespace

// The results of the lookups are not checked, so a caller is not told when one of them fails. The
// facts are asked for again on each call and not cached.
VornNodeFacts queryVornNodeFacts()
{
    VornNodeFacts facts;
    (void)getClusterProductModel(&facts.product);
    (void)getClusterEquipmentModel(&facts.equipment);
    (void)getClusterEngineId(&facts.engine);
    (void)getClusterLinkedNum(&facts.perEngine);
    facts.node = vornServFacts().localNodeId();
    return facts;
}

// The switch is off when the marker file exists. It is looked up on each call, so creating or
// removing the file takes effect without a restart; a stat that fails for whatever reason counts
// as switched on.
bool isVornIsolateSwitchOff()
{
    struct stat st {};
    return stat(storagePath(VORN_ISOLATE_MARKER).c_str(), &st) == 0;
}

// Picks the lowest flagged node of this engine. With engine 1 and 4 nodes per engine the range is
// 4 to 7, so a map of 0x60 gives node 5. Flags of other engines are ignored, and with none in the
// range the local node is returned.
u16 choiseNodeIdGrowRaid(u32 raidFlagMap, u16 engine, u16 perEngine, u16 localNode)
{
    u32 first = (u32)engine * perEngine;
    u32 last = ((u32)engine + 1) * perEngine;
    // The map has 32 bits, and a shift by 32 or more would be undefined, so the loop ends there
    // even if the engine's range goes further.
    for (u32 i = first; i < last && i < 32; ++i) {
        if ((raidFlagMap & (1u << i)) != 0) {
            return (u16)i;
        }
    }
    VORN_LOG_WARN("VORN_UPGRADE: VORN grow raid there is no valid node.");
    return localNode;
}

// Moves md200 from the separated to the shared layout during an upgrade. It returns 0 without
// running anything when no upgrade is going on, the deployment is separated or no node has its
// flag set.
s32 growRaidPartition()
{
    s16 upgrade = 0;
    u32 flagMap = 0;
    (void)getUpgradeStatus(&upgrade);
    (void)getRaidFlag(&flagMap);
    if (upgrade == 0 || vornServFacts().featureSepDeploy() || flagMap == 0) {
        return 0;
    }
    VORN_LOG_INFO("VORN_UPGRADE: VORN receive raidflagMap %u.", flagMap);
    VornNodeFacts f = queryVornNodeFacts();
    u16 chosen = choiseNodeIdGrowRaid(flagMap, f.engine, f.perEngine, f.node);
    VORN_LOG_INFO("VORN_UPGRADE: VORN grow raid nodeId %u.", (u32)chosen);
    VornCmdArgv argv = vornTimeoutPrefix(60);
    // The script gets the chosen node, not the local one, so nodes of one engine that see the same
    // map name the same node.
    argv.insert(argv.end(), {script("vorn_mdadm_separation_to_share.sh"), VORN_RAID_DEVICE, num(f.product),
                             num(f.engine), num(f.perEngine), num(chosen), "1"});
    s32 ret = executeVornCmd(argv);
    if (ret != 0) {
        VORN_LOG_WARN("VORN_UPGRADE: VORN grow raid failed %d.", ret);
        return -1;
    }
    VORN_LOG_INFO("VORN_UPGRADE: VORN grow raid success.");
    return 0;
}

// Assembles md200 by script. A failure is also sent out as an error-code event before -1 is
// returned.
s32 initRaidPartition(bool force)
{
    VornNodeFacts f = queryVornNodeFacts();
    // Three flags joined by colons: printing allowed, a fixed 1, and force. A forced start without
    // printing gives "0:1:1".
    std::string flags = std::string(vornServFacts().startWorkCanPrint() ? "1" : "0") + ":1:" + (force ? "1" : "0");
    VornCmdArgv argv = withIsolatePrefix({deployScript("vorn_mdadm_admin"), VORN_RAID_DEVICE,
                                          storagePath(VORN_RAID_STORE_DIR), num(f.product), num(f.equipment),
                                          num(f.engine), num(f.perEngine), num(f.node), flags});
    VORN_LOG_INFO("VORN_RAID: VORN exec cmd: %s.", vornJoinArgv(argv).c_str());
    if (executeVornCmd(argv) != 0) {
        VORN_LOG_WARN("VORN init zozove partition failed.");
        // Only a failed forced start calls setDirtyNodeInvalid; after an ordinary failure the
        // node's dirty state is left as it was.
        if (force) {
            setDirtyNodeInvalid();
        }
        (void)sendVornErrorCodeEvent(kErrAssembleFailed, nullptr, 0);
        return -1;
    }
    return 0;
}

s32 mountRaidPartition(bool force)
{
    // The backup directory is removed only if md200 is not found in the mount listing, and before
    // the script runs: after the mount the same path could name data on the RAID itself.
    if (!isVornRaidMounted()) {
        VORN_LOG_WARN("VORN_RAID: vorn md200 is not mount, try to delete /ORX/vorn/store/backup");
        (void)vornRemoveTree(storagePath("/ORX/vorn/store/backup").c_str());
    }
    VornCmdArgv argv = withIsolatePrefix({script("vorn_mdadm_mount.sh"), VORN_RAID_DEVICE,
                                          storagePath(VORN_RAID_STORE_DIR), "MOUNT", "NODELAY",
                                          force ? "FORCE" : "SAFE"});
    s32 ret = executeVornCmd(argv);
    if (ret != 0) {
        VORN_LOG_WARN("VORN mount zozove partition device failed, ret:%d.", ret);
        return -1;
    }
    return 0;
}

// Finds the devices that may become members and exports them for later use. The device check has
// to succeed first, as it comes before the reading of the candidates file.
s32 checkRaidPartition()
{
    static std::atomic<u32> notReady{0};
    std::vector<std::string> sysDisks;
    if (checkDeviceAndListSysDisks(&sysDisks) != 0) {
        // Logged on every fifth failure; the count is kept across calls and is not reset by a
        // success.
        if (notReady.fetch_add(1) % 5 == 4) {
            VORN_LOG_WARN("VORN Check device partition not ready.");
        }
        VORN_LOG_WARN("device is not ready now.");
        char location[kEngineLocationLen] = {};
        char text[kEngineLocationLen] = {};
        // If the location cannot be had, the event is still sent, with a text of zeros only.
        if (getEngineLocationInfo(location, sizeof(location)) == 0) {
            std::string located = std::string(location) + ";";
            // The copy stops one byte short of the zeroed buffer, so the text keeps its end zero
            // whatever the length of the location.
            memcpy(text, located.data(), std::min<size_t>(located.size(), sizeof(text) - 1));
        }
        (void)sendVornErrorCodeEvent(kErrDeviceNotReady, text, sizeof(text));
        return -1;
    }
    std::string members;
    s32 ret = queryDevicesNameList(sysDisks, &members);
    if (ret == 1) {
        // The candidates file could not be read: nothing to export.
        return 0;
    }
    if (ret != 0) {
        return -1;
    }
    // An empty list is an error, and the list exported earlier stays untouched instead of being
    // replaced by an empty one.
    if (members.empty()) {
        VORN_LOG_WARN("VORN devicesNameList is NULL.");
        return -1;
    }
    return exportDevicesNameList(members);
}

// With foreground equal to 1 the call waits for the script and reports its result; with another
// value it returns once the script is started.
s32 umountRaidPartition(u8 foreground, u8 delay)
{
    VornCmdArgv argv = {script("vorn_mdadm_mount.sh"), VORN_RAID_DEVICE, storagePath(VORN_RAID_STORE_DIR), "UMOUNT"};
    if (delay != 0) {
        argv.push_back("DELAY");
    }
    if (foreground != 1) {
        // The script is left running on its own; only its start is known here.
        return vornStartDetachedCmd(argv);
    }
    if (executeVornCmd(argv) != 0) {
        VORN_LOG_WARN("VORN umount zozove partition device failed.");
        return -1;
    }
    return 0;
}

// Unmounts in the foreground and without delay, so the script has ended when this returns.
s32 stopVornDevicePartition() { return umountRaidPartition(1, 0); }

// Runs the script that clears the RAID superblock for this node; a status other than 0 is logged
// with its value and becomes -1.
s32 clearRaidSuperblock()
{
    VornNodeFacts f = queryVornNodeFacts();
    s32 status = vornStorageRunArgv(
        {script("vorn_mdadm_clear_raid.sh"), num(f.product), num(f.engine), num(f.perEngine), num(f.node)});
    if (status != 0) {
        VORN_LOG_WARN("VORN clear raid superblock failed, ret(%d).", status);
        return -1;
    }
    return 0;
}

// Reports one disk change to the RAID, where direction is a word such as VORN_DISK_OUT. The script
// reads its arguments by position, so their order must not change; the risk recovery value comes
// last.
s32 updateSoftRaid(const char *direction, u8 riskRecovery, u32 logicDiskId, const char *deviceName)
{
    if (direction == nullptr || deviceName == nullptr) {
        return -1;
    }
    VornNodeFacts f = queryVornNodeFacts();
    // The share script is used only while the start feature includes shared storage and no update
    // of the RAID has succeeded yet. Once the flag is set, the plain script is used in either
    // case.
    const char *name =
        (!isStartFeatureIncludeShareStor() || s_isUpdateRaid.load()) ? "vorn_mdadm_update.sh" : "vorn_mdadm_update_share.sh";
    return executeVornCmd({script(name), VORN_RAID_DEVICE, direction, num(logicDiskId), num(f.product),
                           num(f.engine), num(f.perEngine), deviceName, num(f.node), num(riskRecovery)});
}

// Moves the RAID from the shared to the separated layout. It does not set the done flag itself:
// updateRaidCb does that when it is given a result of 0.
s32 procVornUpdateRaid()
{
    VornNodeFacts f = queryVornNodeFacts();
    if (executeVornCmd({script("vorn_mdadm_share_to_separation.sh"), VORN_RAID_DEVICE, num(f.product),
                        num(f.engine), num(f.perEngine), num(f.node)}) != 0) {
        VORN_LOG_WARN("VORN_UPGRADE:VORN update soft raid failed.");
        return -1;
    }
    return 0;
}

// A false result can mean a RAID that is still recovering as well as a script that failed; the two
// are not told apart here.
bool checkSoftRaidRecover()
{
    s32 status = vornStorageRunArgv({deployScript("vorn_mdadm_check")});
    if (status != 0) {
        VORN_LOG_WARN("VORN check soft raid is not ready(%d), maybe raid is recovering.", status);
        return false;
    }
    return true;
}

// Asks the script of the current deployment for an active disk; a status other than 0, a failed
// start of the script included, is taken as none.
bool checkExistOneDiskActive()
{
    VornNodeFacts f = queryVornNodeFacts();
    s32 status = vornStorageRunArgv({deployScript("vorn_mdadm_check_zozove_disk_active"), VORN_RAID_DEVICE,
                                     num(f.product), num(f.equipment), num(f.engine), num(f.perEngine), num(f.node)});
    if (status != 0) {
        VORN_LOG_WARN("VORN_UPGRADE :VORN check zozove disk is not active(%d).", status);
        return false;
    }
    return true;
}

s32 handleFaultSoftRaid()
{
    VornNodeFacts f = queryVornNodeFacts();
    // The share script is given only the device, while the plain one also needs the facts that
    // place this node within its engine.
    VornCmdArgv argv = vornServFacts().featureSepDeploy()
                           ? VornCmdArgv{script("vorn_mdadm_fault.sh"), VORN_RAID_DEVICE, num(f.product),
                                         num(f.equipment), num(f.engine), num(f.perEngine), num(f.node)}
                           : VornCmdArgv{script("vorn_mdadm_fault_share.sh"), VORN_RAID_DEVICE};
    if (executeVornCmd(argv) != 0) {
        VORN_LOG_WARN("VORN update soft raid failed.");
        return -1;
    }
    return 0;
}

// Uses the same script for both deployments, unlike the checks above.
s32 periodicCheckMdadm()
{
    VornNodeFacts f = queryVornNodeFacts();
    s32 status = vornStorageRunArgv({script("vorn_mdadm_periodic_check.sh"), VORN_RAID_DEVICE, num(f.product),
                                     num(f.engine), num(f.perEngine), num(f.node)});
    if (status != 0) {
        VORN_LOG_WARN("VORN periodic check md200 fail, ret=%d.", status);
        return -1;
    }
    return 0;
}

bool isVornUpdateRaidDone() { return s_isUpdateRaid.load(); }

// Called from updateRaidCb on success; it stays set until resetVornUpdateRaidFlag clears it.
void setVornUpdateRaidDone() { s_isUpdateRaid.store(true); }

// Lets a test start with the script choice of a process that has not updated its RAID.
void resetVornUpdateRaidFlag() { s_isUpdateRaid.store(false); }
