// Every program of the project answers --help with its usage and does nothing
// else: it ends at once with status 0, leaves no process of its own behind,
// writes nothing where it runs, and the server takes no lock and binds no
// console port. (vorn_server once started a server for --help, and
// pxlg_dump tried to open a file named --help.) An option it does not know
// is refused the same way, with a status other than 0 and a message that
// names the option.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

struct Program {
    const char *path;
    const char *usageWord;  // a word its usage prints
};

const Program kPrograms[] = {
    {VORN_SERVER_BIN, "usage: vorn_server"},   {VORNC_BIN, "usage: vornc"},
    {VORN_CLUSTER_BIN, "usage: vorn_cluster"}, {VORN_MONITOR_BIN, "usage: vorn_monitor"},
    {DIAGNOSE_BIN, "usage: diagnose"},         {PXLG_DUMP_BIN, "usage: pxlg_dump"},
    {BALLOT_NODE_BIN, "usage: ballot_node"},
};

struct HelpRun {
    int status = -1;
    bool ended = false;
    bool groupGone = false;
    std::string out;
};

// Runs "PATH OPTION" in dir, in a process group of its own, and waits at
// most 10 s for it; a program still running then is killed with its group.
HelpRun runHelp(const char *path, const std::string &dir, const std::string &outFile, const char *option = "--help")
{
    HelpRun r;
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (chdir(dir.c_str()) != 0 || freopen(outFile.c_str(), "w", stdout) == nullptr ||
            dup2(fileno(stdout), STDERR_FILENO) < 0) {
            _exit(127);
        }
        execl(path, path, option, static_cast<char *>(nullptr));
        _exit(127);
    }
    setpgid(pid, pid);
    int status = 0;
    for (int i = 0; i < 1000; i++) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            r.ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!r.ended) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Nothing of the program's group lives on once it has ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r.groupGone = kill(-pid, 0) != 0 && errno == ESRCH;
    if (!r.groupGone) {
        kill(-pid, SIGKILL);
    }
    FILE *f = fopen(outFile.c_str(), "r");
    char buf[4096];
    size_t n = 0;
    while (f != nullptr && (n = fread(buf, 1, sizeof(buf), f)) > 0) {
        r.out.append(buf, n);
    }
    if (f != nullptr) {
        fclose(f);
    }
    return r;
}

bool exists(const char *path)
{
    struct stat st {};
    return stat(path, &st) == 0;
}

// A directory of the test's own holding an empty working directory for the
// programs; removed at the end.
struct Scratch {
    Scratch()
    {
        char tmpl[] = "/tmp/vorn_help.XXXXXX";
        dir = mkdtemp(tmpl) != nullptr ? tmpl : "";
        work = dir + "/work";
        fs::create_directory(work);
    }
    ~Scratch() { fs::remove_all(dir); }
    std::string dir;
    std::string work;
};

TEST(ProgramHelp, EveryProgramPrintsItsUsageAndDoesNothingElse)
{
    Scratch scratch;
    ASSERT_FALSE(scratch.dir.empty());
    const std::string &dir = scratch.dir;
    const std::string &work = scratch.work;
    // The server's first act is its lock file; a server that started would
    // have made it (when it was not there before).
    const char *lock = "/ORX/data/Infrastructure/vorn/tmp/vorn_runing_lock_file";
    const bool lockBefore = exists(lock);
    for (const Program &p : kPrograms) {
        SCOPED_TRACE(p.path);
        HelpRun r = runHelp(p.path, work, dir + "/out");
        EXPECT_TRUE(r.ended) << "still running 10 s after --help";
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(r.groupGone) << "left a process running";
        EXPECT_NE(r.out.find(p.usageWord), std::string::npos) << r.out;
        EXPECT_TRUE(fs::is_empty(work)) << "wrote into its working directory";
    }
    if (!lockBefore) {
        EXPECT_FALSE(exists(lock)) << "the server took its lock for --help";
    }
}

// "--bogus" is no option of any program: each says so by name (its usage
// may follow), ends at once with a failure status and starts nothing.
TEST(ProgramHelp, EveryProgramRefusesAnUnknownOptionByName)
{
    Scratch scratch;
    ASSERT_FALSE(scratch.dir.empty());
    for (const Program &p : kPrograms) {
        SCOPED_TRACE(p.path);
        HelpRun r = runHelp(p.path, scratch.work, scratch.dir + "/out", "--bogus");
        EXPECT_TRUE(r.ended) << "still running 10 s after --bogus";
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_TRUE(r.groupGone) << "left a process running";
        EXPECT_NE(r.out.find("--bogus"), std::string::npos) << "the refusal does not name the option: " << r.out;
        EXPECT_EQ(r.out.find("cannot open"), std::string::npos) << "taken for a file: " << r.out;
        EXPECT_TRUE(fs::is_empty(scratch.work)) << "wrote into its working directory";
    }
}

}  // namespace
