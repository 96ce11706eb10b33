// The restore of the configuration databases: each server stages the backup
// apart from what it serves, checks it, and puts the copies of its own
// configuration databases into the next sequence's directories; the master's
// task has every server stage and put before the records are written and the
// databases restarted.
#include "server/schema/cfgdb_restore.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "server/core/serv_msg_test_support.h"
#include "server/core/serv_state.h"
#include "server/proto/arch_manage_reply.h"
#include "server/proto/vorn_msg_code.h"
#include "server/schema/backup_test_support.h"
#include "server/schema/cfgdb_backup.h"
#include "server/schema/cfgdb_restore_stage.h"
#include "server/schema/import_test_support.h"
#include "server/schema/manage_test_support.h"
#include "server/storage/instance/db_inst.h"

namespace fs = std::filesystem;
using backup_test::entries;

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A node with three databases (two of the configuration type, with import
// sequences 4 and 2), its store and the backup directories in a temporary
// directory; the fetch from the master is a copy.
class CfgdbRestore : public ::testing::Test {
protected:
    void SetUp() override
    {
        initCfgdbBackupInfo();
        node_.addDb("cfg", VORN_CFGDB_TYPE, 4, 3);
        node_.addDb("pool", "plain", 0, 3);
        node_.addDb("cfg2", VORN_CFGDB_TYPE, 2, 5);
        node_.env.state = [this] { return state_; };
        node_.install();
        import_test::FileFakes files;
        files.storeDir = node_.tmp.file("store");
        files.nvramDir = node_.tmp.file("nvram");
        files.fetch = [this](u16 node, const char *path, const char *dir) {
            fetchedFrom_.push_back(node);
            std::error_code ec;
            fs::copy_file(path, std::string(dir) + "/" + fs::path(path).filename().string(), ec);
            return ec ? -1 : 0;
        };
        files.existing = [this](const char *name, u64 *seq, std::string *type) {
            for (const BackupDbEntry &db : node_.dbs) {
                if (db.name == name) {
                    *seq = db.importSeq;
                    *type = db.type;
                    return true;
                }
            }
            return false;
        };
        files.nvramCopy = [](const char *) { return false; };
        import_test::installFileFakes(&files);
        // The served copy and consensus files of cfg: a restore never
        // touches them.
        fs::create_directories(store("cfg_4"));
        std::ofstream(store("cfg_4/cfg")) << "served copy";
        std::ofstream(store("cfg_4/paxos_cfg")) << "acceptor state";
    }
    void TearDown() override { import_test::installFileFakes(nullptr); }

    std::string store(const std::string &rel) { return node_.tmp.file("store/" + rel); }
    std::string stage() const { return node_.env.dirs.cfgdbTarDir; }
    std::string fetchDir() const { return node_.env.dirs.cfgdbTempDir; }
    std::string backup()
    {
        EXPECT_EQ(vornServerBackupCfgDb(), 0);
        std::string path;
        EXPECT_EQ(getCfgdbBackupFilename(&path), 0);
        return path;
    }
    // The rows of table t of a database file.
    static std::string rows(const std::string &file) { return sqlite_cli::run("-readonly '" + file + "' 'SELECT * FROM t ORDER BY k;'"); }

    // A backup file packed by hand: each member path (relative, as tar
    // stores it) with a database of those rows, a text, or a link.
    struct Member {
        std::string path;
        enum { DB, TEXT, LINK } kind;
        std::string content;  // rows count, text, or the link's target
    };
    std::string pack(const std::vector<Member> &members, const char *name = "backup-Pp-V20170937-T5.tgz")
    {
        std::string root = node_.tmp.file("pack" + std::to_string(packs_++));
        std::vector<std::string> top;
        for (const Member &m : members) {
            std::string at = root + "/" + m.path;
            fs::create_directories(fs::path(at).parent_path());
            if (m.kind == Member::DB) {
                sqlite_cli::sql(at, "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES(1,'" +
                                        m.content + "');");
            } else if (m.kind == Member::TEXT) {
                std::ofstream(at) << m.content;
            } else {
                fs::create_directory_symlink(m.content, at);
            }
            std::string first = m.path.substr(0, m.path.find('/'));
            if (std::find(top.begin(), top.end(), first) == top.end()) {
                top.push_back(first);
            }
        }
        std::string file = node_.tmp.file(name);
        std::string cmd = "tar -czf '" + file + "' -C '" + root + "'";
        for (const std::string &t : top) {
            cmd += " '" + t + "'";
        }
        EXPECT_EQ(system(cmd.c_str()), 0);
        return file;
    }
    // The staging directory as the tar tool stores it.
    std::string memberDir() const { return stage().substr(1); }

    backup_test::Node node_;
    u16 state_ = VORN_NORMAL_STATE;
    std::vector<u16> fetchedFrom_;
    int packs_ = 0;
};

TEST_F(CfgdbRestore, TheBackupIsStagedThenPutIntoTheNextSequenceOfEachConfigurationDatabase)
{
    std::string path = backup();
    ASSERT_EQ(prepareCfgDbBackupFile(path.c_str(), 3), 0);
    EXPECT_EQ(fetchedFrom_, (std::vector<u16> {3}));
    EXPECT_EQ(entries(stage()), (std::vector<std::string> {"cfg", "cfg2"}));
    EXPECT_FALSE(fs::exists(fetchDir()));
    std::vector<std::string> names;
    ASSERT_EQ(stagedCfgdbNames(&names), 0);
    EXPECT_EQ(names, (std::vector<std::string> {"cfg", "cfg2"}));

    ASSERT_EQ(vornServerRestoreCfgDb(path.c_str()), 0);
    EXPECT_EQ(rows(store("cfg_5/cfg")), rows(node_.live("cfg")));
    EXPECT_EQ(rows(store("cfg2_3/cfg2")), rows(node_.live("cfg2")));
    EXPECT_NE(rows(store("cfg2_3/cfg2")).find("cfg24"), std::string::npos);
    EXPECT_FALSE(fs::exists(store("pool_1")));
    // What the running instance uses is untouched.
    EXPECT_EQ(slurp(store("cfg_4/cfg")), "served copy");
    EXPECT_EQ(slurp(store("cfg_4/paxos_cfg")), "acceptor state");
    EXPECT_FALSE(fs::exists(stage()));
    EXPECT_FALSE(fs::exists(fetchDir()));
}

// A database is matched by its whole name: the copy of cfg2 is not taken
// for cfg, which keeps its file when the backup has none of it.
TEST_F(CfgdbRestore, ADatabaseWithoutItsOwnCopyKeepsItsFile)
{
    std::string path = pack({{memberDir() + "/cfg2", Member::DB, "only cfg2"}});
    ASSERT_EQ(prepareCfgDbBackupFile(path.c_str(), 0), 0);
    std::vector<std::string> names;
    ASSERT_EQ(stagedCfgdbNames(&names), 0);
    EXPECT_EQ(names, (std::vector<std::string> {"cfg2"}));
    ASSERT_EQ(vornServerRestoreCfgDb(path.c_str()), 0);
    EXPECT_NE(rows(store("cfg2_3/cfg2")).find("only cfg2"), std::string::npos);
    EXPECT_FALSE(fs::exists(store("cfg_5")));
}

// The backup is unpacked apart from everything else: nothing outside the
// staging directory is written or taken, only regular files named as a
// database are staged, and a damaged copy fails the step with nothing staged.
TEST_F(CfgdbRestore, OnlyTheExpectedCopiesOfABackupAreStaged)
{
    std::string outside = node_.tmp.file("outside");
    fs::create_directories(outside);
    sqlite_cli::sql(outside + "/cfg", "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES(1,'kept');");
    std::string victim = node_.tmp.file("victim");
    struct Case {
        const char *what;
        std::vector<Member> members;
        s32 ret;
        std::vector<std::string> staged;
    } cases[] = {
        {"a copy and stray members",
         {{memberDir() + "/cfg", Member::DB, "c"},
          {memberDir() + "/other", Member::DB, "not a configuration database here"},
          {memberDir() + "/sub/cfg2", Member::DB, "nested"},
          {victim.substr(1), Member::TEXT, "written outside"}},
         0,
         {"cfg", "other"}},
        {"a link in place of a copy", {{memberDir() + "/cfg", Member::LINK, outside}}, 0, {}},
        {"the member directory a link elsewhere", {{memberDir(), Member::LINK, outside}}, -1, {}},
        {"a damaged copy", {{memberDir() + "/cfg", Member::TEXT, std::string(4096, 'x')}}, -1, {}},
        {"a member that is no database",
         {{memberDir() + "/cfg", Member::DB, "c"}, {memberDir() + "/notes.txt", Member::TEXT, "x"}},
         -1,
         {}},
    };
    for (const Case &c : cases) {
        std::string path = pack(c.members);
        EXPECT_EQ(prepareCfgDbBackupFile(path.c_str(), 0), c.ret) << c.what;
        std::vector<std::string> staged = fs::exists(stage()) ? entries(stage()) : std::vector<std::string> {};
        EXPECT_EQ(staged, c.staged) << c.what;
        EXPECT_FALSE(fs::exists(victim)) << c.what;
        EXPECT_TRUE(fs::is_regular_file(outside + "/cfg")) << c.what;
        EXPECT_FALSE(fs::exists(fetchDir())) << c.what;
    }
}

TEST_F(CfgdbRestore, TheStepOnAServerRefusesWhatItCannotServe)
{
    struct Case {
        const char *what;
        const char *name;
        u16 state;
        bool noCfgdb;
        s32 ret;
    } cases[] = {
        {"not serving", "backup-Pp-V20170937-T5.tgz", VORN_READY_STATE, false, -1},
        {"an older schema, upgraded at its restart", "backup-Pp-V20170936-T5.tgz", VORN_NORMAL_STATE, false, 0},
        {"a newer schema, kept", "backup-Pp-V20170938-T5.tgz", VORN_NORMAL_STATE, false, 0},
        {"no configuration database", "backup-Pp-V20170937-T5.tgz", VORN_NORMAL_STATE, true, VORN_CFGDB_NONE},
        {"not a backup's name", "other.tgz", VORN_NORMAL_STATE, false, -1},
    };
    for (const Case &c : cases) {
        std::string path = pack({{memberDir() + "/cfg", Member::DB, "c"}}, c.name);
        state_ = VORN_NORMAL_STATE;
        EXPECT_EQ(prepareCfgDbBackupFile(path.c_str(), 0), strcmp(c.name, "other.tgz") == 0 ? -1 : 0) << c.what;
        state_ = c.state;
        auto kept = node_.dbs;
        if (c.noCfgdb) {
            node_.dbs.erase(std::remove_if(node_.dbs.begin(), node_.dbs.end(),
                                           [](const BackupDbEntry &d) { return d.type == VORN_CFGDB_TYPE; }),
                            node_.dbs.end());
        }
        EXPECT_EQ(vornServerRestoreCfgDb(path.c_str()), c.ret) << c.what;
        EXPECT_EQ(fs::exists(store("cfg_5/cfg")), c.ret == 0) << c.what;
        EXPECT_FALSE(fs::exists(stage())) << c.what;
        node_.dbs = kept;
        fs::remove_all(store("cfg_5"));
    }
}

// The master's task: every server stages, then every server puts its copies
// in place, and only then are the records written and the databases stopped
// and restarted; a failure before the write ends the task with nothing
// changed anywhere, after the monitor's lock is released.
class CfgdbRestoreTask : public CfgdbRestore {
protected:
    struct Sent {
        u16 node;
        u64 opcode;
    };
    void SetUp() override
    {
        CfgdbRestore::SetUp();
        import_test::TaskFakes env;
        env.workNodes = [](std::vector<u16> *n) {
            *n = {0, 1};
            return 0;
        };
        env.localNode = [] { return static_cast<u16>(0); };
        env.send = [this](u16 node, ARCHIVE_OBJ_S *, u64 opcode, u32, ImportTask *task) {
            sent_.push_back({node, opcode});
            task_ = task;
            return 0;
        };
        env.writeLog = [this](ImportTask *task) {
            sent_.push_back({0, VORN_OP_SET});
            logged_ = task->dbNames;
            task_ = task;
            return 0;
        };
        env.answerClient = [this](void *, s32 result, const char *) { answers_.push_back(result); };
        env.removeStage = [] {};
        import_test::installTaskFakes(&env);
    }
    void TearDown() override
    {
        import_test::installTaskFakes(nullptr);
        releaseImportSlot();
        CfgdbRestore::TearDown();
    }
    // Answers every send not answered yet: a failing (node, opcode) with -1,
    // or with the messaging layer's time-out when timedOut.
    void answerAll(u16 failNode, u64 failOpcode, bool timedOut = false)
    {
        while (answered_ < sent_.size() && answers_.empty()) {
            Sent s = sent_[answered_++];
            if (s.opcode == VORN_OP_SERVER_FETCH_CFGDB && s.node == 0) {
                // The master's own fetch stages the backup it names.
                ASSERT_EQ(prepareCfgDbBackupFile(path_.c_str(), 0), 0);
            }
            const bool fails = s.node == failNode && s.opcode == failOpcode;
            importActionAck(task_, fails && timedOut ? 1 : 0, static_cast<s16>(s.node), fails && !timedOut ? -1 : 0);
        }
    }
    std::vector<u64> opcodes() const
    {
        std::vector<u64> out;
        for (const Sent &s : sent_) {
            out.push_back(s.opcode);
        }
        return out;
    }
    std::string path_;
    std::vector<Sent> sent_;
    size_t answered_ = 0;
    ImportTask *task_ = nullptr;
    std::vector<s32> answers_;
    std::vector<std::string> logged_;
};

TEST_F(CfgdbRestoreTask, EveryServerStagesAndPutsBeforeTheRecordsAreWritten)
{
    constexpr u64 LOCK = VORN_OP_LOCK_IMPORT, F = VORN_OP_SERVER_FETCH_CFGDB, R = VORN_OP_SERVER_RESTORE_CFGDB,
                  SET = VORN_OP_SET, STOP = VORN_OP_STOP_INSTANCE, RE = VORN_OP_RESTART_INSTANCE,
                  UNLOCK = VORN_OP_UNLOCK_IMPORT;
    const std::vector<u64> whole {LOCK, F, F, R, R, SET, STOP, STOP, STOP, STOP, RE, RE, RE, RE, UNLOCK};
    // A server that gave no answer before the records were written left
    // every database as it was: busy, never a file error (the messaging
    // time-out's 1). Once the records may name the copies, a failure is
    // answered as one that may have left either rows (87).
    struct Case {
        const char *what;
        u64 failOpcode;
        std::vector<u64> sent;
        s32 answer;
        bool timedOut = false;
        u16 failNode = 1;
    } cases[] = {
        {"no failure", 0, whole, 0},
        {"a fetch fails on the slave", F, {LOCK, F, F, UNLOCK}, -1},
        {"the slave does not answer the fetch", F, {LOCK, F, F, UNLOCK}, VORN_ERR_DB_BUSY, true},
        {"putting in place fails on the slave", R, {LOCK, F, F, R, R, UNLOCK}, -1},
        {"the slave does not answer putting in place", R, {LOCK, F, F, R, R, UNLOCK}, VORN_ERR_DB_BUSY, true},
        {"a stop fails on the slave: its restart stops it", STOP, whole, 0},
        {"a restart fails on the slave", RE, whole, VORN_ERR_IN_PROCESS},
        {"the slave does not answer a restart", RE, whole, VORN_ERR_IN_PROCESS, true},
        {"the records' write is not answered: they may name the copies", SET, {LOCK, F, F, R, R, SET, UNLOCK},
         VORN_ERR_IN_PROCESS, true, 0},
    };
    path_ = backup();
    int msg = 0;
    // A failed step fails the restore only: the master serves on.
    const u16 stateBefore = getVornServState();
    setVornServState(VORN_NORMAL_STATE);
    for (const Case &c : cases) {
        sent_.clear();
        answered_ = 0;
        answers_.clear();
        logged_.clear();
        ASSERT_EQ(procVornRestoreCfgdbReq(&msg, 0), 0) << c.what;
        for (int step = 0; step < 10 && answers_.empty(); step++) {
            answerAll(c.failNode, c.failOpcode, c.timedOut);
        }
        EXPECT_EQ(getVornServState(), VORN_NORMAL_STATE) << c.what;
        EXPECT_EQ(opcodes(), c.sent) << c.what;
        EXPECT_EQ(answers_, (std::vector<s32> {c.answer})) << c.what;
        if (!logged_.empty()) {
            EXPECT_EQ(logged_, (std::vector<std::string> {"cfg", "cfg2"})) << c.what;
        }
        EXPECT_TRUE(tryTakeImportSlot()) << c.what << ": the slot is free again";
        releaseImportSlot();
    }
    setVornServState(stateBefore);
}

// Refusals at once, answered to the client: not serving, no backup recorded
// by this process, another import or restore running; a server step from
// another sender than the master's server is refused untouched.
class CfgdbRestoreRequest : public msg_test::ServerClientFixture {
protected:
    static void handler(void *msg)
    {
        RPM_INFO_S info {};
        ASSERT_EQ(getRpmInfo(msg, &info), 0);
        if (info.rpmOpCode == VORN_OP_RESTORE_CFGDB_BACKUP) {
            (void)procVornRestoreCfgdbReq(msg, info.rpmLen);
        } else {
            (void)procVornFetchCfgdbServer(msg, info.rpmLen);
        }
    }
    void SetUp() override
    {
        ServerClientFixture::SetUp();
        initCfgdbBackupInfo();
        node_.env.state = [this] { return state_; };
        node_.addDb("cfg", VORN_CFGDB_TYPE, 0, 1);
        node_.install();
        import_test::FileFakes files;
        files.fetch = [this](u16, const char *, const char *) {
            fetched_++;
            return -1;
        };
        import_test::installFileFakes(&files);
        // The reply layer answers only while the server serves; the
        // restore's own check reads the state from its seam.
        stateBefore_ = getVornServState();
        setVornServState(VORN_NORMAL_STATE);
        start(handler);
    }
    void TearDown() override
    {
        setVornServState(stateBefore_);
        import_test::installFileFakes(nullptr);
        releaseImportSlot();
        ServerClientFixture::TearDown();
    }
    s32 restoreAnswer()
    {
        msg_test::AnswerLog::instance().clear();
        ARCHIVE_OBJ_S *a = commonDesArchWithoutPara(VORN_OP_RESTORE_CFGDB_BACKUP);
        requestArchive(VORN_OP_RESTORE_CFGDB_BACKUP, a);
        freeArchiveObj(a);
        return msg_test::readAck(one()).code;
    }
    backup_test::Node node_;
    u16 state_ = VORN_NORMAL_STATE;
    u16 stateBefore_ = 0;
    int fetched_ = 0;
};

TEST_F(CfgdbRestoreRequest, ARestoreThatCannotStartIsAnsweredAtOnce)
{
    state_ = VORN_READY_STATE;
    EXPECT_EQ(restoreAnswer(), VORN_ERR);
    state_ = VORN_NORMAL_STATE;
    EXPECT_EQ(restoreAnswer(), VORN_ERR_DB_NOT_EXIST) << "no backup recorded";
    ASSERT_EQ(vornServerBackupCfgDb(), 0);
    ASSERT_TRUE(tryTakeImportSlot());
    EXPECT_EQ(restoreAnswer(), VORN_ERR_IN_PROCESS);
}

TEST_F(CfgdbRestoreRequest, AFetchStepFromAClientIsRefusedUntouched)
{
    ARCHIVE_OBJ_S *a = createVornFetchCfgdbDesArch("/ORX/zozove_data/vorn/cfgdb_backup/backup-Pp-V1-T2.tgz", 1);
    requestArchive(VORN_OP_SERVER_FETCH_CFGDB, a);
    freeArchiveObj(a);
    manage_test::ImportAck ack = manage_test::readImportAck(one());
    EXPECT_EQ(ack.opcode, static_cast<u64>(VORN_OP_SERVER_FETCH_CFGDB));
    EXPECT_EQ(ack.result, -1);
    EXPECT_EQ(fetched_, 0);
}

}  // namespace
