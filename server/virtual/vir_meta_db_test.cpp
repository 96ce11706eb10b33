/*
 * Runs the create path and the two start steps against a fake server and an instance table filled
 * by hand. The fake answers inside the send call, so the callback has run before createDbMockSync
 * starts to wait and no second thread is needed. It records requests but adds no instance, so a
 * test that needs a created database to be present adds it itself.
 */
#include "server/virtual/vir_meta_db.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "server/core/serv_facts.h"
#include "server/proto/arch_ack.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/vorn_msg_code.h"
#include "server/virtual/vir_manager_status.h"
#include "server/virtual/vir_seam.h"
#include "server/virtual/vir_test_support.h"

namespace {

using namespace virtest;

// This node's server as the manager meets it: each request is recorded and
// answered at once with the code set for its name (0 by default).
struct FakeServer {
    // Static members outlive a test, so SetUp resets all three.
    static inline std::vector<std::string> sent;  // "create NAME TYPE MODE"
    static inline std::map<std::string, s32> answers;
    static inline bool master = true;

    static s32 send(ARCHIVE_OBJ_S *archive, u64 opcode, VornAckCallback callback, void *priv, u32)
    {
        EXPECT_EQ(VORN_OP_CREATE_DB, opcode);
        char n[32] = {}, type[32] = {}, parent[32] = {};
        u32 store = 0, vir = 0, len = 0;
        getArchiveObjLen(archive, &len);
        std::vector<u8> buf(len);
        // The request is serialized and parsed back, so the tests check what a server would read
        // from the buffer.
        serArchiveObj(archive, buf.data(), len);
        EXPECT_EQ(0, getCreateDbDesFromArchBuff(buf.data(), len, n, type, &store, parent, &vir));
        std::string name = n;
        sent.push_back("create " + name + " " + type + " " + std::to_string(vir));
        // Looked up with count first, because operator[] alone would add an entry for each unknown
        // name.
        s32 code = answers.count(name) != 0 ? answers[name] : 0;
        // The transport result is 0 and the code travels in the archive. A VORN_VIR_MOCK_TIMEOUT
        // set here thus arrives as an answer code, not through the branch for a missing answer.
        callback(0, createAckArchive(code, opcode), priv);
        return 0;
    }
    static bool isMaster(u16 *local, u16 *masterId)
    {
        *local = 0;
        *masterId = master ? 0 : 1;
        return master;
    }
};

class VirMetaDbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, initPLOVManagerFromFile(fixturePath().c_str()));
        initInstManager();
        FakeServer::sent.clear();
        FakeServer::answers.clear();
        FakeServer::master = true;
        // Starts from the shared test seam and replaces only the send and the master check.
        VirSeam seam = virtest::serverSeam();
        seam.sendToServer = FakeServer::send;
        seam.isMaster = FakeServer::isMaster;
        (void)setVirSeam(seam);
        setVirManagerClosed(false);
    }
    void TearDown() override
    {
        (void)setVirSeam(virtest::serverSeam());
        setVornServFacts(nullptr);
        setVirManagerClosed(false);
        freeDbInstance();
    }
};

// With no instance present, the master would send create requests in both steps, so the empty list
// shows that the master check stopped them.
TEST_F(VirMetaDbTest, OnANodeThatIsNotTheMasterTheStepsDoNothing)
{
    FakeServer::master = false;
    EXPECT_EQ(0, startVirMetaDbCheck());
    EXPECT_EQ(0, startCheckNeedCreateRealDb());
    EXPECT_TRUE(FakeServer::sent.empty());
}

TEST_F(VirMetaDbTest, TheMetadataDatabaseIsCreatedOnceAndKeptWhenThere)
{
    ASSERT_EQ(0, startVirMetaDbCheck());
    ASSERT_EQ(1u, FakeServer::sent.size());
    EXPECT_EQ("create vorn_vir_metadb vorn_vir_metadata 0", FakeServer::sent[0]);
    // Stands in for the creation the fake only recorded; without it the next check would send a
    // second request.
    addInstance(1, VORN_VIR_METADB_TYPE, VORN_VIR_METADB_NAME, 0);
    EXPECT_EQ(1, getVirMetadbId());
    EXPECT_EQ(0, startVirMetaDbCheck());
    EXPECT_EQ(1u, FakeServer::sent.size());
    // "Already exists" counts as created; any other answer fails the step.
    freeDbInstance();
    FakeServer::answers[VORN_VIR_METADB_NAME] = VORN_ERR_DB_EXIST;
    EXPECT_EQ(0, startVirMetaDbCheck());
    FakeServer::answers[VORN_VIR_METADB_NAME] = VORN_ERR_DB_MAX;
    EXPECT_EQ(-1, startVirMetaDbCheck());
}

// Real databases left without their metadata database keep their data: none
// is deleted, no fresh metadata database is made over them, and the manager
// stays closed while the start goes on.
TEST_F(VirMetaDbTest, RealDatabasesWithoutTheMetadataDatabaseAreKeptAndTheManagerStaysClosed)
{
    addInstance(3, kType, "realdb_vir_real_database_0", 2);
    addInstance(4, kType, "realdb_vir_real_database_1", 2);
    // A plain database beside the real ones, with option 0, which the count must pass over.
    addInstance(5, "disk_database", "plain", 0);
    EXPECT_EQ(0, startVirMetaDbCheck());
    EXPECT_TRUE(FakeServer::sent.empty());
    EXPECT_TRUE(isVirManagerClosed());
    EXPECT_EQ(0, startCheckNeedCreateRealDb());
    EXPECT_TRUE(FakeServer::sent.empty());
    // With the status at normal, the two refusals below can come only from the closed flag.
    setVirManagerStatusNormal();
    EXPECT_FALSE(isVirManagerCanRead());
    EXPECT_FALSE(isVirManagerCanWrite());
    setVirManagerStatusInit();
}

// Three of the five needed are present, so numbering goes on at 3. The "exists" answer for number
// 3 must not stop the loop before 4.
TEST_F(VirMetaDbTest, MissingRealDatabasesAreNumberedOnFromTheCountOfTheType)
{
    addInstance(3, kType, "realdb_vir_real_database_0", 2);
    addInstance(4, kType, "realdb_vir_real_database_1", 2);
    addInstance(5, kType, "realdb_vir_real_database_2", 2);
    FakeServer::answers["realdb_vir_real_database_3"] = VORN_ERR_DB_EXIST;
    ASSERT_EQ(0, startCheckNeedCreateRealDb());
    std::vector<std::string> want = {"create realdb_vir_real_database_3 vir_real_database 2",
                                     "create realdb_vir_real_database_4 vir_real_database 2"};
    EXPECT_EQ(want, FakeServer::sent);
    FakeServer::sent.clear();
    // The failure at number 0 ends the range, so number 1 is not requested and one entry is
    // recorded.
    FakeServer::answers["realdb_vir_real_database_0"] = VORN_VIR_MOCK_TIMEOUT;
    EXPECT_EQ(-1, createRealDb(kType, 0, 2));
    EXPECT_EQ(1u, FakeServer::sent.size());
}

TEST_F(VirMetaDbTest, OneRealDatabaseForAWriteCacheTypeOnNvramElseFive)
{
    EXPECT_EQ(5u, needRealDbCnt(kType));
    // No facts are set yet, so the write-cache type alone does not bring the count down to 1.
    EXPECT_EQ(5u, needRealDbCnt("wc_database"));
    VornServFacts facts {};
    facts.featureNvram = [] { return true; };
    setVornServFacts(&facts);
    EXPECT_EQ(1u, needRealDbCnt("wc_database"));
    EXPECT_EQ(5u, needRealDbCnt(kType));
    std::vector<std::string> types;
    ASSERT_EQ(0, findAllDbTypeOfRealDb(&types));
    // The write-cache type is absent here: a count from needRealDbCnt does not mean that a type
    // serves virtual databases.
    EXPECT_EQ(std::vector<std::string>{kType}, types);
}

}  // namespace
