#include "tools/vorn_cluster/nvram_standin.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/vorn_cluster/cluster_layout.h"

namespace vorncluster {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The mount table line of a mount point, or "".
std::string mountLine(const std::string &target)
{
    std::istringstream in(slurp("/proc/self/mounts"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string dev, at;
        words >> dev >> at;
        if (at == target) {
            return line;
        }
    }
    return "";
}

class NvramStandIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "mounting the NVRAM stand-in needs root";
        }
        char tmpl[] = "/tmp/vnv.XXXXXX";
        dir_ = mkdtemp(tmpl);
        fs::create_directories(nodeDir(dir_, 0));
    }
    void TearDown() override
    {
        if (!dir_.empty()) {
            std::string err;
            unmountNvramStandIn(dir_, 0, false, &err);
            fs::remove_all(dir_);
        }
    }
    std::string dir_;
};

TEST_F(NvramStandIn, MountsAsTheAdapterDeviceWithItsOwnSize)
{
    std::string err;
    ASSERT_EQ(mountNvramStandIn(dir_, 0, &err), 0) << err;
    // The server finds its adapter by the device name in the mount table and
    // measures how full it is: a file system of its own, not the host's disk.
    std::string line = mountLine(nvramDir(dir_, 0));
    EXPECT_EQ(line.rfind("/dev/nvram_adapter ", 0), 0u) << line;
    struct statvfs st {};
    ASSERT_EQ(statvfs(nvramDir(dir_, 0).c_str(), &st), 0);
    EXPECT_EQ(static_cast<unsigned long long>(st.f_blocks) * st.f_frsize, 256ull << 20);
    // A second mount call (a restart over a cluster left without "down")
    // keeps what is there.
    std::ofstream(nvramDir(dir_, 0) + "/wc.db") << "cached";
    ASSERT_EQ(mountNvramStandIn(dir_, 0, &err), 0) << err;
    EXPECT_EQ(slurp(nvramDir(dir_, 0) + "/wc.db"), "cached");
}

TEST_F(NvramStandIn, ContentOutlivesDownAndUp)
{
    std::string err;
    ASSERT_EQ(mountNvramStandIn(dir_, 0, &err), 0) << err;
    fs::create_directories(nvramDir(dir_, 0) + "/db1");
    std::ofstream(nvramDir(dir_, 0) + "/db1/paxos.log") << "entries";
    ASSERT_EQ(unmountNvramStandIn(dir_, 0, true, &err), 0) << err;
    EXPECT_EQ(mountLine(nvramDir(dir_, 0)), "");
    EXPECT_FALSE(fs::exists(nvramDir(dir_, 0) + "/db1"));

    ASSERT_EQ(mountNvramStandIn(dir_, 0, &err), 0) << err;
    EXPECT_EQ(slurp(nvramDir(dir_, 0) + "/db1/paxos.log"), "entries");
    EXPECT_FALSE(fs::exists(nvramSavedDir(dir_, 0)));
}

// Every cluster's stand-ins are found in a mount table, and nothing else:
// another tmpfs, another device on tmpfs, a blank in the path.
TEST(NvramStandInMounts, FoundInTheMountTableWhicheverClusterMountedThem)
{
    const std::string table =
        "22 1 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
        "101 27 0:50 / /tmp/a/node0/nvram rw,nosuid,nodev shared:60 - tmpfs /dev/nvram_adapter rw,size=262144k\n"
        "102 27 0:51 / /tmp/b\\040x/node1/nvram rw shared:61 - tmpfs /dev/nvram_adapter rw\n"
        "103 27 0:52 / /dev/shm rw master:3 - tmpfs tmpfs rw\n"
        "104 27 0:53 / /tmp/c/nvram rw - ext4 /dev/nvram_adapter rw\n"
        "105 27 0:54 / /tmp/d/nvram rw - tmpfs /dev/nvram_adapterX rw\n"
        "broken line\n";
    EXPECT_EQ(nvramStandInMounts(table), (std::vector<std::string>{"/tmp/a/node0/nvram", "/tmp/b x/node1/nvram"}));
}

} // namespace
} // namespace vorncluster
