// The devices that become members of md200, the system disks of this node,
// and the removal of failing system disks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "outside/nvram/nvram.h"
#include "platform/numeric.h"
#include "server/core/serv_facts.h"
#include "server/proto/vorn_log.h"
#include "server/storage/storage_env.h"
#include "server/core/mon_adaptor.h"
#include "server/core/serv_state.h"
#include "server/core/vorn_file_util.h"
#include "server/storage/background_call.h"
#include "server/storage/partition/raid_partition.h"
#include "server/storage/storage_cmd.h"

namespace {

// Reads the lines of a list file, each without its line end.
bool readListFile(const std::string &path, std::vector<std::string> *lines)
{
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        // getline has already taken the newline; this drops a carriage return left before it, so
        // "12\r" becomes "12".
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
            line.pop_back();
        }
        lines->push_back(line);
    }
    return true;
}

bool isSysDisk(const std::vector<std::string> &sysDisks, const std::string &name)
{
    // The system disk list holds full paths while callers pass bare names: "sda" is compared as
    // "/dev/sda".
    std::string path = "/dev/" + name;
    for (const std::string &disk : sysDisks) {
        if (disk == path) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The script gets the path of the candidates list as its last argument. queryDevicesNameList and
// vornTry2KickSysDisk read that file, so this has to run before them.
s32 runVornCheckDevice()
{
    VornNodeFacts f = queryVornNodeFacts();
    std::string base = vornServFacts().featureSepDeploy() ? "vorn_check_device.sh" : "vorn_check_device_share.sh";
    return vornStorageRunArgv({storagePath("/ORX/script/") + base, std::to_string(f.product),
                               std::to_string(f.equipment), std::to_string(f.engine), std::to_string(f.perEngine),
                               std::to_string(f.node), storagePath(VORN_DEVICES_LIST)});
}

// Runs the device check in the background while this thread asks for the system disks, so the two
// scripts overlap. Only the check's status is returned; a failed system disk query shows up just
// as an empty list.
s32 checkDeviceAndListSysDisks(std::vector<std::string> *sysDisks)
{
    s32 checked = -1;
    BackgroundCall check([&checked] { checked = runVornCheckDevice(); });
    check.request();
    (void)queryReadyNvramDeviceList(sysDisks);
    // The job writes to a local of this function by reference, so it has to end before the value
    // is read and before the function returns.
    check.waitIdle();
    return checked;
}

s32 queryReadyNvramDeviceList(std::vector<std::string> *sysDisks)
{
    static std::atomic<u32> notReady{0};
    if (sysDisks == nullptr) {
        return -1;
    }
    sysDisks->clear();
    VornNodeFacts f = queryVornNodeFacts();
    std::string list = storagePath(VORN_NVRAM_DEVICES_LIST);
    s32 status = vornStorageRunArgv({storagePath("/ORX/script/vorn_get_sys_disk_device.sh"),
                                     std::to_string(f.product), std::to_string(f.engine),
                                     std::to_string(f.perEngine), std::to_string(f.node), list});
    if (status != 0) {
        // fetch_add gives the count before this failure, so the fifth, tenth and every further
        // fifth failure is logged.
        if (notReady.fetch_add(1) % 5 == 4) {
            VORN_LOG_WARN("VORN get nvram device not ready.");
        }
        return -1;
    }
    std::vector<std::string> lines;
    (void)readListFile(list, &lines);
    for (const std::string &line : lines) {
        if (sysDisks->size() >= VORN_SYS_DISK_MAX) {
            break;
        }
        if (!line.empty()) {
            // Cut to the longest text that a name buffer of VORN_SYS_DISK_NAME_LEN bytes can hold
            // beside its end zero. Blank lines are skipped and do not use up the limit of entries.
            sysDisks->push_back(line.substr(0, VORN_SYS_DISK_NAME_LEN - 1));
        }
    }
    (void)vornRemoveTree(list.c_str());
    return 0;
}

// Turns the logical ids of the candidates file into one text such as "/dev/sda /dev/sdb ", with a
// blank after each name. The result is 0 when the list was built, even if it is empty, 1 when the
// file cannot be read, and -1 for a null output or a list that is too long.
s32 queryDevicesNameList(const std::vector<std::string> &sysDisks, std::string *members)
{
    if (members == nullptr) {
        return -1;
    }
    members->clear();
    std::vector<std::string> lines;
    if (!readListFile(storagePath(VORN_DEVICES_LIST), &lines)) {
        return 1;
    }
    s32 bitmap = 0;
    (void)getVornClsNodeBitmap(&bitmap);
    std::string fallback;
    for (const std::string &line : lines) {
        u32 id = (u32)ZULT_StrToU64(line.c_str());
        VORN_LOG_INFO("md200 device(name:/dev/ld%s id:%u)", line.c_str(), id);
        char name[VORN_SYS_DISK_NAME_LEN] = {};
        s32 ret = getBDMDeviceNameByLogicId(id, name, sizeof(name));
        if (ret != 0 || name[0] == '\0') {
            VORN_LOG_WARN("md200 get device name fail(/dev/ld%s id:%u), ret=%d", line.c_str(), id, ret);
            continue;
        }
        u32 healthy = 1;
        // A device is dropped only when the query succeeds and reports 0; a failed query leaves it
        // in the running.
        if (getLdDeviceHealthyInfo(id, &healthy) == 0 && healthy == 0) {
            VORN_LOG_WARN("md200 device(name:/dev/%s id:%u) is not healthy.", name, id);
            continue;
        }
        // Only the last system disk that reaches this point may stay the fallback.
        fallback.clear();
        // The read test is run for system disks only; other devices are accepted on their health
        // alone.
        if (isSysDisk(sysDisks, name) && vornCheckSysDisk(name) != 0) {
            // A system disk that fails its read test is kept in reserve while no member is
            // accepted and this node may be the only good one. If sda fails and sdb is then
            // accepted, the list is just "/dev/sdb "; if sda is the only candidate, it becomes the
            // member after all.
            if (members->empty() && vornIsOnlyOneNodeOk(bitmap)) {
                fallback = name;
            }
            continue;
        }
        *members += std::string("/dev/") + name + " ";
        VORN_LOG_INFO("md200 device(name:/dev/%s id:%u) is accepted.", name, id);
    }
    // A fallback left here means that no device was accepted, as an accepted one would have
    // cleared it on its way.
    if (!fallback.empty()) {
        *members += "/dev/" + fallback + " ";
    }
    // An overlong list is emptied rather than cut, since a cut could leave half a device name at
    // its end.
    if (members->size() >= VORN_MEMBER_LIST_LEN) {
        VORN_LOG_WARN("md200 device list is too long(%zu).", members->size());
        members->clear();
        return -1;
    }
    VORN_LOG_INFO("md200 device list is (%s)", members->c_str());
    return 0;
}

// Writes the list to a new file beside the target and renames it over the old one, so a reader
// finds either the old list or the complete new one.
s32 exportDevicesNameList(const std::string &members)
{
    std::string path = storagePath(VORN_HEALTHY_DEVICES_LIST);
    std::string tmp = path + ".new";
    (void)unlink(tmp.c_str());
    // With O_EXCL the open creates the file itself and fails if something is at that path again
    // after the unlink.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0) {
        VORN_LOG_WARN("VORN export device list(%s) failed, errno(%d).", path.c_str(), errno);
        return -1;
    }
    std::string text = members + "\n";
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    // The mode given to open is narrowed by the umask, so it is set again here. The call stands
    // left of && so that it runs after a failed write too; the same order makes sure the
    // descriptor is closed.
    ok = fchmod(fd, 0660) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        VORN_LOG_WARN("VORN export device list(%s) failed, errno(%d).", path.c_str(), errno);
        (void)unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

// Takes system disks that are unhealthy or fail the read test out of md200. It returns -1 when the
// device lists cannot be had, and otherwise lets the file-system check decide between 0 and
// VORN_RAID_ISOLATE.
s32 vornTry2KickSysDisk(s32 nodeBitmap)
{
    if (isVornIsolateSwitchOff()) {
        return 0;
    }
    // An unknown answer counts as a lone node as well, so no disk is taken out while the master is
    // unknown.
    if (vornIsOnlyOneNodeOk(nodeBitmap)) {
        return 0;
    }
    std::vector<std::string> sysDisks;
    if (checkDeviceAndListSysDisks(&sysDisks) != 0) {
        VORN_LOG_WARN("device is not ready now.");
        return -1;
    }
    std::vector<std::string> lines;
    if (!readListFile(storagePath(VORN_DEVICES_LIST), &lines)) {
        return -1;
    }
    for (const std::string &line : lines) {
        u32 id = (u32)ZULT_StrToU64(line.c_str());
        char name[VORN_SYS_DISK_NAME_LEN] = {};
        s32 ret = getBDMDeviceNameByLogicId(id, name, sizeof(name));
        if (ret != 0 || name[0] == '\0') {
            VORN_LOG_WARN("VORN_DISK: get sysDiskInfo fail(diskId:%u), ret=%d", id, ret);
            continue;
        }
        if (!isSysDisk(sysDisks, name)) {
            continue;
        }
        u32 healthy = 1;
        bool unhealthy = getLdDeviceHealthyInfo(id, &healthy) == 0 && healthy == 0;
        // The read test can take several runs, so it is skipped for a disk already reported
        // unhealthy.
        bool failing = unhealthy || vornCheckSysDisk(name) != 0;
        if (!failing) {
            continue;
        }
        VORN_LOG_WARN("VORN_RAID: updateSoftRaid(%s, %u).", name, id);
        ret = updateSoftRaid(VORN_DISK_OUT, 0, id, name);
        // A failed removal is only logged: the remaining disks still get their turn, and the
        // result does not depend on it.
        if (ret != 0) {
            VORN_LOG_WARN("VORN_RAID: updateSoftRaid(%s, %u) failed(%d).", name, id, ret);
        }
    }
    return vornRaidFsCheck() == 0 ? 0 : VORN_RAID_ISOLATE;
}
