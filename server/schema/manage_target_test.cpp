// Where an export may deliver and an import may fetch: the sender's own node
// and a plain absolute directory outside the database store, also when a
// link leads there.
#include "server/schema/manage_target.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "server/storage/storage_env.h"

namespace {

class ManageTarget : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vorn-target-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        setStoragePathRoot(root_.c_str());
        std::filesystem::create_directories(root_ + "/ORX/vorn/store/db1_0");
        std::filesystem::create_directories(root_ + "/out");
        ASSERT_EQ(symlink((root_ + "/ORX/vorn/store").c_str(), (root_ + "/out/store_link").c_str()), 0);
    }
    void TearDown() override
    {
        setStoragePathRoot(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    std::string root_;
};

TEST_F(ManageTarget, OnlyPlainDirectoriesOutsideTheStoreAreAllowed)
{
    struct Case {
        std::string dir;
        bool allowed;
    };
    const Case cases[] = {
        {"/tmp/exports", true},
        {"/tmp/exports/", true},
        {root_ + "/out", true},
        {"relative/dir", false},
        {"", false},
        {"/", false},
        {"/tmp/../ORX/vorn/store", false},
        {"/tmp/./x", false},
        {"/ORX/vorn", false},
        {"/ORX/vorn/store", false},
        {"/ORX/vorn/cache/db1", false},
        {"/ORX/zozove_data/vorn_export_tar", false},
        {root_ + "/ORX/vorn/store/db1_0", false},
        // A link that leads into the store.
        {root_ + "/out/store_link", false},
        {root_ + "/out/store_link/db1_0", false},
        // A name that only begins like the store is elsewhere.
        {"/ORX/vornish", true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(isManageDirAllowed(c.dir.c_str()), c.allowed) << c.dir;
    }
    EXPECT_FALSE(isManageDirAllowed(nullptr));
}

}  // namespace
