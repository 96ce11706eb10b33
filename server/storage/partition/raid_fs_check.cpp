// Health checks of the RAID: the file-system check of the mounted md200 on a
// short-lived thread of its own, and the read test of one system disk.
#include <stdio.h>
#include <ctype.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>

#include "platform/thread.h"
#include "server/proto/vorn_log.h"
#include "server/storage/storage_env.h"
#include "server/storage/partition/raid_internal.h"
#include "server/storage/partition/raid_partition.h"
#include "server/storage/storage_cmd.h"

std::atomic<s32> g_threadRunning{0};
std::atomic<s32> g_fsCheckResult{0};

namespace {

constexpr u32 kFsCheckBlock = 512;
constexpr u32 kFsCheckAttempts = 3;
constexpr u64 kFsCheckAttemptMs = 10000;
constexpr u64 kFsCheckWaitMs = 10000;
// The check usually ends within a few tens of milliseconds, and a starting
// master waits for it: a short poll returns soon after it ends.
constexpr u32 kFsCheckPollTicks = 1;  // 10 ms
constexpr u32 kReadTestRuns = 3;
constexpr u64 kReadTestSlowMs = 5000;

// One attempt of writing (or reading) one block of the probe file.
bool probeOnce(const std::string &path, bool write)
{
    FILE *file = fopen(path.c_str(), write ? "w+e" : "re");
    if (file == nullptr) {
        return false;
    }
    char block[kFsCheckBlock];
    bool ok;
    if (write) {
        memset(block, '1', sizeof(block));
        ok = fwrite(block, 1, sizeof(block), file) == sizeof(block) && fflush(file) == 0 &&
             fdatasync(fileno(file)) == 0;
    } else {
        ok = fread(block, 1, sizeof(block), file) == sizeof(block);
    }
    return fclose(file) == 0 && ok;
}

// Up to three attempts; an attempt slower than the limit fails at once.
bool probe(const std::string &path, bool write)
{
    for (u32 i = 0; i < kFsCheckAttempts; ++i) {
        u64 start = vornStorageMonoMs();
        bool ok = probeOnce(path, write);
        if (vornStorageMonoMs() - start > kFsCheckAttemptMs) {
            VORN_LOG_WARN("VORN_RAID: fs check %s took too long.", write ? "write" : "read");
            return false;
        }
        if (ok) {
            return true;
        }
    }
    return false;
}

// The state tune2fs lists for md200 is "clean": one program, its listing
// read here, where a pipeline of five programs (tune2fs, grep, cut, sed,
// grep) cost a new master a tenth of a second or more under load.
bool isFsClean()
{
    static const std::string kStateCmd = std::string("tune2fs -l ") + VORN_RAID_DEVICE;
    std::string listing;
    s32 status = vornStorageReadShell(kStateCmd, &listing);
    if (status != 0 || vornFsStateOf(listing) != "clean") {
        VORN_LOG_WARN("VORN_RAID: exec cmd(%s) failed(%d).", kStateCmd.c_str(), status != 0 ? status : 1);
        return false;
    }
    return true;
}

void *fsCheckThread(void *)
{
    std::string path = storagePath(VORN_RAID_FS_CHECK_FILE);
    bool ok = probe(path, true);
    if (ok) {
        ok = probe(path, false);
        // The probe is one plain file: removed here, not by a program
        // started for it, as a starting master waits for this check.
        (void)unlink(path.c_str());
    }
    ok = ok && isFsClean();
    g_fsCheckResult.store(ok ? 0 : -1);
    g_threadRunning.store(0);
    return nullptr;
}

}  // namespace

void initVornRaidFsCheckState()
{
    g_threadRunning.store(0);
    g_fsCheckResult.store(0);
}

bool isVornRaidFsCheckRunning() { return g_threadRunning.load() != 0; }

std::string vornFsStateOf(const std::string &listing)
{
    static const std::string kField = "Filesystem state:";
    for (size_t at = 0; at < listing.size();) {
        size_t end = listing.find('\n', at);
        std::string_view line(listing.data() + at, (end == std::string::npos ? listing.size() : end) - at);
        at = end == std::string::npos ? listing.size() : end + 1;
        if (line.substr(0, kField.size()) != kField) {
            continue;
        }
        line.remove_prefix(kField.size());
        while (!line.empty() && isspace((unsigned char)line.front())) {
            line.remove_prefix(1);
        }
        while (!line.empty() && isspace((unsigned char)line.back())) {
            line.remove_suffix(1);
        }
        return std::string(line);
    }
    return "";
}

bool vornMountListNames(const std::string &listing, const char *device)
{
    const std::string prefix = std::string(device) + " ";
    for (size_t at = 0; at < listing.size();) {
        if (listing.compare(at, prefix.size(), prefix) == 0) {
            return true;
        }
        size_t end = listing.find('\n', at);
        at = end == std::string::npos ? listing.size() : end + 1;
    }
    return false;
}

bool isVornRaidMounted()
{
    std::string listing;
    return vornStorageReadShell("mount", &listing) == 0 && vornMountListNames(listing, VORN_RAID_DEVICE);
}


s32 vornRaidFsCheck()
{
    if (!isVornRaidMounted()) {
        return 0;
    }
    if (isVornIsolateSwitchOff()) {
        VORN_LOG_INFO("vorn isolate node is close");
        return 0;
    }
    s32 idle = 0;
    if (!g_threadRunning.compare_exchange_strong(idle, 1)) {
        VORN_LOG_WARN("VORN_RAID: fs check thread is running.");
        return -1;
    }
    g_fsCheckResult.store(-1);
    if (ZULT_CreateThread(fsCheckThread, nullptr, nullptr) != 0) {
        g_threadRunning.store(0);
        VORN_LOG_WARN("VORN_RAID: create fs check thread failed(%d).", -1);
        return 0;
    }
    u64 start = vornStorageMonoMs();
    u64 waited = 0;
    while (g_threadRunning.load() != 0 && waited < kFsCheckWaitMs) {
        vornSleepTicks(kFsCheckPollTicks);
        waited = vornStorageMonoMs() - start;
    }
    s32 result = g_fsCheckResult.load();
    VORN_LOG_INFO("VORN_RAID: exec fs check result(%d), timeout(%lu).", result, (unsigned long)waited);
    return result;
}

s32 vornCheckSysDisk(const char *deviceName)
{
    if (isVornIsolateSwitchOff()) {
        VORN_LOG_INFO("vorn isolate node is close");
        return 0;
    }
    if (deviceName == nullptr) {
        return -1;
    }
    VornCmdArgv argv = vornTimeoutPrefix(5);
    argv.insert(argv.end(), {VORN_DD_PROGRAM, std::string("if=/dev/") + deviceName, "of=/dev/null", "bs=1024", "count=1"});
    s32 status = -1;
    for (u32 i = 0; i < kReadTestRuns; ++i) {
        u64 start = vornStorageMonoMs();
        status = vornStorageRunArgv(argv);
        u64 took = vornStorageMonoMs() - start;
        VORN_LOG_INFO("VORN read test of /dev/%s ret(%d) cost(%lu ms).", deviceName, status, (unsigned long)took);
        if (status == 0 || took >= kReadTestSlowMs) {
            break;
        }
    }
    return status == 0 ? 0 : -1;
}
