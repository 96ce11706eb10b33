/*
 * Runs the command wrappers against the real tools under /bin, inside temporary directories, and
 * checks results mostly by the files left behind. The first group drives __zul_execv alone: the
 * raw wait status, the redirection and the descriptors a child gets. The second goes through the
 * ZULT_Cmd functions, where a non-zero status turns into -1 and a log line, which a SysLogCapture
 * object lets the test inspect.
 */
#include "platform/file_cmd.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/syslog_line.h"
#include "platform/test_tmpdir.h"

using zult_test::TempDir;

namespace {

bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Vectors take char * while the texts are const; the cast only serves the type, as __zul_execv
// passes the strings on without writing to them.
char *arg(const char *text)
{
    return const_cast<char *>(text);
}

} // namespace

TEST(ZulExecv, RunsVectorWithoutShellAndReturnsWaitStatus)
{
    TempDir dir;
    // A shell would expand the "$(...)": run without one, it is a plain name.
    std::string odd = dir.file("$(touch x)");
    char *touch[] = {arg("/bin/touch"), arg(odd.c_str()), nullptr};
    EXPECT_EQ(__zul_execv(touch, nullptr, -1), 0);
    EXPECT_TRUE(exists(odd));
    // A relative name, so this looks in the current directory, where an expanded command would
    // have left its file.
    EXPECT_FALSE(exists("x"));

    char *fail[] = {arg("/bin/sh"), arg("-c"), arg("exit 2"), nullptr};
    // The wait status carries the exit code in its second byte: exit 2 gives 512.
    EXPECT_EQ(__zul_execv(fail, nullptr, -1), 2 << 8);

    // No path search: a bare name does not exec.
    char *bare[] = {arg("true"), nullptr};
    // A program that cannot be found is reported like an exit with 127, not as -1, so the wait
    // macros can still take the status apart.
    s32 status = __zul_execv(bare, nullptr, -1);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);

    EXPECT_EQ(__zul_execv(nullptr, nullptr, 0), -1);
    char *empty[] = {nullptr};
    EXPECT_EQ(__zul_execv(empty, nullptr, 0), -1);
}

TEST(ZulExecv, OutputRedirection)
{
    struct Case {
        s32 type;
        std::string inFile;
    };
    // With both streams redirected they share one open file and thus one offset, which is why
    // "err" lands behind "out" and does not overwrite it. Type 7 selects no redirection, so the
    // file stays empty.
    const Case cases[] = {
        {ZULT_EXEC_OUT_STDOUT, "out\n"},
        {ZULT_EXEC_OUT_STDERR, "err\n"},
        {ZULT_EXEC_OUT_BOTH, "out\nerr\n"},
        {7, ""},
    };
    TempDir dir;
    for (const auto &c : cases) {
        // Created beforehand because __zul_execv opens the output without O_CREAT; the type in the
        // name gives each case its own file.
        std::string out = dir.write("out" + std::to_string(c.type), "");
        char *argv[] = {arg("/bin/sh"), arg("-c"), arg("echo out; echo err >&2"), nullptr};
        EXPECT_EQ(__zul_execv(argv, out.c_str(), c.type), 0);
        EXPECT_EQ(TempDir::read(out), c.inFile) << c.type;
    }
}

TEST(ZulExecv, UnopenableOutputRunsWithoutRedirection)
{
    TempDir dir;
    zult::SysLogCapture log;
    std::string marker = dir.file("ran");
    std::string script = "touch '" + marker + "'";
    char *argv[] = {arg("/bin/sh"), arg("-c"), arg(script.c_str()), nullptr};
    // Its directory is missing, so opening fails; the marker file then proves that the command ran
    // all the same.
    std::string missing = dir.file("no/such/file");
    EXPECT_EQ(__zul_execv(argv, missing.c_str(), ZULT_EXEC_OUT_BOTH), 0);
    EXPECT_TRUE(exists(marker));
    EXPECT_TRUE(log.contains("open file " + missing + " failed"));
}

TEST(ZulExecv, ChildSeesOnlyItsRedirection)
{
    // The output file reaches the child as its standard output only: no extra
    // descriptor of it stays open across exec.
    TempDir dir;
    std::string out = dir.write("fds", "");
    char *argv[] = {arg("/bin/ls"), arg("-l"), arg("/proc/self/fd/"), nullptr};
    EXPECT_EQ(__zul_execv(argv, out.c_str(), ZULT_EXEC_OUT_STDOUT), 0);
    std::string listing = TempDir::read(out);
    // ls prints each descriptor as a link to its target. The path must occur once, for descriptor
    // 1; a second hit would be the original descriptor having survived exec.
    size_t first = listing.find(out);
    ASSERT_NE(first, std::string::npos) << listing;
    EXPECT_EQ(listing.find(out, first + 1), std::string::npos) << listing;
    EXPECT_NE(listing.find(" 1 -> " + out), std::string::npos) << listing;
}

TEST(ZultFileCommands, CopyMoveTouchRemoveMkdir)
{
    TempDir dir;
    std::string src = dir.write("src", "payload");
    // Set explicitly so that the umask has no part in the mode compared below.
    ASSERT_EQ(chmod(src.c_str(), 0640), 0);
    EXPECT_EQ(ZULT_CmdCp(src.c_str(), dir.file("cp").c_str(), 0), 0);
    EXPECT_EQ(TempDir::read(dir.file("cp")), "payload");
    struct stat st;
    ASSERT_EQ(stat(dir.file("cp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u); // -a keeps the mode

    EXPECT_EQ(ZULT_CmdMv(dir.file("cp").c_str(), dir.file("mv").c_str(), 0), 0);
    EXPECT_FALSE(exists(dir.file("cp")));
    EXPECT_EQ(TempDir::read(dir.file("mv")), "payload");

    EXPECT_EQ(ZULT_CmdTouch(dir.file("t").c_str()), 0);
    EXPECT_TRUE(exists(dir.file("t")));

    std::string deep = dir.file("a/b/c");
    EXPECT_EQ(ZULT_CmdMkdir(deep.c_str()), 0);
    EXPECT_TRUE(exists(deep));
    EXPECT_EQ(ZULT_CmdTouch((deep + "/f").c_str()), 0);
    EXPECT_EQ(ZULT_CmdRm(dir.file("a").c_str(), 0), 0);
    EXPECT_FALSE(exists(dir.file("a")));
    EXPECT_EQ(ZULT_CmdRm(dir.file("a").c_str(), 0), 0); // -f: nothing to remove is fine
}

TEST(ZultFileCommands, FailuresReportStatus)
{
    TempDir dir;
    zult::SysLogCapture log;
    // The paths in this test pass the length check, so each -1 comes from the tool's own exit
    // status.
    std::string missing = dir.file("missing");
    EXPECT_EQ(ZULT_CmdCp(missing.c_str(), dir.file("x").c_str(), 0), -1);
    EXPECT_TRUE(log.contains("Execute /bin/cp -af " + missing + " " + dir.file("x") + " Fail("));
    EXPECT_EQ(ZULT_CmdMv(missing.c_str(), dir.file("x").c_str(), 0), -1);
    EXPECT_TRUE(log.contains("Execute cmd(/bin/mv " + missing));
    EXPECT_EQ(ZULT_CmdTouch(dir.file("no/dir/t").c_str()), -1);
    EXPECT_TRUE(log.contains("Execute cmd(/bin/touch "));
    std::string file = dir.write("plain", "x");
    // A plain file stands where a parent directory is needed, which -p cannot get round.
    EXPECT_EQ(ZULT_CmdMkdir((file + "/sub").c_str()), -1);
    EXPECT_TRUE(log.contains("Execute cmd(/bin/mkdir -p " + file + "/sub) Fail("));
}

TEST(ZultFileCommands, PathsStartingWithDashAreNotOptions)
{
    TempDir dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The working directory belongs to the whole process, so it is changed back at the end; the
    // checks in between are EXPECT, not ASSERT, so that a failure still gets there. Relative names
    // are needed because an absolute path never starts with a dash.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_EQ(ZULT_CmdTouch("-n"), 0);
    EXPECT_TRUE(exists(dir.file("-n")));
    // Without the end-of-options marker mv would read both names as options and have no operands
    // left.
    EXPECT_EQ(ZULT_CmdMv("-n", "-v", 0), 0);
    EXPECT_TRUE(exists(dir.file("-v")));
    EXPECT_EQ(ZULT_CmdRm("-v", 0), 0);
    EXPECT_FALSE(exists(dir.file("-v")));
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(ZultFileCommands, TarRoundTrip)
{
    TempDir dir;
    ASSERT_EQ(ZULT_CmdMkdir(dir.file("in").c_str()), 0);
    dir.write("in/a.txt", "alpha");
    std::string archive = dir.file("pack.tgz");
    EXPECT_EQ(ZULT_CmdTar(archive.c_str(), dir.file("in").c_str(), 0), 0);
    ASSERT_TRUE(exists(archive));
    // tar does not create the directory given with -C, so it has to exist before unpacking.
    ASSERT_EQ(ZULT_CmdMkdir(dir.file("out").c_str()), 0);
    EXPECT_EQ(ZULT_CmdTar(archive.c_str(), dir.file("out").c_str(), 1), 0);
    // tar keeps the member names relative (leading "/" removed).
    std::string unpacked = dir.file("out") + dir.file("in/a.txt");
    EXPECT_EQ(TempDir::read(unpacked), "alpha");

    zult::SysLogCapture log;
    EXPECT_EQ(ZULT_CmdTar(dir.file("none.tgz").c_str(), dir.file("out").c_str(), 1), -1);
    EXPECT_TRUE(log.contains("Execute cmd(/bin/tar -xzf " + dir.file("none.tgz") + " -C " + dir.file("out")));
}

TEST(ZultFileCommands, MkdirOfExistingDirectoryRunsNothing)
{
    // The base name is too long for any command: only the early return for an
    // existing directory can succeed.
    TempDir dir;
    std::string longName = dir.file(std::string(255, 'd'));
    ASSERT_EQ(mkdir(longName.c_str(), 0700), 0);
    EXPECT_EQ(ZULT_CmdMkdir(longName.c_str()), 0);
}

TEST(ZultFileCommands, RefuseOverlongBaseNameAndNull)
{
    TempDir dir;
    const std::string ok = dir.write("ok", "x");
    // One character over the limit of 255, so the refusal comes before any tool is started.
    const std::string tooLong = dir.file(std::string(256, 'n'));
    zult::SysLogCapture log;
    struct Case {
        const char *name;
        s32 result;
        const char *message;
    };
    // The commands run while this array is being filled, so the log capture has to exist before it
    // and holds their messages by the time the loop starts.
    const Case cases[] = {
        {"cp source", ZULT_CmdCp(tooLong.c_str(), ok.c_str(), 0), "The length of source file is not correct."},
        {"cp dest", ZULT_CmdCp(ok.c_str(), tooLong.c_str(), 0), "The length of dest file is not correct."},
        {"mv source", ZULT_CmdMv(tooLong.c_str(), ok.c_str(), 0), "The length of source file is not correct."},
        {"mv dest", ZULT_CmdMv(ok.c_str(), tooLong.c_str(), 0), "The length of dest file is not correct."},
        {"rm", ZULT_CmdRm(tooLong.c_str(), 0), "The length of file is not correct."},
        {"touch", ZULT_CmdTouch(tooLong.c_str()), "The length of file is not correct."},
        {"mkdir", ZULT_CmdMkdir(tooLong.c_str()), "The length of file is not correct."},
        {"tar archive", ZULT_CmdTar(tooLong.c_str(), dir.path().c_str(), 0), "The length of file is not correct."},
        {"tar other", ZULT_CmdTar(ok.c_str(), tooLong.c_str(), 1), "The length of file is not correct."},
        {"cp null", ZULT_CmdCp(nullptr, ok.c_str(), 0), "Param is null."},
        {"mv null", ZULT_CmdMv(ok.c_str(), nullptr, 0), "Param is null."},
        {"rm null", ZULT_CmdRm(nullptr, 0), "Param is null."},
        {"touch null", ZULT_CmdTouch(nullptr), "Param is null."},
        {"mkdir null", ZULT_CmdMkdir(nullptr), "Param is null."},
        {"tar null", ZULT_CmdTar(nullptr, ok.c_str(), 0), "Param is null."},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.result, -1) << c.name;
        EXPECT_TRUE(log.contains(c.message)) << c.name;
    }
    EXPECT_FALSE(exists(tooLong));
    EXPECT_EQ(TempDir::read(ok), "x"); // nothing was copied or moved over it
}
