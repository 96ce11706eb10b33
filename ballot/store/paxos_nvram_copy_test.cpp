// Moving the log files left in an NVRAM directory back to disk before start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ballot/lib/paxos_engine_test_support.h"

namespace {

// Runs the move on real temporary directories and judges it by return code, file contents and
// which files remain on each side. The helper returns a whole file as a string, and an empty one
// if the file cannot be opened, so a file that never arrived fails the content comparison.
std::string readAll(const std::string &path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The disk already holds a paxos_db_1.log with "old", so reading "one" afterwards proves that the
// move replaces an existing file. The epoch file must stay behind.
TEST(PaxosNvramCopy, LogFilesMoveToTheDiskDirectoryAndNothingElse)
{
    zult_test::TempDir nv;
    zult_test::TempDir disk;
    nv.write("paxos_db_1.log", "one");
    nv.write("paxos_db_2.log", "two");
    nv.write("paxos_db_1.epoch", "keep");
    disk.write("paxos_db_1.log", "old");
    std::string from = nv.path() + "/paxos_db";
    std::string to = disk.path() + "/paxos_db";
    ASSERT_EQ(paxosCpNvramDBToDisk(from.data(), to.data()), 0);
    EXPECT_EQ(readAll(disk.file("paxos_db_1.log")), "one");
    EXPECT_EQ(readAll(disk.file("paxos_db_2.log")), "two");
    EXPECT_FALSE(std::filesystem::exists(disk.file("paxos_db_1.epoch")));
    EXPECT_FALSE(std::filesystem::exists(nv.file("paxos_db_1.log")));
    EXPECT_FALSE(std::filesystem::exists(nv.file("paxos_db_2.log")));
    EXPECT_TRUE(std::filesystem::exists(nv.file("paxos_db_1.epoch")));
}

TEST(PaxosNvramCopy, PathsAreNeverInterpretedAndNeedASeparator)
{
    zult_test::TempDir nv;
    zult_test::TempDir disk;
    char noSep[] = "paxos_db";
    std::string to = disk.path() + "/p";
    EXPECT_EQ(paxosCpNvramDBToDisk(noSep, to.data()), 1);
    // Shell syntax in a directory name is only a name.
    std::string oddDir = nv.path() + "/d;touch pwned;$(touch pwned2)";
    ASSERT_TRUE(std::filesystem::create_directory(oddDir));
    // The temporary stream closes at the end of this statement, so the content is written before
    // the move starts.
    std::ofstream(oddDir + "/a.log") << "x";
    std::string odd = oddDir + "/paxos_db";
    EXPECT_EQ(paxosCpNvramDBToDisk(odd.data(), to.data()), 0);
    EXPECT_FALSE(std::filesystem::exists("pwned2"));
    EXPECT_FALSE(std::filesystem::exists(disk.file("pwned")));
    // The file arrives although its name does not begin with "paxos_db": the last part of the
    // source path does not limit what moves.
    EXPECT_TRUE(std::filesystem::exists(disk.file("a.log")));
    // A missing source directory is a failure and removes nothing.
    std::string missing = nv.path() + "/none/p";
    EXPECT_EQ(paxosCpNvramDBToDisk(missing.data(), to.data()), 1);
}

}  // namespace
