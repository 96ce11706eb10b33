// Shared fixture of the RAID, disk-event and NVRAM tests: a private root for
// the fixed paths, a recorder in place of the outside commands, a test clock,
// node facts and a device table.
#ifndef VORN_SERVER_STORAGE_RAID_TEST_SUPPORT_H
#define VORN_SERVER_STORAGE_RAID_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "outside/nodefabric/node_config.h"
#include "outside/nvram/nvram_seam.h"
#include "platform/test_tmpdir.h"
#include "server/core/serv_facts.h"
#include "server/proto/vorn_log.h"
#include "server/core/mon_adaptor.h"
#include "server/core/serv_state.h"
#include "server/storage/partition/raid_partition.h"
#include "server/storage/storage_cmd.h"
#include "server/storage/storage_env.h"
#include "server/proto/clock_test_support.h"

extern MON_VORN_CLS_INFO_S g_vornClsInfo;
extern std::mutex g_vornClsInfoLock;

namespace raidtest {

// Commands seen by the recorder, as their items joined by blanks with the
// test root taken out, so they read as on a node.
struct Recorder {
    std::mutex lock;
    std::vector<std::string> commands;
    std::string root;
    // Answers a command (joined, root taken out); 0 by default.
    std::function<s32(const std::string &)> answer;

    std::string strip(std::string line) const
    {
        for (size_t at = line.find(root); !root.empty() && at != std::string::npos; at = line.find(root)) {
            line.erase(at, root.size());
        }
        return line;
    }
    s32 run(const std::string &raw)
    {
        std::string line = strip(raw);
        std::function<s32(const std::string &)> fn;
        {
            std::lock_guard<std::mutex> guard(lock);
            commands.push_back(line);
            fn = answer;
        }
        return fn ? fn(line) : 0;
    }
    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> guard(lock);
        return commands;
    }
    // The recorded commands that contain the text.
    std::vector<std::string> matching(const std::string &text)
    {
        std::vector<std::string> out;
        for (const std::string &c : seen()) {
            if (c.find(text) != std::string::npos) {
                out.push_back(c);
            }
        }
        return out;
    }
};

inline Recorder *g_recorder = nullptr;

// A clock that moves only when the code under test sleeps.
inline std::atomic<u64> g_nowNs{1000000000ULL};
inline u64 testMonoNs() { return g_nowNs.load(); }
inline void testSleepMs(u32 ms)
{
    g_nowNs.fetch_add((u64)ms * 1000000ULL);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}
inline void advanceMs(u64 ms) { g_nowNs.fetch_add(ms * 1000000ULL); }

inline std::atomic<bool> g_sepDeploy{true};
inline std::atomic<u16> g_role{VORN_MASTER_ROLE};
inline std::atomic<u16> g_localNode{0};
inline std::atomic<s32> g_masterReadResult{0};

inline bool envSepDeploy() { return g_sepDeploy.load(); }
inline bool envNoPrint() { return false; }
inline u16 envRole() { return g_role.load(); }
inline u16 envLocalNode() { return g_localNode.load(); }
inline s32 envMasterId(u16 *nid)
{
    if (g_masterReadResult.load() != 0) {
        return -1;
    }
    return getVornClsMasterId(nid);
}

inline void setClsInfo(u16 master, u32 nodeMap, u64 features)
{
    std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
    g_vornClsInfo.masterNid = master;
    g_vornClsInfo.nodeMap = nodeMap;
    g_vornClsInfo.startWorkFeature = features;
}

inline void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class RaidFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        tmp_ = std::make_unique<zult_test::TempDir>();
        root_ = tmp_->path();
        ASSERT_FALSE(root_.empty());
        for (const char *dir : {"/ORX/script", "/ORX/vorn/store", "/ORX/vorn/nvram", "/ORX/data/Infrastructure/vorn/tmp",
                                "/etc"}) {
            std::filesystem::create_directories(root_ + dir);
        }
        setStoragePathRoot(root_.c_str());
        rec_.root = root_;
        g_recorder = &rec_;
        VornStorageCmdRunner runner;
        runner.argv = [](const VornCmdArgv &argv) { return g_recorder->run(vornJoinArgv(argv)); };
        runner.shell = [](const std::string &line) { return g_recorder->run(line); };
        runner.readShell = [](const std::string &line, std::string *out) {
            s32 ret = g_recorder->run(line);
            bool listing = isListing(line);
            *out = listing ? listingOf(line, ret) : readShellOutput;
            return listing ? 0 : ret;
        };
        setVornStorageCmdRunner(runner);
        useTestClock(testMonoNs, testSleepMs);
        VornServFacts facts;
        facts.featureSepDeploy = envSepDeploy;
        facts.role = envRole;
        facts.localNodeId = envLocalNode;
        facts.clsMasterId = envMasterId;
        facts.startWorkCanPrint = envNoPrint;
        (void)setVornServFacts(&facts);
        g_sepDeploy = true;
        g_role = VORN_MASTER_ROLE;
        g_localNode = 0;
        g_masterReadResult = 0;
        readShellOutput.clear();
        // Node facts: product 7, engine 0, this node alone in it.
        writeFile(root_ + "/etc/node.conf", "node_id=0\nproduct_model=7\nengine_id=0\n");
        chmod((root_ + "/etc/node.conf").c_str(), 0644);
        setNodeConfigPath(root_ + "/etc/node.conf");
        (void)reloadNodeConfig();
        setNvramDeviceTablePathForTest(root_ + "/etc/devices.conf");
        setClsInfo(0, 1, 0);
        setVornServState(VORN_NORMAL_STATE);
        resetVornRaidStateForTest();
    }
    void TearDown() override
    {
        // A file-system check thread left hanging by a test finishes first.
        releaseHang();
        for (int i = 0; i < 20000 && isVornRaidFsCheckRunning(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        setVornStorageCmdRunner({});
        useRealClock();
        (void)setVornServFacts(nullptr);
        setStoragePathRoot(nullptr);
        setNvramDeviceTablePathForTest("");
        g_recorder = nullptr;
    }

    // Makes the candidates script write the given logical ids and the system
    // disk script the given device paths.
    void scriptLists(const std::string &candidates, const std::string &sysDisks)
    {
        std::string root = root_;
        rec_.answer = [root, candidates, sysDisks, this](const std::string &line) -> s32 {
            if (line.find("vorn_check_device") != std::string::npos) {
                writeFile(root + VORN_DEVICES_LIST, candidates);
            } else if (line.find("vorn_get_sys_disk_device.sh") != std::string::npos) {
                writeFile(root + VORN_NVRAM_DEVICES_LIST, sysDisks);
            } else if (line == "mount") {
                return mounted_ ? 0 : 256;
            } else if (line.find(" dd if=") != std::string::npos) {
                for (const std::string &bad : badDisks_) {
                    if (line.find("if=/dev/" + bad + " ") != std::string::npos) {
                        return 256;
                    }
                }
            } else if (line.find("tune2fs") != std::string::npos) {
                std::unique_lock<std::mutex> guard(hangLock_);
                hangCond_.wait(guard, [this] { return !hang_; });
                return clean_ ? 0 : 256;
            }
            return 0;
        };
    }
    // Waits that must see a helper thread finish run on the real clock.
    void useRealClock() { ::useRealClock(); }
    void deviceTable(const std::string &text) { writeFile(root_ + "/etc/devices.conf", text); }
    void holdHang()
    {
        std::lock_guard<std::mutex> guard(hangLock_);
        hang_ = true;
    }
    void releaseHang()
    {
        {
            std::lock_guard<std::mutex> guard(hangLock_);
            hang_ = false;
        }
        hangCond_.notify_all();
    }

    std::unique_ptr<zult_test::TempDir> tmp_;
    std::string root_;
    Recorder rec_;
    bool mounted_ = false;
    bool clean_ = true;
    std::vector<std::string> badDisks_;
    std::mutex hangLock_;
    std::condition_variable hangCond_;
    bool hang_ = false;
    static inline std::string readShellOutput;

    // The listings the RAID code reads: mount's and tune2fs's. Other
    // commands print readShellOutput.
    static bool isListing(const std::string &line) { return line == "mount" || line.rfind("tune2fs -l ", 0) == 0; }
    // What a listing prints: mount lists md200 when the answer to "mount" is
    // 0, tune2fs a clean state when its answer is 0.
    static std::string listingOf(const std::string &line, s32 answer)
    {
        if (line == "mount") {
            return std::string("sysfs /sys sysfs rw,nosuid 0 0\n") +
                   (answer == 0 ? "/dev/md200 on /ORX/vorn/store type ext4 (rw,relatime)\n" : "");
        }
        return std::string("Filesystem volume name:   <none>\nFilesystem state:         ") +
                   (answer == 0 ? "clean" : "not clean") + "\nErrors behavior:          Continue\n";
    }
};

}  // namespace raidtest

#endif
