// Configuration files of the logging service: line formats as tables of
// accepted and rejected lines, the order files are read in, and saving.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/log_config.h"
#include "platform/log_test_support.h"

namespace {

using vorn::logsvc::GidLine;
using vorn::logsvc::LevelLine;
using vorn::logsvc::PidLine;

// One group line and its expected result. want is compared only when ok is true, so rejected rows
// leave it empty.
struct GidRow {
    const char *line;
    bool ok;
    GidLine want;
};

TEST(LogConfigLines, GroupLines)
{
    // A line has three fields or five: with burst but no resume it is refused, although its first
    // three fields are good. 4294967294 is the highest group number that passes, one below the
    // refused 0xFFFFFFFF.
    const GidRow rows[] = {
        {"gid=5,num=10,interval=2,burst=3,resume=60", true, {5, 10, 2, 3, 60}},
        {"gid=5,num=10,interval=2,burst=3,resume=60\n", true, {5, 10, 2, 3, 60}},
        {"gid=6,num=1,interval=0", true, {6, 1, 0, 0, 86400}},
        {"gid=6,num=1,interval=0\n", true, {6, 1, 0, 0, 86400}},
        {"gid=4294967294,num=1,interval=1", true, {4294967294U, 1, 1, 0, 86400}},
        {"gid=0,num=1,interval=1", false, {}},
        {"gid=4294967295,num=1,interval=1", false, {}},
        {"gid=5,num=10,interval=2,burst=3", false, {}},
        {"gid=5,num=10", false, {}},
        {"gid=5", false, {}},
        {"pid=5,num=10,interval=2", false, {}},
        {"gid=x,num=10,interval=2", false, {}},
        {"", false, {}},
    };
    for (const GidRow &r : rows) {
        // A fresh record for each row, so a field the parser failed to set reads 0 and not the
        // value of the row before.
        GidLine got{};
        EXPECT_EQ(vorn::logsvc::parseGidLine(r.line, &got), r.ok) << r.line;
        if (r.ok) {
            EXPECT_EQ(got.gid, r.want.gid) << r.line;
            EXPECT_EQ(got.num, r.want.num) << r.line;
            EXPECT_EQ(got.interval, r.want.interval) << r.line;
            EXPECT_EQ(got.burst, r.want.burst) << r.line;
            EXPECT_EQ(got.resume, r.want.resume) << r.line;
        }
    }
}

// One module line and its expected result. In an accepted row, an empty name or gid 0 stands for a
// field the line gave no value.
struct PidRow {
    const char *line;
    bool ok;
    u32 pid;
    const char *name;
    u32 gid;
};

TEST(LogConfigLines, ModuleLines)
{
    // Group 0 is refused when the line also has a name, but "pid=603,gid=0" passes and means no
    // group. The order of fields counts too: "gid=7,pid=603" has both fields and is still refused.
    const PidRow rows[] = {
        {"pid=603,pid_name=vorn,gid=7", true, 603, "vorn", 7},
        {"pid=603 pid_name=vorn gid=7\n", true, 603, "vorn", 7},
        {"pid=603,pid_name=vorn", true, 603, "vorn", 0},
        {"pid=603,pid_name=vorn\n", true, 603, "vorn", 0},
        {"pid=603,gid=7", true, 603, "", 7},
        {"pid=603,gid=0", true, 603, "", 0},
        {"pid=603,pid_name=vorn,gid=0", false, 0, "", 0},
        {"pid=0,pid_name=vorn,gid=7", false, 0, "", 0},
        {"pid=0,pid_name=vorn", false, 0, "", 0},
        {"pid=0,gid=7", false, 0, "", 0},
        {"pid=603", false, 0, "", 0},
        {"gid=7,pid=603", false, 0, "", 0},
        {"level=3", false, 0, "", 0},
        // A name longer than 31 characters is cut by the field width.
        {"pid=9,pid_name=abcdefghijklmnopqrstuvwxyz0123456789", true, 9, "abcdefghijklmnopqrstuvwxyz01234", 0},
    };
    for (const PidRow &r : rows) {
        PidLine got{};
        EXPECT_EQ(vorn::logsvc::parsePidLine(r.line, &got), r.ok) << r.line;
        if (r.ok) {
            EXPECT_EQ(got.pid, r.pid) << r.line;
            EXPECT_STREQ(got.name, r.name) << r.line;
            EXPECT_EQ(got.gid, r.gid) << r.line;
        }
    }
}

TEST(LogConfigLines, LevelLines)
{
    // The pid has to come first and be nonzero. The rejected rows cover a zero pid, a missing
    // level, swapped fields and a wrong second key.
    struct Row {
        const char *line;
        bool ok;
        u32 pid;
        u32 level;
    };
    const Row rows[] = {
        {"pid=603,level=5", true, 603, 5},
        {"pid=603 level=2\n", true, 603, 2},
        {"pid=0,level=5", false, 0, 0},
        {"pid=603", false, 0, 0},
        {"level=5,pid=603", false, 0, 0},
        {"pid=603,gid=5", false, 0, 0},
    };
    for (const Row &r : rows) {
        LevelLine got{};
        EXPECT_EQ(vorn::logsvc::parseLevelLine(r.line, &got), r.ok) << r.line;
        if (r.ok) {
            EXPECT_EQ(got.pid, r.pid);
            EXPECT_EQ(got.level, r.level);
        }
    }
}

// Runs the service against files the test writes itself: a test puts its files in place, calls
// start() and then looks at the trees, the shared record, the saved files or the reported lines.
class LogConfigFiles : public logtest::LogFixture {
protected:
    // The mode a file created with the given mode gets under this process's umask.
    static mode_t createdMode(mode_t mode)
    {
        // umask() can be read only by setting it, so it is set to 0 and put back at once. The mask
        // belongs to the whole process, so no other thread should create files in between. With
        // mask 027, mode 0644 gives 0640.
        mode_t mask = umask(0);
        umask(mask);
        return mode & ~mask;
    }

    void start()
    {
        // Initialisation returns at once when it has already run, so the reset has to come first.
        // It frees both trees, unmaps the shared record and closes the device, which makes a
        // second start() in one test act like a new process. Record pointers obtained before it
        // are no longer valid.
        vorn::logseam::resetForTest();
        zul_debug_module_init();
    }

    static u32 countOf(u32 gid)
    {
        u32 count = 0;
        // An unknown group fails the test under its number but lets it go on; a fatal assertion
        // cannot be used in a function that returns a value.
        EXPECT_EQ(ZULT_get_log_num_interval(gid, &count, nullptr), 0) << gid;
        return count;
    }
};

TEST_F(LogConfigFiles, CommentsSkippedBadLinesReported)
{
    writeFile("/ORX/conf/gid_print_limit.conf",
              "# groups\n"
              "\n"
              "gid=3,num=4,interval=1 # trailing comment\n"
              "gid=5,num=6,interval=1\n"
              "gid=0,num=1,interval=1\n"
              "gid=8,num=9,interval=1\n");
    start();
    // Groups 5 and 8 stand on either side of the refused line, so one bad line does not end the
    // reading of the file.
    EXPECT_EQ(countOf(5), 6u);
    EXPECT_EQ(countOf(8), 9u);
    // A '#' drops the whole line and not just the text after it: group 3 is well formed up to the
    // '#' and still does not exist.
    EXPECT_EQ(search_gid_conf(3), nullptr);
    std::string want = "read_gid_conf: " + path("/ORX/conf/gid_print_limit.conf") +
                       " read_gid_conf_line fail, (gid=0,num=1,interval=1)\n";
    // Exactly one report is expected, so comment lines, the blank line and the line with the
    // trailing comment are passed over silently. The report shows the line without its newline.
    EXPECT_EQ(linesWith("read_gid_conf_line fail"), std::vector<std::string>{want});
}

TEST_F(LogConfigFiles, FilesReadInOrderLaterLinesWin)
{
    // The files overlap on purpose: group 2, module 100 and module 101 each appear in more than
    // one, so the results below show which file is read later.
    writeFile("/ORX/conf/gid_print_limit.conf", "gid=1,num=10,interval=1\ngid=2,num=20,interval=1\n");
    writeFile("/etc/zul/pid/log_extra", "gid=2,num=21,interval=1\ngid=3,num=30,interval=1\n");
    writeFile("/etc/zul/pid/other_file", "gid=4,num=40,interval=1\n");
    writeFile("/ORX/conf/pid_obsolete.conf", "pid=100,pid_name=old,gid=1\n");
    writeFile("/ORX/conf/gid_of_pid.conf", "pid=100,pid_name=newer,gid=2\npid=101,pid_name=b\n");
    writeFile("/etc/zul/pid/pid_more", "pid=101,gid=3\npid=102,gid=5\n");
    writeFile("/startup_disk/conf/conf_local/pid_log_level.conf", "pid=101,level=5\npid=103,level=2\n");
    start();
    // Group 2 has 20 in gid_print_limit.conf and 21 in log_extra; 21 remains, so the directory is
    // read after the fixed file.
    EXPECT_EQ(countOf(2), 21u);
    EXPECT_EQ(countOf(3), 30u);
    // other_file holds a valid group line but has no effect, so files in the directory are chosen
    // by name.
    EXPECT_EQ(search_gid_conf(4), nullptr);

    DbgPidConf *p100 = search_pid_conf(100);
    ASSERT_NE(p100, nullptr);
    EXPECT_STREQ(p100->name, "old");  // a known module keeps its name
    ASSERT_NE(p100->gidConf, nullptr);
    EXPECT_EQ(p100->gidConf->gid, 2u);  // the last line naming a group wins
    // Module 101 is put together from three files: its name from gid_of_pid.conf, its group from
    // pid_more and its level from pid_log_level.conf. A later line without a name does not erase
    // the name.
    DbgPidConf *p101 = search_pid_conf(101);
    ASSERT_NE(p101, nullptr);
    EXPECT_STREQ(p101->name, "b");
    ASSERT_NE(p101->gidConf, nullptr);
    EXPECT_EQ(p101->gidConf->gid, 3u);
    EXPECT_EQ(p101->level, 5);
    // No file has a group line for 5; the module line that refers to it is enough to create the
    // group.
    DbgPidConf *p102 = search_pid_conf(102);
    ASSERT_NE(p102, nullptr);
    ASSERT_NE(p102->gidConf, nullptr);  // group 5 created with defaults
    EXPECT_EQ(p102->gidConf->count, 0xFFFFFFFFu);
    EXPECT_EQ(p102->gidConf->interval, 1u);
    EXPECT_EQ(p102->gidConf->resume, 86400u);
    // A saved level is enough to create a module, which then has no group.
    DbgPidConf *p103 = search_pid_conf(103);
    ASSERT_NE(p103, nullptr);
    EXPECT_EQ(p103->level, 2);
    EXPECT_EQ(p103->gidConf, nullptr);
}

TEST_F(LogConfigFiles, ResetDoesNotRereadSavedGroupsOrObsoleteModules)
{
    writeFile("/ORX/conf/gid_print_limit.conf", "gid=1,num=10,interval=1\n");
    writeFile("/startup_disk/conf/conf_local/gid_log_ratelimit.conf", "gid=1,num=99,interval=1,burst=0,resume=5\n");
    start();
    // The saved file is read after the default file, so its 99 replaces the 10.
    EXPECT_EQ(countOf(1), 99u);
    // Written after the start, so module 200 could appear only if the reset read this file.
    writeFile("/ORX/conf/pid_obsolete.conf", "pid=200,gid=1\n");
    ZULT_reset_log_ratelimit();
    // The reset takes the count from the default file again, 99 back to 10, without applying the
    // saved 99.
    EXPECT_EQ(countOf(1), 10u);
    EXPECT_EQ(search_pid_conf(200), nullptr);
}

TEST_F(LogConfigFiles, SavedLevelsRoundTripUnchanged)
{
    const std::string saved = "/startup_disk/conf/conf_local/pid_log_level.conf";
    writeFile(saved, "pid=7,level=3\npid=603,level=5\n");
    start();
    DbgPidConf *p7 = search_pid_conf(7);
    ASSERT_NE(p7, nullptr);
    EXPECT_EQ(p7->level, 3);
    ASSERT_EQ(save_pid_log_level(), 0);
    // The comparison is exact, so the save has to write modules in ascending pid order, one per
    // line, in the form it reads.
    EXPECT_EQ(readFile(path(saved)), "pid=7,level=3\npid=603,level=5\n");
    // The save goes through a ".new" file beside the target; after a success that name must be
    // gone.
    EXPECT_NE(access(path(saved + ".new").c_str(), F_OK), 0);
    struct stat st;
    ASSERT_EQ(stat(path(saved).c_str(), &st), 0);
    // The mask 07777 removes the file type from st_mode and leaves the permission bits. The
    // expected value goes through the umask because file creation does too.
    EXPECT_EQ(st.st_mode & 07777, createdMode(0644));
}

TEST_F(LogConfigFiles, SavedGroupsAreReadBack)
{
    const std::string saved = "/startup_disk/conf/conf_local/gid_log_ratelimit.conf";
    // Group 9 comes before group 3 here, while the saved file has them in ascending order. Group 3
    // has three fields and is saved with five, the defaults 0 and 86400 written out.
    writeFile("/ORX/conf/gid_print_limit.conf", "gid=9,num=4,interval=2,burst=1,resume=30\ngid=3,num=1,interval=1\n");
    start();
    // Changes num from 4 to 8 and interval from 2 to 3; burst 1 and resume 30 must survive the
    // change and the save.
    ASSERT_EQ(ZULT_set_log_num_interval(9, 8, 3), 0);
    ASSERT_EQ(ZULT_save_log_ratelimit(), 0);
    EXPECT_EQ(readFile(path(saved)),
              "gid=3,num=1,interval=1,burst=0,resume=86400\n"
              "gid=9,num=8,interval=3,burst=1,resume=30\n");
    struct stat st;
    ASSERT_EQ(stat(path(saved).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, createdMode(0644));
    // A new process reads the saved values over the defaults.
    start();
    EXPECT_EQ(countOf(9), 8u);
}

TEST_F(LogConfigFiles, SaveFailureIsReportedAsFailure)
{
    start();
    ASSERT_EQ(ZULT_set_log_num_interval(9, 8, 3), 0);
    // Takes away the directory both saved files live in, so the saves fail when they open their
    // file, before any rename.
    std::filesystem::remove_all(path("/startup_disk"));
    EXPECT_EQ(ZULT_save_log_ratelimit(), -1);
    EXPECT_EQ(save_pid_log_level(), -1);
    EXPECT_EQ(linesWith("ZULT_save_log_ratelimit: ZULT_open fail, -1.\n").size(), 1u);
    // The target's directory exists but the file name is taken by a directory:
    // the rename fails and the half-made ".new" is gone.
    const std::string saved = "/startup_disk/conf/conf_local/gid_log_ratelimit.conf";
    // Brings back the missing parent directories and makes the target itself a directory with an
    // entry in it, which a rename of a plain file cannot replace.
    std::filesystem::create_directories(path(saved) + "/x");
    EXPECT_EQ(ZULT_save_log_ratelimit(), -1);
    EXPECT_NE(access(path(saved + ".new").c_str(), F_OK), 0);
}

TEST_F(LogConfigFiles, SaveDoesNotFollowAPlantedLink)
{
    start();
    const std::string saved = "/startup_disk/conf/conf_local/pid_log_level.conf";
    std::string victim = path("/victim");
    writeFile("/victim", "keep\n");
    // The link sits at the temporary name. A save that opened it as it stands would write into the
    // victim file and then rename the link to the saved name.
    ASSERT_EQ(symlink(victim.c_str(), path(saved + ".new").c_str()), 0);
    EXPECT_EQ(save_pid_log_level(), 0);
    EXPECT_EQ(readFile(victim), "keep\n");
    struct stat st;
    // lstat looks at the name itself; stat would follow a link and report the regular file behind
    // it.
    ASSERT_EQ(lstat(path(saved).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(LogConfigFiles, SharedRecordIsCreatedWithMagicAndDefault)
{
    start();
    DbgLogConfig *cfg = DBG_GetLogConfig();
    ASSERT_NE(cfg, nullptr);
    // A newly created record does not hold the magic yet, so it takes the same path as a damaged
    // one: the first writer sets both the magic and the level.
    EXPECT_EQ(cfg->magic, DBG_LOG_CFG_MAGIC);
    EXPECT_EQ(cfg->level, 4);
    struct stat st;
    ASSERT_EQ(stat(path("/dev/shm/dbglog.cfg").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(LogConfigFiles, SharedRecordWithWrongMagicIsRewritten)
{
    // Filled with 7 so that untouched bytes can be told from rewritten ones. The rewrite clears
    // the first eight bytes and then sets magic and level.
    std::string bytes(17, '\x07');
    writeFile("/dev/shm/dbglog.cfg", bytes);
    start();
    DbgLogConfig *cfg = DBG_GetLogConfig();
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->magic, DBG_LOG_CFG_MAGIC);
    EXPECT_EQ(cfg->level, 4);
    EXPECT_EQ(cfg->unused[0], 7);  // bytes 8-15 are left alone
}

TEST_F(LogConfigFiles, NonRootProcessOnlyReadsTheRecord)
{
    // Any real group other than 0 makes the process a reader: it opens the record without O_CREAT
    // and maps it read-only.
    logtest::g_gid = 50;
    start();
    EXPECT_EQ(DBG_GetLogConfig(), nullptr);  // no file yet, and it may not create one
    EXPECT_EQ(linesWith("Can not open print level config file, log will not write/read to log file,gid=50\n").size(),
              1u);
    // Becomes a writer to create the record and store level 2. The file outlives the reset, which
    // only unmaps it.
    logtest::g_gid = 0;
    start();
    ASSERT_NE(DBG_GetLogConfig(), nullptr);
    ASSERT_EQ(DBG_SetDefLogLevel(2), 1);
    logtest::g_gid = 50;
    start();
    ASSERT_NE(DBG_GetLogConfig(), nullptr);
    // The reader sees the 2 stored by the writer and not the default 4, because a record with the
    // right magic is left as it is.
    EXPECT_EQ(DBG_GetLogConfig()->level, 2);
}

TEST_F(LogConfigFiles, SharedRecordLinkIsNotFollowed)
{
    std::string target = path("/elsewhere");
    writeFile("/elsewhere", "");
    ASSERT_EQ(symlink(target.c_str(), path("/dev/shm/dbglog.cfg").c_str()), 0);
    start();
    EXPECT_EQ(DBG_GetLogConfig(), nullptr);
    // The link's target is still empty, so the record was not created through the link either.
    EXPECT_EQ(readFile(target), "");
    auto banner = linesWith("Can not open print level config file");
    EXPECT_EQ(banner.size(), 1u);
    // The banner is three lines: the message between two rows of stars.
    EXPECT_EQ(linesWith("*****").size(), 2u);
}

TEST_F(LogConfigFiles, SharedRecordMustBeARegularFile)
{
    // The writer's read-write open of a directory fails by itself; a reader's open would succeed
    // and be turned down by the file type check. Both end in the same banner.
    std::filesystem::create_directories(path("/dev/shm/dbglog.cfg"));
    start();
    EXPECT_EQ(DBG_GetLogConfig(), nullptr);
    EXPECT_EQ(linesWith("Can not open print level config file").size(), 1u);
}

TEST_F(LogConfigFiles, PlantedFifoDoesNotHoldAReader)
{
    std::filesystem::create_directories(path("/dev/shm"));
    // With O_NONBLOCK the read-only open of a FIFO returns at once and the type check then refuses
    // it. Without that flag start() would hang here instead of failing an expectation.
    ASSERT_EQ(mkfifo(path("/dev/shm/dbglog.cfg").c_str(), 0666), 0);
    logtest::g_gid = 50;  // a reader opens read-only, which on a FIFO would wait for a writer
    start();
    EXPECT_EQ(DBG_GetLogConfig(), nullptr);
    EXPECT_EQ(linesWith("Can not open print level config file").size(), 1u);
}

}  // namespace
