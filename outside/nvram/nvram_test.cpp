/*
 * Checks the disk and NVRAM state queries against small files written to a temporary directory.
 * For the disk tests, the fixture redirects the device table path before each test and restores it
 * afterwards, and each test writes the table text it needs before querying. The state test works
 * through the node configuration instead: it writes a file, points the configuration at it and
 * reloads before asking.
 */
#include "outside/nvram/nvram.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "outside/nodefabric/node_config.h"
#include "outside/nvram/nvram_seam.h"
#include "platform/test_tmpdir.h"

namespace {

class NvramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path().empty());
        table_ = dir_.file("devices.conf");
        setNvramDeviceTablePathForTest(table_);
    }
    void TearDown() override
    {
        // The path outlives the fixture object, so without this reset a later test would still
        // look for this test's table.
        setNvramDeviceTablePathForTest("");
    }
    void writeTable(const std::string &text, mode_t mode = 0644)
    {
        {
            // The temporary stream closes at the end of this statement, so the text is on file
            // before the mode changes and a query reads it.
            std::ofstream(table_) << text;
        }
        // The mode is set explicitly because the umask would normally strip the write bits that
        // the 0666 case needs.
        ASSERT_EQ(chmod(table_.c_str(), mode), 0);
    }
    zult_test::TempDir dir_;
    std::string table_;
};

// The rows cover a decimal id, a hexadecimal one (0x12 is 18) with a trailing comment, and a disk
// without a health column.
const char kTable[] =
    "# logical id, device, healthy\n"
    "17 sda 1\n"
    "0x12 sdb 0   # failing\n"
    "19 nvme0n1\n";

} // namespace

TEST_F(NvramTest, DiskFactsByLogicalId)
{
    writeTable(kTable);
    struct Case {
        u32 id;
        s32 nameResult;
        const char *name;
        s32 healthResult;
        u32 healthy;
    };
    const Case cases[] = {
        {17, 0, "sda", 0, 1},
        {18, 0, "sdb", 0, 0},
        {19, 0, "nvme0n1", -1, 0}, // no health column: no answer
        {20, -1, "", -1, 0},       // unknown disk
    };
    for (const Case &c : cases) {
        char name[NVRAM_DEVICE_NAME_LEN] = "";
        u32 healthy = 99;
        EXPECT_EQ(getBDMDeviceNameByLogicId(c.id, name, sizeof(name)), c.nameResult) << c.id;
        EXPECT_STREQ(name, c.name) << c.id;
        EXPECT_EQ(getLdDeviceHealthyInfo(c.id, &healthy), c.healthResult) << c.id;
        if (c.healthResult == 0) {
            EXPECT_EQ(healthy, c.healthy) << c.id;
        } else {
            EXPECT_EQ(healthy, 99u) << "untouched on failure, id " << c.id;
        }
    }
}

TEST_F(NvramTest, BadTablesAnswerNothing)
{
    const char *bad[] = {
        "17 sda 1\n18 ../etc 1\n", // a name that is a path
        "17 sda 2\n",               // health must be 0 or 1
        "17 sda 1\n17 sdb 1\n",     // one id twice
        "x17 sda 1\n",              // no number
        "17 sda 1 extra\n",
        "17\n",                     // no name
    };
    // Some of these tables hold a valid line for disk 17, yet the query must fail: one bad line
    // refuses the whole table.
    for (const char *text : bad) {
        writeTable(text);
        char name[NVRAM_DEVICE_NAME_LEN] = "";
        EXPECT_EQ(getBDMDeviceNameByLogicId(17, name, sizeof(name)), -1) << text;
    }
    // This text is accepted with mode 0644 in the test above, so only the mode can cause the
    // refusal.
    writeTable(kTable, 0666);
    char name[NVRAM_DEVICE_NAME_LEN] = "";
    EXPECT_EQ(getBDMDeviceNameByLogicId(17, name, sizeof(name)), -1) << "world-writable table";
    unlink(table_.c_str());
    EXPECT_EQ(getBDMDeviceNameByLogicId(17, name, sizeof(name)), -1) << "no table";
}

TEST_F(NvramTest, NameMustFitTheBuffer)
{
    writeTable("5 nvme0n1p12\n");
    // The name needs 11 bytes with its terminator. The old content must survive, which rules out a
    // truncated copy.
    char small[4] = "abc";
    EXPECT_EQ(getBDMDeviceNameByLogicId(5, small, sizeof(small)), -1);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(getBDMDeviceNameByLogicId(5, nullptr, 32), -1);
}

TEST_F(NvramTest, StateFromTheNodeConfiguration)
{
    std::string conf = dir_.file("vorn-node.conf");
    for (u32 state : {0u, 2u, 1u}) {
        {
            std::ofstream(conf) << "node_id=0\nnvram_state=" << state << "\n";
        }
        chmod(conf.c_str(), 0644);
        setNodeConfigPath(conf);
        ASSERT_EQ(reloadNodeConfig(), 0);
        // 77 is none of the states written, so a match proves that the call stored the value.
        u32 got = 77;
        ASSERT_EQ(getNvramState(&got), 0);
        EXPECT_EQ(got, state);
    }
    EXPECT_EQ(getNvramState(nullptr), -1);
}
