/*
 * Checks vornPathInDir against a table of directory and path pairs, then against a path that is
 * too long.
 */
#include "server/proto/vorn_path_guard.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PathGuard, RequestPathsStayInsideTheirDirectory)
{
    struct Row {
        const char *dir;
        const char *path;
        bool inside;
    };
    // The refused rows break one rule at a time, such as a ".." part, a sibling sharing the prefix
    // or a missing leading "/"; the last has the ".." in the directory itself.
    const Row rows[] = {
        {"/ORX/vorn/backup", "/ORX/vorn/backup/cfg.db", true},
        {"/ORX/vorn/backup", "/ORX/vorn/backup/sub/cfg.db", true},
        {"/ORX/vorn/backup", "/ORX/vorn/backup/../../etc/shadow", false},
        {"/ORX/vorn/backup", "/ORX/vorn/backup/./cfg.db", false},
        {"/ORX/vorn/backup", "/ORX/vorn/backupx/cfg.db", false},
        {"/ORX/vorn/backup", "/ORX/vorn/backup/", false},
        {"/ORX/vorn/backup", "/ORX/vorn/backup", false},
        {"/ORX/vorn/backup", "/ORX/vorn/backup//cfg.db", false},
        {"/ORX/vorn/backup", "ORX/vorn/backup/cfg.db", false},
        {"/ORX/vorn/backup", nullptr, false},
        {"/ORX/vorn/../backup", "/ORX/vorn/../backup/x", false},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(vornPathInDir(r.dir, r.path), r.inside) << (r.path != nullptr ? r.path : "(null)");
    }
    // 17 + 1024 = 1041 characters with otherwise plain components, so the length limit is what
    // refuses it.
    std::string longPath = "/ORX/vorn/backup/" + std::string(VORN_REQ_PATH_MAX, 'a');
    EXPECT_FALSE(vornPathInDir("/ORX/vorn/backup", longPath.c_str()));
}

}  // namespace
