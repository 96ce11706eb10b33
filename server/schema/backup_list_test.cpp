/*
 * Runs the backup lists against temporary directories: loading a directory, adding names past the
 * limit and printing the listing. The first two tests compare the directory's contents as well as
 * the list, since a dropped entry must take its file with it.
 */
#include "server/schema/backup_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/test_tmpdir.h"
#include "server/proto/vorn_mem.h"
#include "server/schema/backup_test_support.h"

using backup_test::entries;
using backup_test::listed;

namespace {

class BackupListTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // This list is global and outlives the fixture, so names left in it would show up in a
        // later test of the same process.
        clearDbBackupFileList(&s_vornDbBackupFileList);
        clearDbBackupFileList(&list_);
    }
    zult_test::TempDir tmp_;
    BackupFileList list_;
};

// At start the list keeps the three last files in name order and deletes the
// others; what is not a regular file (an interrupted run's staging
// directory, a link) is removed.
TEST_F(BackupListTest, LoadKeepsTheThreeNewestAndRemovesWhatIsNoFile)
{
    // Written out of order, so the result depends on the sort by name. Loading adds 01, 02 and 03,
    // then 04 pushes out 01.
    for (const char *n : {"backup-2026-01-04-00-00-00.tar", "backup-2026-01-01-00-00-00.tar",
                          "backup-2026-01-03-00-00-00.tar", "backup-2026-01-02-00-00-00.tar"}) {
        tmp_.write(n, "x");
    }
    // The name sorts after the four files, so listing it would push out a real backup. The inner
    // db_0 means that removal has to be recursive.
    std::filesystem::create_directories(tmp_.file("backup-2026-01-05-00-00-00/db_0"));
    zult_test::TempDir elsewhere;
    std::string target = elsewhere.write("precious", "keep me");
    // The target is a regular file, so a check that followed the link would list it as a backup.
    ASSERT_EQ(symlink(target.c_str(), tmp_.file("backup-2026-01-06-00-00-00.tar").c_str()), 0);
    std::filesystem::create_directories(elsewhere.file("empty"));
    ASSERT_EQ(uploadDbBackupFileList(elsewhere.file("empty").c_str(), &list_), 0)
        << "an empty directory is an empty list";
    EXPECT_TRUE(listed(list_).empty());

    ASSERT_EQ(uploadDbBackupFileList(tmp_.path().c_str(), &list_), 0);
    const std::vector<std::string> kept {"backup-2026-01-02-00-00-00.tar", "backup-2026-01-03-00-00-00.tar",
                                         "backup-2026-01-04-00-00-00.tar"};
    EXPECT_EQ(listed(list_), kept);
    EXPECT_EQ(entries(tmp_.path()), kept);
    EXPECT_EQ(entries(elsewhere.path()), (std::vector<std::string> {"empty", "precious"}))
        << "a link is removed, never what it points at";
}

TEST_F(BackupListTest, AFourthFileDeletesTheOldestAndASecondWriteOfOneNameIsListedOnce)
{
    for (const char *n : {"a.tar", "b.tar", "c.tar"}) {
        tmp_.write(n, "x");
        ASSERT_EQ(addToBackupFileList(n, &list_, tmp_.path().c_str()), 0);
    }
    // The same name written again within one second: listed once, as the
    // newest, and its file is not deleted when it would be "oldest".
    ASSERT_EQ(addToBackupFileList("a.tar", &list_, tmp_.path().c_str()), 0);
    EXPECT_EQ(listed(list_), (std::vector<std::string> {"b.tar", "c.tar", "a.tar"}));
    tmp_.write("d.tar", "x");
    // The list is b, c, a at this point, so b.tar is deleted, while a.tar stays although it was
    // added first.
    ASSERT_EQ(addToBackupFileList("d.tar", &list_, tmp_.path().c_str()), 0);
    EXPECT_EQ(listed(list_), (std::vector<std::string> {"c.tar", "a.tar", "d.tar"}));
    EXPECT_EQ(entries(tmp_.path()), (std::vector<std::string> {"a.tar", "c.tar", "d.tar"}));
    std::string name;
    EXPECT_EQ(getBackupFileListById(&list_, 2, &name), 0);
    EXPECT_EQ(name, "d.tar");
    // Three entries have the indexes 0 to 2, so 3 is the first one past the end.
    EXPECT_EQ(getBackupFileListById(&list_, 3, &name), -1);
    EXPECT_EQ(addToBackupFileList("", &list_, tmp_.path().c_str()), -1);
    // 300 characters are over the 255 that fit, and the name is refused before the list is
    // touched.
    EXPECT_EQ(addToBackupFileList(std::string(300, 'n').c_str(), &list_, tmp_.path().c_str()), -1);
}

TEST_F(BackupListTest, ListingNamesEachFileWithItsIdOldestFirst)
{
    char *text = nullptr;
    ASSERT_EQ(getAllBackupFiles(&text), 0);
    EXPECT_STREQ(text, "");
    // The text is the caller's to free even when it is empty, and must be freed before text is
    // reused.
    freeVornMemSub(text);
    // No such files exist in the directory: adding a name does not look for its file, and two
    // entries stay below the limit, so nothing is deleted.
    ASSERT_EQ(addToBackupFileList("backup-1.tar", &s_vornDbBackupFileList, tmp_.path().c_str()), 0);
    ASSERT_EQ(addToBackupFileList("backup-2.tar", &s_vornDbBackupFileList, tmp_.path().c_str()), 0);
    ASSERT_EQ(getAllBackupFiles(&text), 0);
    EXPECT_STREQ(text, "fileId:0, fileName:backup-1.tar\nfileId:1, fileName:backup-2.tar\n");
    freeVornMemSub(text);
    EXPECT_EQ(getAllBackupFiles(nullptr), -1);
}

}  // namespace
