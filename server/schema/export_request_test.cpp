// The parts of an export that stand without a running database: the serial
// number file of the package, the packing script (the repository's stand-in,
// run for real) and the removal of the working directories.
#include "server/schema/export_request.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/proto/vorn_msg_code.h"
#include "server/storage/instance/db_inst_record.h"
#include "server/storage/storage_cmd.h"
#include "server/storage/storage_env.h"

namespace fs = std::filesystem;

namespace {

std::string scriptSourceDir()
{
    fs::path here(__FILE__);
    return (here.parent_path().parent_path().parent_path() / "scripts" / "orx").string();
}

std::string readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// The members of a packed file, as tar lists them.
std::vector<std::string> members(const std::string &tarFile)
{
    std::vector<std::string> out;
    std::string cmd = "tar -tzf '" + tarFile + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char line[512];
    while (fgets(line, sizeof(line), p) != nullptr) {
        std::string s(line);
        s.erase(s.find_last_not_of("\n") + 1);
        out.push_back(s);
    }
    pclose(p);
    std::sort(out.begin(), out.end());
    return out;
}

class ExportParts : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vorn-export-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        base_ = root_ + "/base";
        fs::create_directories(base_ + "/" + VORN_EXPORT_CONTENT_DIR);
        fs::create_directories(root_ + "/ORX/script");
        fs::copy(scriptSourceDir(), root_ + "/ORX/script", fs::copy_options::recursive);
        setStoragePathRoot(root_.c_str());
        setVornStorageCmdRunner({});
    }
    void TearDown() override
    {
        setStoragePathRoot(nullptr);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    std::string content(const char *name) { return base_ + "/" + VORN_EXPORT_CONTENT_DIR + "/" + name; }
    std::string root_;
    std::string base_;
};

TEST_F(ExportParts, TheSerialNumberFileHoldsOneLineWithoutEndAndOnlyItsOwnerReadsIt)
{
    ASSERT_EQ(saveCurProductSN("2102351HLV10J7000011", base_.c_str()), 0);
    std::string path = content(VORN_EXPORT_SN_FILE);
    EXPECT_EQ(readAll(path), "SN=2102351HLV10J7000011");
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ExportParts, TheSerialNumberFileIsNeverWrittenThroughALink)
{
    std::string victim = root_ + "/victim";
    writeFile(victim, "keep");
    ASSERT_EQ(symlink(victim.c_str(), content(VORN_EXPORT_SN_FILE).c_str()), 0);
    EXPECT_EQ(saveCurProductSN("SN1", base_.c_str()), -1);
    EXPECT_EQ(readAll(victim), "keep");
}

TEST_F(ExportParts, ThePackageHoldsTheRegularFilesFlatAndTheWorkingDirectoriesGo)
{
    writeFile(content("vorn_metadata.db"), "meta");
    writeFile(content("db1"), "one");
    ASSERT_EQ(saveCurProductSN("SN1", base_.c_str()), 0);
    // Neither a link nor a directory becomes a member.
    ASSERT_EQ(symlink("/etc/passwd", content("evil").c_str()), 0);
    fs::create_directories(content("sub"));
    std::string out = root_ + "/client";
    fs::create_directories(out);
    // The client is this node: the package is copied into its directory.
    ASSERT_EQ(transportDbFile(base_.c_str(), "db1", 0, out.c_str(), VORN_EXPORT_TRANSFER_NUMBER), 0);
    std::string pkg = out + "/db1.tgz";
    ASSERT_TRUE(fs::exists(pkg));
    EXPECT_EQ(members(pkg), (std::vector<std::string> {"ExportProductSN.ini", "db1", "vorn_metadata.db"}));
    fs::create_directories(root_ + "/unpacked");
    ASSERT_EQ(system(("tar -xzf '" + pkg + "' -C '" + root_ + "/unpacked'").c_str()), 0);
    EXPECT_EQ(readAll(root_ + "/unpacked/db1"), "one");
    EXPECT_EQ(readAll(root_ + "/unpacked/ExportProductSN.ini"), "SN=SN1");

    ASSERT_EQ(cleanExportTmpFile(base_.c_str()), 0);
    EXPECT_FALSE(fs::exists(base_ + "/" + VORN_EXPORT_CONTENT_DIR));
    EXPECT_FALSE(fs::exists(base_ + "/" + VORN_EXPORT_TAR_DIR));
    EXPECT_TRUE(fs::exists("/etc/passwd"));
}

TEST_F(ExportParts, AFailedPackingDeliversNothing)
{
    writeFile(content("db1"), "one");
    writeFile(root_ + "/ORX/script/fail.conf", "vorn_compress_db_file.sh\n");
    std::string out = root_ + "/client";
    fs::create_directories(out);
    EXPECT_EQ(transportDbFile(base_.c_str(), "db1", 0, out.c_str(), VORN_EXPORT_TRANSFER_NUMBER), -1);
    EXPECT_FALSE(fs::exists(out + "/db1.tgz"));
}

TEST_F(ExportParts, AnOptionPastTheTableIsRefusedBeforeAnythingIsMade)
{
    fs::remove_all(base_);
    EXPECT_EQ(exportVornFile(0, "/tmp", "db1", 2, base_.c_str()), -1);
    EXPECT_FALSE(fs::exists(base_ + "/" + VORN_EXPORT_CONTENT_DIR));
}

// Only a disk database is exported by name: a view or in-memory one is
// refused as no disk database, and a name no instance has is left to the
// admission, which answers that it does not exist.
TEST(ExportKind, OnlyADiskDatabaseIsExportedByName)
{
    struct Row {
        u32 storeType;
        s32 answer;
    } rows[] = {
        {DB_STORE_DISK, 0},
        {DB_STORE_VIEW, VORN_ERR_NOT_DISK_DB},
        {DB_STORE_MEMORY, VORN_ERR_NOT_DISK_DB},
        {DB_STORE_UNKNOWN, 0},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(exportKindCheck(r.storeType), r.answer) << r.storeType;
    }
}

}  // namespace
