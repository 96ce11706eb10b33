/*
 * Checks the file helpers and the information log against real files below a temporary root. The
 * boundary cases sit on both sides of each limit: 255 and 256 path characters, 2048 and 2049 log
 * bytes, 159 and 160 message characters. The log cases share a fixture that prepares the directory
 * and reads the whole file back.
 */
#include "server/core/vorn_file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "server/core/core_test_support.h"

namespace {
namespace fs = std::filesystem;

// Masks off the file type, leaving the permission bits to compare.
mode_t modeOf(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// Here b is a regular file in the middle of the path. It must be replaced by a directory, while
// the existing parent a keeps 0755 and the new last component gets 0770.
TEST(VornFileUtilTest, MkdirRepairsAComponentTurnedIntoAFile)
{
    core_test::RootDir root;
    core_test::LogWatch log;
    std::string a = root.at("/a");
    fs::create_directory(a);
    chmod(a.c_str(), 0755);
    std::ofstream(a + "/b") << "x";
    ASSERT_EQ(vornMkdir((a + "/b/c").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(a + "/b"));
    EXPECT_TRUE(fs::is_directory(a + "/b/c"));
    EXPECT_EQ(modeOf(a + "/b/c"), 0770u);
    EXPECT_EQ(modeOf(a), 0755u);
    EXPECT_TRUE(log.has("VORN: The directory was modified to a file("));
}

TEST(VornFileUtilTest, MkdirTakesPathsUpTo255Characters)
{
    core_test::RootDir root;
    std::string base = root.path() + "/";
    // Pads the last name so the full path has exactly 255 characters, whatever the length of the
    // root.
    std::string path = base + std::string(255 - base.size(), 'p');
    ASSERT_EQ(path.size(), 255u);
    EXPECT_EQ(vornMkdir(path.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(path));
    std::string tooLong = base + std::string(256 - base.size(), 'q');
    EXPECT_EQ(vornMkdir(tooLong.c_str()), -1);
    EXPECT_FALSE(fs::exists(tooLong));
    EXPECT_EQ(vornMkdir(nullptr), -1);
}

// Four tokens meet three slots: a, b and c are stored and d causes the -1. The second call has a
// slot to spare, and the marker in more[4], beyond the four slots offered, must survive.
TEST(VornFileUtilTest, SplitIsBoundedBySlots)
{
    char text[] = "a,b;;c,d";
    char *slots[3] = {nullptr, nullptr, nullptr};
    char *guard = reinterpret_cast<char *>(0x1);
    char *more[5] = {nullptr, nullptr, nullptr, nullptr, guard};
    EXPECT_EQ(split(slots, 3, text, ",;"), -1);
    EXPECT_STREQ(slots[0], "a");
    EXPECT_STREQ(slots[2], "c");
    char text2[] = "x y z";
    EXPECT_EQ(split(more, 4, text2, " "), 3);
    EXPECT_STREQ(more[0], "x");
    EXPECT_STREQ(more[2], "z");
    EXPECT_EQ(more[4], guard);
}

// The two numbers are not compared with each other, since equal draws are legitimate.
TEST(VornFileUtilTest, RandomNumbersAndChmod)
{
    core_test::RootDir root;
    u32 a = 0, b = 0;
    ASSERT_EQ(generateRandomNum(&a), 0);
    ASSERT_EQ(generateRandomNum(&b), 0);
    EXPECT_EQ(generateRandomNum(nullptr), -1);
    std::string f = root.at("/f");
    std::ofstream(f) << "x";
    EXPECT_EQ(vornChmod(f.c_str()), 0);
    EXPECT_EQ(modeOf(f), 0600u);
    EXPECT_EQ(vornChmod(nullptr), -1);
}

class InfoLogTest : public ::testing::Test {
protected:
    // The logger creates its file but not the directory, so without this step its open would fail
    // and nothing would be written.
    void SetUp() override { fs::create_directories(root.at(VORN_TMP_DIR)); }
    std::string read() const
    {
        std::ifstream in(root.at(VORN_INFO_USER_LOG));
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    core_test::RootDir root;
};

TEST_F(InfoLogTest, LineCarriesTimeMessageFunctionAndLine)
{
    vornLogInfo("backupDone", 42, "backup %s ok", "db1");
    std::string text = read();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.front(), '[');
    EXPECT_NE(text.find("]backup db1 ok[backupDone][42]\n"), std::string::npos) << text;
    // "[YYYY-MM-DD HH:MM:SS]"
    EXPECT_EQ(text.find(']'), 20u);
}

// The 40-character name becomes its first 29 characters, two dots and the final Z: 32 characters
// plus the terminator.
TEST_F(InfoLogTest, LongFunctionNameIsShortened)
{
    std::string name = "abcdefghijklmnopqrstuvwxyz0123456789ABCZ";
    ASSERT_EQ(name.size(), 40u);
    vornLogInfo(name.c_str(), 1, "m");
    EXPECT_NE(read().find("[" + name.substr(0, 29) + "..Z][1]"), std::string::npos) << read();
}

// The limit itself is not beyond it: 2048 bytes are kept and appended to, while 2049 bytes are
// discarded before the new line is written.
TEST_F(InfoLogTest, FileStartsAfreshBeyond2048Bytes)
{
    std::string path = root.at(VORN_INFO_USER_LOG);
    std::ofstream(path) << std::string(2048, 'x');
    vornLogInfo("f", 1, "appended");
    EXPECT_EQ(read().substr(0, 2048), std::string(2048, 'x'));
    std::ofstream(path) << std::string(2049, 'x');
    vornLogInfo("f", 1, "fresh");
    std::string text = read();
    EXPECT_EQ(text.find('x'), std::string::npos);
    EXPECT_NE(text.find("fresh"), std::string::npos);
}

// The 160-byte message buffer gives one byte to the terminator. The function name must follow
// directly after the 159th m, so the cut does not damage the rest of the line.
TEST_F(InfoLogTest, MessageIsCutAt159Characters)
{
    vornLogInfo("f", 1, "%s", std::string(400, 'm').c_str());
    std::string text = read();
    EXPECT_NE(text.find(std::string(159, 'm') + "[f][1]"), std::string::npos);
    EXPECT_EQ(text.find(std::string(160, 'm')), std::string::npos);
}

}  // namespace
