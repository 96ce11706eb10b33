// The transfer stand-in: its reading of where it lies, of a node's paths,
// of nodes.map and fail.conf, and the program itself run as a node runs it
// (its copy between node roots is run through the server's own command
// runner in the storage scripts' test).
#include "tools/node_transfer/node_transfer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/test_tmpdir.h"

namespace {

using node_transfer::Place;

TEST(NodeTransfer, PlaceOfTheProgram)
{
    struct Row {
        const char *argv0, *cwd, *dirSetting, *nameSetting;
        const char *name, *stubDir, *root;
    } rows[] = {
        {"/n/node1/ORX/script/os_get_file.sh", "/x", "", "", "os_get_file.sh", "/n/node1/ORX/script", "/n/node1"},
        {"/ORX/script/os_put_file.sh", "/x", "", "", "os_put_file.sh", "/ORX/script", ""},
        {"os_put_file.sh", "/r/ORX/script", "", "", "os_put_file.sh", "/r/ORX/script", "/r"},
        {"script/os_put_file.sh", "/r/ORX", "", "", "os_put_file.sh", "/r/ORX/script", "/r"},
        {"/t/os_put_file.sh", "/x", "", "", "os_put_file.sh", "/t", ""},
        {"/t/prog", "/x", "/n/ORX/script", "os_get_file.sh", "os_get_file.sh", "/n/ORX/script", "/n"},
    };
    for (const Row &r : rows) {
        Place p = node_transfer::placeOf(r.argv0, r.cwd, r.dirSetting, r.nameSetting);
        EXPECT_EQ(p.name, r.name) << r.argv0;
        EXPECT_EQ(p.stubDir, r.stubDir) << r.argv0;
        EXPECT_EQ(p.root, r.root) << r.argv0;
    }
}

TEST(NodeTransfer, NodePathsUnderTheRootAndTheMachines)
{
    struct Row {
        const char *path, *mapped;
    } rows[] = {
        {"/ORX", "/n/ORX"},
        {"/ORX/vorn/store/a", "/n/ORX/vorn/store/a"},
        {"/startup_disk/x", "/n/startup_disk/x"},
        {"/ORXY/a", "/ORXY/a"},
        {"/startup_diskette", "/startup_diskette"},
        {"/tmp/pkg.tgz", "/tmp/pkg.tgz"},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(node_transfer::nodePath("/n", r.path), r.mapped) << r.path;
    }
}

TEST(NodeTransfer, NodesMapAndFailConf)
{
    const std::string map = "10.0.0.1 /n/node0\n10.0.0.12 /n/node2 extra\n\n10.0.0.1 /n/later\n";
    EXPECT_EQ(node_transfer::rootOf(map, "10.0.0.1"), "/n/node0");
    EXPECT_EQ(node_transfer::rootOf(map, "10.0.0.12"), "/n/node2");
    EXPECT_EQ(node_transfer::rootOf(map, "10.0.0.2"), "");
    const std::string fail = "vorn_alarm.sh\nos_get_file.sh 7\nos_put_file.sh\n";
    EXPECT_EQ(node_transfer::failStatus(fail, "os_get_file.sh"), 7);
    EXPECT_EQ(node_transfer::failStatus(fail, "os_put_file.sh"), 1);
    EXPECT_EQ(node_transfer::failStatus(fail, "os_put"), 0);
    EXPECT_EQ(node_transfer::failStatus("", "os_put_file.sh"), 0);
}

class TransferProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        script_ = dir_.path() + "/ORX/script";
        std::string err;
        ASSERT_TRUE(node_transfer::installTransferProgram(VORN_TRANSFER_PROGRAM, script_, &err)) << err;
    }
    // The program run under name, as the server runs it: no shell, its
    // exit status.
    int run(const char *name, std::vector<std::string> args)
    {
        std::string path = script_ + "/" + name;
        std::vector<char *> argv {path.data()};
        for (std::string &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string read(const std::string &path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    zult_test::TempDir dir_;
    std::string script_;
};

TEST_F(TransferProgram, RecordsEveryCallAndFailsWhereAsked)
{
    EXPECT_EQ(run("os_put_file.sh", {"10.0.0.2", "/ORX/a"}), 2);
    dir_.write("ORX/script/fail.conf", "os_get_file.sh 5\n");
    dir_.write("ORX/a", "a");
    EXPECT_EQ(run("os_get_file.sh", {"10.0.0.2", "/ORX/a", "/ORX/in", "10"}), 5);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/ORX/in/a"));
    EXPECT_EQ(run("os_put_file.sh", {"10.0.0.2", "/ORX/a", "/ORX/in", "10"}), 0);
    EXPECT_EQ(read(dir_.path() + "/ORX/in/a"), "a");
    EXPECT_EQ(read(script_ + "/calls.log"), "os_put_file.sh 10.0.0.2 /ORX/a\n"
                                            "os_get_file.sh 10.0.0.2 /ORX/a /ORX/in 10\n"
                                            "os_put_file.sh 10.0.0.2 /ORX/a /ORX/in 10\n");
}

// The launcher installs the program again at every start, and a node may be
// running it then: a running program's file cannot be written over.
TEST_F(TransferProgram, InstallReplacesAProgramThatIsRunning)
{
    std::string path = script_ + "/os_put_file.sh";
    std::filesystem::copy_file("/bin/sleep", path, std::filesystem::copy_options::overwrite_existing);
    pid_t pid = fork();
    if (pid == 0) {
        execl(path.c_str(), path.c_str(), "30", static_cast<char *>(nullptr));
        _exit(127);
    }
    // Running from the file once its /proc entry names it.
    std::error_code ec;
    for (int i = 0; i < 200 && std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != path; i++) {
        usleep(10000);
    }
    std::string err;
    EXPECT_TRUE(node_transfer::installTransferProgram(VORN_TRANSFER_PROGRAM, script_, &err)) << err;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // The name now runs the transfer program: a missing source is its 1.
    EXPECT_EQ(run("os_put_file.sh", {"10.0.0.2", "/ORX/none", "/ORX/in", "10"}), 1);
}

TEST_F(TransferProgram, CopyKeepsModeAndTimesAndOverwrites)
{
    std::string other = dir_.path() + "/node1";
    dir_.write("ORX/script/nodes.map", "10.0.0.2 " + other + "\n");
    std::string src = dir_.write("ORX/f.db", "first");
    ASSERT_EQ(chmod(src.c_str(), 0640), 0);
    struct timespec times[2] = {{1000000, 0}, {2000000, 500}};
    ASSERT_EQ(utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
    ASSERT_EQ(run("os_put_file.sh", {"10.0.0.2", "/ORX/f.db", "/ORX/deep/in", "10"}), 0);
    std::string copy = other + "/ORX/deep/in/f.db";
    struct stat st {};
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 2000000);
    EXPECT_EQ(read(copy), "first");
    // A longer file first, then a shorter one: nothing of the first is left.
    dir_.write("ORX/f.db", "2nd");
    ASSERT_EQ(run("os_put_file.sh", {"10.0.0.2", "/ORX/f.db", "/ORX/deep/in", "10"}), 0);
    EXPECT_EQ(read(copy), "2nd");
    // A directory is no file to transfer.
    std::filesystem::create_directories(other + "/ORX/d");
    EXPECT_EQ(run("os_get_file.sh", {"10.0.0.2", "/ORX/d", "/ORX/got", "10"}), 1);
}

}  // namespace
