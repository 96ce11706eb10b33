#include "server/virtual/vir_check.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/db_name_test_cases.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/arch_set_op.h"
#include "server/request/check_hash.h"
#include "server/request/check_unit.h"
#include "server/virtual/vir_db_info.h"
#include "server/virtual/vir_fake_server.h"
#include "server/virtual/vir_manager_status.h"
#include "server/virtual/vir_meta_db.h"
#include "server/virtual/vir_state_machine.h"
#include "server/virtual/vir_test_requests.h"
#include "server/virtual/vir_test_support.h"

namespace {

using namespace virtest;

constexpr s32 kMetaId = 1;
constexpr s32 kRealId = 3;

Request createReq(const char *name, const char *type, s32 mode, s32 store = 0)
{
    return make(createDbDesArch(name, type, store, store == 1 ? "parent" : nullptr, 0, store == 1 ? "t" : nullptr,
                                mode),
                VORN_OP_CREATE_DB);
}
Request deleteReq(const char *name) { return make(deleteDbDesArch(name), VORN_OP_DELETE_DB); }
Request openReq(const char *name) { return make(openDbDesArch(name), VORN_OP_OPEN_DB); }
Request closeReq(s32 id) { return make(closeDbDesArch(id), VORN_OP_CLOSE_DB); }

class VirCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, initPLOVManagerFromFile(fixturePath().c_str()));
        initInstManager();
        addInstance(kMetaId, VORN_VIR_METADB_TYPE, VORN_VIR_METADB_NAME, 0);
        addInstance(kRealId, kType, "realdb_vir_real_database_0", 2);
        addInstance(5, "disk_database", "plain", 0);
        resetRegistry();
        FakeServer::install();
        ASSERT_EQ(0, initVirDbOperQueuesOnly());
        ASSERT_EQ(0, initVirDbCheckQueuesOnly());
        setVirManagerStatusNormal();
        setVirManagerClosed(false);
    }
    void TearDown() override
    {
        FakeServer::dropPending([](void *ctx) { freeVirDbOperContext(static_cast<VirDbOperContext *>(ctx)); });
        exitVirDbCheckModule();
        exitVirDbOperHandleModule();
        FakeServer::uninstall();
        setVirManagerStatusInit();
        setVirManagerClosed(false);
        resetRegistry();
        freeDbInstance();
    }
    // Filters the request; when taken, checks it (re-admitting busy ones as
    // the conflict thread does) and runs its events. The filter's result.
    static s32 submit(Request r, bool *taken = nullptr)
    {
        bool t = false;
        s32 ret = checkMsgOperateVirDb(r.msg, r.len, (u32)r.opcode, &t);
        if (taken != nullptr) {
            *taken = t;
        }
        if (!t) {
            freeRemoteProcessMsg(r.msg);
            return ret;
        }
        for (;;) {
            while (startCheckOpsFromVirDbCheckQueue()) {
            }
            if (moveVirDbConflictsToCheckQueue() == 0) {
                break;
            }
        }
        runQueuedVirDbEvents();
        return ret;
    }
    static const ClientAnswer &lastAnswer()
    {
        static ClientAnswer none {"none", 0, 0, 0};
        return FakeServer::answers.empty() ? none : FakeServer::answers.back();
    }
    static void finishCreate()
    {
        for (int i = 0; i < 3; i++) {
            FakeServer::answer(VORN_OK);
            runQueuedVirDbEvents();
        }
    }
};

TEST_F(VirCheckTest, OnlyRequestsNamingAVirtualDatabaseAreTaken)
{
    struct Case {
        const char *what;
        Request req;
        bool taken;
    } cases[] = {
        {"create, virtual mode 1, virtual type, disk", createReq("v", kType, 1), true},
        {"create, virtual mode 1, type without the flag", createReq("v", "disk_database", 1), false},
        // Left to admission, which refuses a name past 31 characters by its rule.
        {"create with a name too long to read", createReq("n_past_thirty_one_characters_long", kType, 1), false},
        {"create of a type nobody knows", createReq("v", "no_such_type", 1), false},
        {"delete of an ordinary database", deleteReq("plain"), false},
        {"delete of a name no database has", deleteReq("nobody"), true},
        {"open of an ordinary database", openReq("plain"), false},
        {"open of a name no database has", openReq("nobody"), true},
        {"close -99", closeReq(-99), false},
        {"close -100", closeReq(-100), true},
        {"set on an ordinary database", setReq(5), false},
        {"scan of an ordinary database", scanReq(5), false},
        {"set on -100", setReq(-100, "vir_item", "k", "vir_value"), true},
        {"scan of -100", scanReq(-100), true},
        {"scan of -99", scanReq(-99), false},
    };
    setVirManagerStatusInit();  // nothing is checked further: all wait
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        bool taken = false;
        bool t = false;
        EXPECT_EQ(0, checkMsgOperateVirDb(c.req.msg, c.req.len, (u32)c.req.opcode, &t));
        taken = t;
        EXPECT_EQ(c.taken, taken);
        if (!taken) {
            freeRemoteProcessMsg(c.req.msg);
        }
    }
}

// The databases the server keeps (its metadata database, the virtual
// metadata database, the real databases) and the types only it makes: a
// client's request that would create, delete, change, read or subscribe to
// one is refused at once and nothing is sent or taken; the same request of
// this node's own server goes on.
TEST_F(VirCheckTest, ClientRequestsOnTheServersOwnDatabasesAreRefused)
{
    addInstance(0, "vorn_metadata", "vorn_metadata.db", 0);
    // The list's own clean-up keeps the metadata database: this test's goes.
    struct MetaRemoved {
        ~MetaRemoved() { removeInstByDbName("vorn_metadata.db"); }
    } metaRemoved;
    struct Case {
        const char *what;
        Request (*req)();
    } cases[] = {
        {"set on the virtual metadata database", [] { return setReq(kMetaId); }},
        {"scan of the virtual metadata database", [] { return scanReq(kMetaId); }},
        {"delete of the virtual metadata database", [] { return deleteReq(VORN_VIR_METADB_NAME); }},
        {"delete of a real database", [] { return deleteReq("realdb_vir_real_database_0"); }},
        {"delete of the metadata database", [] { return deleteReq("vorn_metadata.db"); }},
        {"row into a virtual database's table in the real database",
         [] { return setReq(kRealId, "vir_item_103_0", "k", "vir_value", VORN_OP_INSERT); }},
        {"table created in a real database",
         [] { return setReq(kRealId, "vir_item_104_0", "", "", VORN_OP_CREATE_TABLE); }},
        {"table deleted from a real database",
         [] { return setReq(kRealId, "vir_item_102_0", "", "", VORN_OP_DELETE_TABLE); }},
        {"scan of a real database", [] { return scanReq(kRealId, "vir_item_102_0"); }},
        {"set on the metadata database", [] { return setReq(0, "db_instance_record", "x", "db_type"); }},
        {"create of the metadata type", [] { return createReq("x", "vorn_metadata", 0); }},
        {"create of the virtual metadata type", [] { return createReq("x", VORN_VIR_METADB_TYPE, 0); }},
        {"ordinary create of the virtual type", [] { return createReq("x", kType, 0); }},
        {"view of the virtual type", [] { return createReq("x", kType, 1, 1); }},
        {"in-memory create of the virtual type", [] { return createReq("x", kType, 1, 2); }},
        {"create marked as a real database", [] { return createReq("x", kType, 2); }},
        {"virtual create under a real database's free name",
         [] { return createReq("realdb_vir_real_database_7", kType, 1); }},
        {"ordinary create under a real database's free name",
         [] { return createReq("realdb_vir_real_database_7", "disk_database", 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeServer::answers.clear();
        bool taken = true;
        EXPECT_EQ(VORN_ERR_REQ_REFUSED, submit(c.req(), &taken));
        EXPECT_FALSE(taken);
        EXPECT_TRUE(FakeServer::pending.empty());
        // The server's own request is let through (to admission, or taken
        // when it names a virtual database).
        EXPECT_EQ(0, submit(fromOwnServer(c.req())));
        FakeServer::dropPending([](void *ctx) { freeVirDbOperContext(static_cast<VirDbOperContext *>(ctx)); });
        resetRegistry();
    }
    // A taken name of the server's is left to the create's own answer
    // ("exists"); opening one is no change and goes on.
    for (Request r : {createReq("vorn_metadata.db", "cfg_database", 0), openReq("realdb_vir_real_database_0")}) {
        bool taken = true;
        EXPECT_EQ(0, submit(r, &taken));
        EXPECT_FALSE(taken);
    }
}

// One name names one database: a virtual create of an ordinary database's
// name, or of one whose ordinary create or delete is being decided, is
// answered 2 or busy, and an ordinary create asks the registry the same.
TEST_F(VirCheckTest, AVirtualAndAnOrdinaryDatabaseNeverShareAName)
{
    ASSERT_EQ(0, initDBCheckUnitList());
    ASSERT_EQ(0, addDBCheckUnitToList(0));
    submit(createReq("plain", kType, 1));
    EXPECT_EQ(VORN_ERR_DB_EXIST, lastAnswer().code);
    EXPECT_TRUE(FakeServer::pending.empty());
    EXPECT_EQ(nullptr, getVirDbInfoByName("plain"));

    // An ordinary create of "claimed" holds its name key while decided.
    char key[VORN_CHECK_KEY_LEN] = {};
    ASSERT_EQ(0, generateDbNameKeyStr(key, "claimed"));
    CheckHashNode claim {0, 0, VORN_PROC_REQ_DOING};
    ASSERT_EQ(0, insertDBHashTable(getCheckHashTable(0), key, &claim));
    FakeServer::answers.clear();
    submit(createReq("claimed", kType, 1));
    EXPECT_TRUE(FakeServer::pending.empty());
    EXPECT_EQ(nullptr, getVirDbInfoByName("claimed"));
    removeDBHashTable(getCheckHashTable(0), key);

    EXPECT_EQ(0, virDbNameTaken("v1"));
    submit(createReq("v1", kType, 1));
    EXPECT_EQ(VORN_ERR_IN_PROCESS, virDbNameTaken("v1"));
    finishCreate();
    EXPECT_EQ(VORN_ERR_DB_EXIST, virDbNameTaken("v1"));
    releaseDBCheckUnitList();
}

TEST_F(VirCheckTest, ACreateIsCheckedThenDrivenToCreatedAndAnsweredOk)
{
    EXPECT_EQ(0, submit(createReq("v1", kType, 1)));
    ASSERT_EQ(1u, FakeServer::pending.size());
    EXPECT_EQ(kMetaId, FakeServer::pending.front().dbId);
    finishCreate();
    EXPECT_EQ("ok", lastAnswer().kind);
    submit(createReq("v1", kType, 1));
    EXPECT_EQ("error", lastAnswer().kind);
    EXPECT_EQ(VORN_ERR_DB_EXIST, lastAnswer().code);
    submit(openReq("v1"));
    EXPECT_EQ("ack", lastAnswer().kind);
    EXPECT_EQ(-100, lastAnswer().dbId);
    submit(closeReq(-100));
    EXPECT_EQ(VORN_OP_CLOSE_DB, lastAnswer().opcode);
    for (const char *name : {"nobody"}) {
        submit(openReq(name));
        EXPECT_EQ(VORN_ERR_DB_NOT_EXIST, lastAnswer().code);
        submit(deleteReq(name));
        EXPECT_EQ(VORN_ERR_DB_NOT_EXIST, lastAnswer().code);
    }
    submit(closeReq(-101));
    EXPECT_EQ(VORN_ERR_DB_NOT_EXIST, lastAnswer().code);
}

// A virtual create is admitted by the name rule of every database: a name
// it refuses is answered refused and nothing is sent.
TEST_F(VirCheckTest, ACreateIsNamedByTheRuleOfEveryDatabase)
{
    for (const db_name_test::DbNameCase &c : db_name_test::kDbNameCases) {
        FakeServer::answers.clear();
        bool taken = false;
        submit(createReq(c.name, kType, 1), &taken);
        if (c.ok) {
            EXPECT_TRUE(taken) << c.name;
            EXPECT_EQ(1u, FakeServer::pending.size()) << c.name;
            FakeServer::dropPending([](void *ctx) { freeVirDbOperContext(static_cast<VirDbOperContext *>(ctx)); });
            resetRegistry();
            continue;
        }
        // A name too long to be read at all is left to the admission of
        // every create.
        EXPECT_TRUE(FakeServer::pending.empty()) << c.name;
        if (taken) {
            EXPECT_EQ(VORN_ERR_REQ_REFUSED, lastAnswer().code) << c.name;
        }
    }
}

TEST_F(VirCheckTest, ADeleteTurnsCreatedIntoDeletingAtOnceAndOtherRequestsWait)
{
    submit(createReq("v1", kType, 1));
    finishCreate();
    FakeServer::answers.clear();
    submit(deleteReq("v1"));
    u32 s = 0;
    ASSERT_EQ(0, getStatObjState(-100, &s));
    EXPECT_EQ(VORN_VIR_DB_STATUS_DELETING, s);
    ASSERT_EQ(1u, FakeServer::pending.size());
    EXPECT_EQ(VORN_OP_UPDATE, FakeServer::pending.front().ops[0].opcode);
    // A close checked now is busy: re-admitted 40 times, then dropped
    // without answer.
    submit(closeReq(-100));
    EXPECT_TRUE(FakeServer::answers.empty());
    FakeServer::answer(VORN_OK);
    runQueuedVirDbEvents();
    FakeServer::answer(VORN_OK);
    runQueuedVirDbEvents();
    FakeServer::answer(VORN_OK);
    runQueuedVirDbEvents();
    EXPECT_EQ("ok", lastAnswer().kind);
    EXPECT_NE(0, getStatObjState(-100, &s));
}

TEST_F(VirCheckTest, TheLimitsAndStatesAreAnsweredWithTheirCodes)
{
    // The upgrade: a create is refused 88 (a "VARAZ" one is not), a delete -1.
    FakeServer::state = 6;
    submit(createReq("v1", kType, 1));
    EXPECT_EQ(VORN_ERR_ON_UPGRADE, lastAnswer().code);
    submit(deleteReq("v1"));
    EXPECT_EQ(-1, lastAnswer().code);
    FakeServer::state = 3;
    // The 257th of a type, even while some are being deleted.
    for (s32 i = 0; i < 256; i++) {
        addLoadedVirDbInfo(-100 - i, ("d" + std::to_string(i)).c_str(),
                           i == 0 ? VORN_VIR_DB_STATUS_DELETING : VORN_VIR_DB_STATUS_CREATED, kRealId,
                           "realdb_vir_real_database_0", kType, 0);
    }
    submit(createReq("v1", kType, 1));
    EXPECT_EQ(VORN_ERR_VIR_DB_MAX, lastAnswer().code);
    EXPECT_TRUE(FakeServer::pending.empty());
}

TEST_F(VirCheckTest, WhileTheManagerRecoversReadsAreAdmittedAndWritesWait)
{
    addLoadedVirDbInfo(-100, "v1", VORN_VIR_DB_STATUS_CREATED, kRealId, "realdb_vir_real_database_0", kType, 0);
    setVirManagerStatusRecover();
    submit(openReq("v1"));
    EXPECT_EQ(-100, lastAnswer().dbId);
    size_t before = FakeServer::answers.size();
    submit(createReq("v2", kType, 1));
    submit(deleteReq("v1"));
    EXPECT_EQ(before, FakeServer::answers.size()) << "a write was answered while the manager recovers";
    EXPECT_TRUE(FakeServer::pending.empty());
}

// A manager closed because its metadata database is gone answers virtual
// requests busy at once instead of letting them wait out 40 re-admissions.
TEST_F(VirCheckTest, AClosedManagerAnswersBusyAtOnce)
{
    addLoadedVirDbInfo(-100, "v1", VORN_VIR_DB_STATUS_CREATED, kRealId, "realdb_vir_real_database_0", kType, 0);
    setVirManagerClosed(true);
    for (Request r : {createReq("v2", kType, 1), openReq("v1"), closeReq(-100)}) {
        size_t before = FakeServer::answers.size();
        submit(r);
        ASSERT_EQ(before + 1, FakeServer::answers.size());
        EXPECT_EQ(VORN_ERR_IN_PROCESS, lastAnswer().code);
    }
}

// A create whose tables would not fit 63 characters in the real database
// is refused; nothing is cut, nothing is sent.
TEST_F(VirCheckTest, ACreateWhoseMappedNamesWouldPass63CharactersIsRefused)
{
    char path[] = "/tmp/vir_check_objects_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ifstream in(fixturePath());
        std::ofstream out(path);
        out << in.rdbuf() << "\ntype long_virtual priority 3 virtual 1\ntable " << std::string(57, 't')
            << " key k\nattr k 8 64\n";
    }
    ASSERT_EQ(0, initPLOVManagerFromFile(path));
    unlink(path);
    addInstance(7, "long_virtual", "realdb_long_virtual_0", 2);
    // 57 + "_999_0" fits; the next id, -1000, makes 64.
    addLoadedVirDbInfo(-998, "old", VORN_VIR_DB_STATUS_CREATED, 7, "realdb_long_virtual_0", "long_virtual", 0);
    submit(createReq("fits", "long_virtual", 1));
    ASSERT_EQ(1u, FakeServer::pending.size());
    FakeServer::dropPending([](void *ctx) { freeVirDbOperContext(static_cast<VirDbOperContext *>(ctx)); });
    submit(createReq("toolong", "long_virtual", 1));
    EXPECT_EQ(VORN_ERR_REQ_REFUSED, lastAnswer().code);
    EXPECT_TRUE(FakeServer::pending.empty());
    ASSERT_EQ(0, initPLOVManagerFromFile(fixturePath().c_str()));
}

}  // namespace
