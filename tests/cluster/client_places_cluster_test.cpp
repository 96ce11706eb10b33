// vornc as a newcomer meets it, on real nodes:
// - run on a node that is not the master, an export puts its package where
//   the answer says, inside /ORX or outside it, an import reads the path the
//   user gives, and a place the transfer cannot reach is refused with why;
//   refusals of names, tables, views and server tables say what is true;
// - writes from standard input are kept in flight from one process and
//   answered in input order, one line each;
// - a command line is checked before any node is asked.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN) && defined(VORNC_BIN)

class ClientPlaces : public ClusterFixture<> {
protected:
    ClientPlaces() : ClusterFixture("vcplace", VORNC_BIN, 30) {}
    std::string nodeDir(int node, const std::string &path) const
    {
        return dir_->path() + "/node" + std::to_string(node) + path;
    }
};

TEST_F(ClientPlaces, PackagesLandWhereTheAnswerSaysAndRefusalsSayWhy)
{
    ASSERT_FALSE(upServing(2).empty());
    // Node 1 is not the master: the master delivers to it and fetches from it.
    for (const char *setup : {"createdb d1 disk_database", "createdb p1 vp_database",
                              "createdb v1 vp_database --view p1 --tables vp_item", "createtable d1 extra_tbl disk_item"}) {
        RunResult r = dir_->vorncIn(1, setup);
        ASSERT_TRUE(has(r.out, "\nok\n")) << setup << "\n" << r.out;
    }
    ASSERT_TRUE(has(dir_->vorncWhileBusy(0, "set d1 insert disk_item k1 amount 5").out, "ok"));
    // A place outside /ORX is the machine's, the same on every node.
    const std::string shared = dir_->path() + "/shared";
    std::filesystem::create_directories(shared);
    std::ofstream(shared + "/afile") << "x";
    std::ofstream(shared + "/empty.conf").close();

    struct Case {
        const char *what;
        std::string args;
        std::string host;     // run on the host with this environment (vornc speaks as node 0
                              // there); "-": inside node 1
        int status;
        std::string says;
        std::string fileThere;  // a file the command leaves, as the host sees it
        std::string notThere;   // where it must not land
    };
    const std::string d1 = dir_->openDbId(0, "d1");  // asked of the master
    const Case cases[] = {
        {"a write to a database named by its id", "set " + d1 + " insert disk_item k2 amount 6", "-", 0, "\nok\n",
         "", ""},
        {"export outside /ORX", "export " + shared + "/out d1", "-", 0,
         "package " + shared + "/out/d1.tgz on node 1\n", shared + "/out/d1.tgz", nodeDir(1, shared + "/out/d1.tgz")},
        {"import outside /ORX", "import " + shared + "/out/d1.tgz d1", "-", 0, "\nok\n", "", ""},
        {"export inside /ORX", "export /ORX/pkgs d1", "-", 0, "package /ORX/pkgs/d1.tgz on node 1\n",
         nodeDir(1, "/ORX/pkgs/d1.tgz"), nodeDir(0, "/ORX/pkgs/d1.tgz")},
        {"import inside /ORX", "import /ORX/pkgs/d1.tgz d1", "-", 0, "\nok\n", "", ""},
        {"export from the host", "--cluster " + dir_->path() + " export /ORX/hostpkgs d1", " ", 0,
         "package /ORX/hostpkgs/d1.tgz on node 0 (on this host " + nodeDir(0, "/ORX/hostpkgs/d1.tgz") + ")",
         nodeDir(0, "/ORX/hostpkgs/d1.tgz"), ""},
        {"a file where the directory would be", "export " + shared + "/afile/sub d1", "-", 1,
         shared + "/afile is not a directory", "", ""},
        {"no such package", "import " + shared + "/none.tgz d1", "-", 1, "there is no file " + shared + "/none.tgz",
         "", ""},
        {"a relative package path", "import out/d1.tgz d1", "-", 1, "out/d1.tgz is not an absolute path", "", ""},
        {"a package among the servers' files", "import /ORX/vorn/d1.tgz d1", "-", 1,
         "/ORX/vorn/d1.tgz lies in the servers' own files (/ORX/vorn)", "", ""},
        {"a table made under a new name, deleted without its object", "deletetable d1 extra_tbl", "-", 1,
         "a table created under a new name needs --object", "", ""},
        {"the same with its object", "deletetable d1 extra_tbl --object disk_item", "-", 0, "\nok\n", "", ""},
        {"a scan of the deleted table", "scan d1 extra_tbl --object disk_item", "-", 1,
         "error VORN_ERR_NOT_DISK_DB (12): not a disk database, or the table does not exist there or may not be "
         "modified\n  this database holds no table extra_tbl",
         "", ""},
        {"a scan of a table outside a view", "scan v1 vp_other", "-", 1,
         "this database holds no table vp_other: it was deleted or never created here, or the database is a view",
         "", ""},
        {"a delete of a parent with views", "deletedb p1", "-", 1, "view databases hang on p1", "", ""},
        {"a server table", "scan 0 db_instance_record", "-", 1,
         "db_instance_record is one of the server's own tables", "", ""},
        // Where vornc has no descriptions it knows nothing of any table.
        {"a server table, no descriptions here", "--cluster " + dir_->path() + " scan 0 db_instance_record",
         "VORN_OBJECTS_CONF=" + shared + "/empty.conf", 1, "error VORN_ERR_REQ_REFUSED (20)", "", ""},
        {"a backup without a configuration database", "backupcfg", "-", 1,
         "error VORN_ERR_DB_NOT_EXIST (3): no configuration database to back up", "", ""},
        // The client tells a refused name by the rule the server applies.
        {"a name holding ..", "createdb a..b disk_database", "-", 1,
         "starts with a letter, digit or _; it holds no .. and is none of vorn", "", ""},
        {"a name that stands for all databases", "createdb vorn disk_database", "-", 1,
         "is none of vorn, VORN_DB_DEFAULT_NAME and ExportProductSN.ini", "", ""},
    };
    for (const Case &c : cases) {
        RunResult r = c.host != "-"
                          ? run({"/bin/sh", "-c", c.host + " " + VORNC_BIN + " --timeout 30 " + c.args + " 2>&1"})
                          : dir_->vorncIn(1, c.args);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out;
        EXPECT_TRUE(has(r.out, c.says)) << c.what << "\n" << r.out;
        // A refusal carries no hint that a table is missing unless one is.
        EXPECT_EQ(has(r.out, "no database type has a table"), has(c.says, "needs --object")) << c.what << "\n"
                                                                                            << r.out;
        if (!c.fileThere.empty()) {
            EXPECT_TRUE(std::filesystem::exists(c.fileThere)) << c.what;
        }
        if (!c.notThere.empty()) {
            EXPECT_FALSE(std::filesystem::exists(c.notThere)) << c.what;
        }
    }
    // The imports above brought the exported row back.
    RunResult row = dir_->vorncWhileBusy(0, "scan d1 disk_item");
    EXPECT_TRUE(has(row.out, "k1       | 5")) << row.out;
}

class ClientStdin : public ClusterFixture<> {
protected:
    ClientStdin() : ClusterFixture("vcstdin", VORNC_BIN, 30) {}
};

// The server's answers to writes come late (a delay on its replies): one
// write at a time would wait that long for each, writes kept in flight wait
// about once. Every answer is one line, in input order, and writes to one key
// are applied in input order.
TEST_F(ClientStdin, WritesStayInFlightAndAnswersComeInInputOrder)
{
    RunResult up = vc({"up", "1", "--timeout", "90", "--wait-master", "--program", VORN_SERVER_BIN});
    ASSERT_EQ(up.status, 0) << up.out;
    RunResult created = dir_->vorncWhileBusy(0, "createdb s1 disk_database");
    ASSERT_TRUE(has(created.out, "ok")) << created.out;
    RunResult warm = dir_->vorncWhileBusy(0, "set s1 insert disk_item warm amount 1");
    ASSERT_TRUE(has(warm.out, "ok")) << warm.out;

    std::vector<std::string> lines;
    std::vector<std::string> want;  // each line's answer
    for (int i = 0; i < 30; i++) {
        lines.push_back("insert disk_item s" + std::to_string(i) + " amount " + std::to_string(i));
        want.push_back("ok");
    }
    // A repeated key, an unknown table (its refusal and why on one line),
    // and a line that is no write, each answered in its place; then the
    // updates of the rows written above, applied after them.
    lines.push_back("insert disk_item s1 amount 9");
    want.push_back("error VORN_ERR_KEY_EXIST (5)");
    lines.push_back("insert nosuch k1 amount 1");
    want.push_back("no database type has a table nosuch");
    lines.push_back("bogus s2");
    want.push_back("a write starts with insert, update or delete");
    for (int i = 0; i < 30; i++) {
        lines.push_back("update disk_item s" + std::to_string(i) + " amount " + std::to_string(1000 + i));
        want.push_back("ok");
    }
    lines.push_back("delete disk_item s3");
    want.push_back("ok");
    const std::string input = dir_->path() + "/writes.txt";
    {
        std::ofstream out(input);
        for (const std::string &l : lines) {
            out << l << "\n";
        }
    }
    const long delayMs = 1000;
    ASSERT_EQ(vc({"fault", "set", "delay " + std::to_string(delayMs) + " opcode 45 kind reply"}).status, 0);
    auto start = std::chrono::steady_clock::now();
    RunResult r = dir_->vc({"exec", "0", "/bin/sh", "-c", dir_->vorncShell("--node 0 set s1 --stdin") + " < " + input});
    long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count();
    ASSERT_EQ(vc({"fault", "clear"}).status, 0);
    EXPECT_EQ(r.status, 1) << r.out;  // the worst answer: refusals
    std::vector<std::string> got;
    for (size_t at = 0; at < r.out.size();) {
        size_t end = r.out.find('\n', at);
        got.push_back(r.out.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? r.out.size() : end + 1;
    }
    ASSERT_EQ(got.size(), lines.size()) << r.out;
    for (size_t i = 0; i < lines.size(); i++) {
        std::string prefix = std::to_string(i + 1) + ": ";
        EXPECT_EQ(got[i].rfind(prefix, 0), 0u) << got[i];
        EXPECT_TRUE(has(got[i], want[i])) << lines[i] << " -> " << got[i];
    }
    // Far below one delay per write (that would be lines.size() * delayMs).
    EXPECT_LT(ms, (long)lines.size() * delayMs / 4) << "the writes took " << ms << " ms";
    RunResult rows = dir_->vorncIn(0, "--node 0 scan s1 disk_item --limit 100 --columns item_key,amount");
    EXPECT_TRUE(has(rows.out, "(30 rows)")) << rows.out;  // 30 written, s3 deleted, warm kept
    for (int i : {0, 1, 2, 29}) {
        EXPECT_TRUE(has(rows.out, "s" + std::to_string(i) + std::string(i < 10 ? " " : "") + "      | " +
                                      std::to_string(1000 + i)))
            << rows.out;
    }
    EXPECT_FALSE(has(rows.out, "s3 ")) << rows.out;
}

#endif

#if defined(VORNC_BIN)
// A command line is checked before any node is asked: where no cluster is
// up, a mistake in it is said as such; and types without descriptions says
// why instead of printing nothing.
TEST(ClientCommandLine, CheckedBeforeAnyNodeIsAsked)
{
    char dir[] = "/tmp/vcline.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string empty = std::string(dir) + "/objects.conf";
    std::ofstream(empty).close();
    struct Case {
        const char *args;
        const char *says;
        int status = 1;  // a bad command line; 2: no answer (no cluster reached)
    };
    const Case cases[] = {
        {"set d1", "a write starts with insert, update or delete"},
        {"scan d1", "scan needs a database (name or id) and a table"},
        {"export /tmp", "export needs a directory and a database name, or --all"},
        {"deletetable d1", "a database (name or id), a table and at most one object are needed"},
        {"types", "no database type is described in"},
        {"status", "no local cluster in /nonexistent", 2},
    };
    for (const Case &c : cases) {
        RunResult r = run({"/bin/sh", "-c",
                           "VORN_OBJECTS_CONF=" + empty + " " + VORNC_BIN + " --cluster /nonexistent " + c.args +
                               " 2>&1"});
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_TRUE(has(r.out, c.says)) << c.args << "\n" << r.out;
    }
    std::filesystem::remove_all(dir);
}
#endif

}  // namespace
