// The master's push: a consistent export put beside the node's copy under
// its hidden name, through a fallback export directory when the first cannot
// be used, never to a node the cluster manager does not see.
#include "server/replication/snapshot_push.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/replication/repl_env.h"
#include "server/replication/repl_test_support.h"

namespace fs = std::filesystem;

namespace {

struct Master {
    repltest::FactsScope scope;
    fs::path root;
    std::string first, fallback;
    s32 onlineResult = 0;
    u64 online = 0x7;
    u32 failExports = 0;  // the first n exports fail
    std::vector<std::string> exports;
    std::vector<std::pair<std::string, std::string>> puts;

    static Master *&current()
    {
        static Master *s = nullptr;
        return s;
    }

    Master()
    {
        char tmpl[] = "/tmp/repl_push_XXXXXX";
        root = mkdtemp(tmpl);
        first = (root / "zozove" / "vorn_export").string();
        fallback = (root / "store" / "vorn_export").string();
        setVornExportDirs(first.c_str(), fallback.c_str());
        current() = this;
        scope.facts.onlineNodeMap = [](u64 *map) {
            *map = current()->online;
            return current()->onlineResult;
        };
        scope.install();
        VornReplEnv env;
        env.getDbFilePath = [](u32, const char *name, char *path, u32 size) {
            snprintf(path, size, "%s/node/store/%s_0/%s", current()->root.c_str(), name, name);
            return 0;
        };
        env.exportDbToDir = [](const char *name, const char *dir) {
            Master *m = current();
            m->exports.emplace_back(dir);
            if (m->exports.size() <= m->failExports) {
                return -1;
            }
            std::ofstream(fs::path(dir) / name) << "export of " << name;
            return 0;
        };
        env.putFileToNode = [](const char *src, u16 node, const char *desDir) {
            current()->puts.emplace_back(src, desDir);
            std::error_code ec;
            fs::create_directories(desDir, ec);
            fs::copy_file(src, fs::path(desDir) / fs::path(src).filename(), ec);
            return ec || node > 7 ? -1 : 0;
        };
        installVornReplEnv(env);
    }
    ~Master()
    {
        installVornReplEnv(VornReplEnv {});
        setVornExportDirs(nullptr, nullptr);
        fs::remove_all(root);
        current() = nullptr;
    }
    fs::path dbDir(const char *name) const { return root / "node/store" / (std::string(name) + "_0"); }
    fs::path pushed(const char *name) const { return dbDir(name) / (std::string(".vorn_push.") + name); }
};

TEST(Push, ExportWaitsBesideTheNodesCopyUnderItsHiddenName)
{
    Master m;
    ASSERT_EQ(0, syncSnapshotToOtherNode(0, "a.db", 2));
    ASSERT_EQ(1u, m.puts.size());
    EXPECT_EQ(m.dbDir("a.db").string(), m.puts[0].second);
    EXPECT_FALSE(fs::exists(m.dbDir("a.db") / "a.db")) << "the node's copy is replaced only by the node";
    std::ifstream in(m.pushed("a.db"));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ("export of a.db", text);
    EXPECT_FALSE(fs::exists(m.first)) << "the export directory is removed after the push";
}

// A failed export is retried once in the second directory; both failing
// fail the push, and neither directory is left behind.
TEST(Push, SecondExportDirectoryThenFailure)
{
    {
        Master m;
        m.failExports = 1;
        ASSERT_EQ(0, syncSnapshotToOtherNode(0, "a.db", 2));
        EXPECT_EQ((std::vector<std::string> {m.first + "/a.db", m.fallback + "/a.db"}), m.exports);
        EXPECT_FALSE(fs::exists(m.first));
        EXPECT_FALSE(fs::exists(m.fallback));
    }
    {
        Master m;
        m.failExports = 2;
        EXPECT_EQ(-1, syncSnapshotToOtherNode(0, "a.db", 2));
        EXPECT_TRUE(m.puts.empty());
        EXPECT_FALSE(fs::exists(m.first));
        EXPECT_FALSE(fs::exists(m.fallback));
    }
}

// Pushes run side by side: one that ends while another is between its
// export and its transfer leaves the other's export where it is. The push
// of b.db is made inside a.db's export, after a.db's file is written.
TEST(Push, APushEndingBesideAnotherLeavesItsExport)
{
    Master m;
    static s32 inner = -2;
    VornReplEnv env = vornReplEnv();
    env.exportDbToDir = [](const char *name, const char *dir) {
        std::ofstream(fs::path(dir) / name) << "export of " << name;
        if (std::string(name) == "a.db") {
            inner = syncSnapshotToOtherNode(0, "b.db", 2);
        }
        return 0;
    };
    installVornReplEnv(env);
    ASSERT_EQ(0, syncSnapshotToOtherNode(0, "a.db", 2));
    EXPECT_EQ(0, inner);
    for (const char *name : {"a.db", "b.db"}) {
        std::ifstream in(m.pushed(name));
        std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(std::string("export of ") + name, text);
    }
    EXPECT_FALSE(fs::exists(m.first)) << "the export directory is removed once the last push is done";
}

// A node the cluster manager does not see online gets nothing; when the
// online map cannot be read the push goes on.
TEST(Push, OnlyToNodesSeenOnline)
{
    {
        Master m;
        m.online = 0x3;
        EXPECT_EQ(-1, syncSnapshotToOtherNode(0, "a.db", 2));
        EXPECT_TRUE(m.exports.empty());
    }
    {
        Master m;
        m.online = 0;
        m.onlineResult = -1;
        EXPECT_EQ(0, syncSnapshotToOtherNode(0, "a.db", 2));
    }
}

}  // namespace
