// The degraded-database list: what the master records, what each pass asks
// the master's server to delete, how the answers leave or keep an entry, and
// that a database now carrying a recorded name is deleted only while it is
// the recorded one.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "server/core/core_test_support.h"
#include "server/core/log_manager.h"
#include "server/core/serv_facts.h"
#include "server/proto/arch_ack.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/vorn_msg_code.h"
#include "server/schema/degrade_db.h"

namespace {

// One captured request. The context belongs to the pending request until an answer hands it to
// procVornDeleteDegradeDbAck, so an entry must leave g_sent once it has been answered.
struct Sent {
    u16 node;
    u64 opcode;
    std::string name;
    void *ctx;
};

std::vector<Sent> g_sent;
u16 g_master = 1;
s32 g_sendRet = 0;
// The databases this node knows now: name -> (id, type).
std::map<std::string, std::pair<s32, std::string>> g_local;

s32 fakeMaster(u16 *nid)
{
    *nid = g_master;
    return 0;
}

// Stands in for the messaging layer: it steps to the archive's first operation and reads the
// database name back out, so tests check what was really encoded. A send told to fail records
// nothing, so neither answer() nor TearDown answers a request that never went out.
s32 fakeSend(u16 node, ARCHIVE_OBJ_S *archive, u64 opcode, VornAckCallback, void *ctx)
{
    char *name = nullptr;
    u64 op = 0;
    if (mvArchiveObjFristOperPos(archive) == 0 && IArchiveStartObjOper(archive, &op) == 0) {
        (void)IArchiveDelDBDes(archive, &name);
    }
    if (g_sendRet == 0) {
        g_sent.push_back({node, opcode, name != nullptr ? name : "", ctx});
    }
    return g_sendRet;
}

// A name missing from g_local gives -1, which is how a test says that the database is gone from
// this node.
s32 localId(const char *name, s32 *id)
{
    auto it = g_local.find(name);
    if (it == g_local.end()) {
        return -1;
    }
    *id = it->second.first;
    return 0;
}

s32 localType(const char *name, char *type, u32 size)
{
    auto it = g_local.find(name);
    if (it == g_local.end()) {
        return -1;
    }
    snprintf(type, size, "%s", it->second.second.c_str());
    return 0;
}

class DegradeDbTest : public ::testing::Test {
protected:
    // The globals outlive a test, so each is reset before the fakes are installed; a test then
    // starts with no requests, no local databases and a reachable master 1.
    void SetUp() override
    {
        g_sent.clear();
        g_local.clear();
        g_master = 1;
        g_sendRet = 0;
        DegradeDbLink link {fakeMaster, fakeSend};
        setDegradeDbLink(&link);
        VornInstLookup lookup;
        lookup.dbIdByName = localId;
        lookup.dbTypeByName = localType;
        (void)registerVornInstLookup(lookup);
        ASSERT_EQ(0, initVornDegradeHanle());
    }
    void TearDown() override
    {
        // A request still awaiting its answer owns its context.
        for (const Sent &s : g_sent) {
            (void)procVornDeleteDegradeDbAck(1, nullptr, s.ctx);
        }
        exitVornDegradeHanle();
        setDegradeDbLink(nullptr);
        (void)registerVornInstLookup(VornInstLookup {});
    }
    // Answers the oldest request still awaiting its answer.
    void answer(s32 messagingResult, s32 code)
    {
        ASSERT_FALSE(g_sent.empty());
        void *ctx = g_sent.front().ctx;
        // Taken off the list before the answer is handled, so TearDown cannot hand the same
        // context over a second time.
        g_sent.erase(g_sent.begin());
        ARCHIVE_OBJ_S *ack = messagingResult == 0 ? createAckArchive(code, VORN_OP_DELETE_DB) : nullptr;
        (void)procVornDeleteDegradeDbAck(messagingResult, ack, ctx);
    }
    static std::vector<std::string> names()
    {
        std::vector<std::string> out;
        for (const DegradeDbEntry &e : dumpDegradeDbList()) {
            out.emplace_back(e.dbName);
        }
        return out;
    }
};

TEST_F(DegradeDbTest, AnIdIsRecordedOnce)
{
    ASSERT_EQ(0, vornAddDegradeDbInfo(7, "old.db", "gone_type"));
    core_test::LogWatch log;
    ASSERT_EQ(0, vornAddDegradeDbInfo(7, "old.db", "gone_type"));
    // A repeat counts as success for the caller; only the log line and the unchanged list show
    // that nothing was added.
    EXPECT_TRUE(log.has("repeat add degrade db info, dbId(7) dbName(old.db) dbType(gone_type)"));
    EXPECT_EQ(std::vector<std::string> {"old.db"}, names());
    EXPECT_EQ(-1, vornAddDegradeDbInfo(8, nullptr, "gone_type"));
    EXPECT_EQ(-1, vornAddDegradeDbInfo(8, "x.db", nullptr));
}

TEST_F(DegradeDbTest, EachPassAsksTheMasterAndOnlyDeletedOrAbsentLeaves)
{
    // Ids and types agree with the recorded ones, so all four entries pass the identity check and
    // lead to a request.
    g_local = {{"a.db", {7, "gone_type"}}, {"b.db", {8, "gone_type"}}, {"c.db", {9, "gone_type"}},
               {"d.db", {10, "gone_type"}}};
    for (auto [id, name] : {std::pair<u32, const char *> {7, "a.db"}, {8, "b.db"}, {9, "c.db"}, {10, "d.db"}}) {
        ASSERT_EQ(0, vornAddDegradeDbInfo(id, name, "gone_type"));
    }
    core_test::LogWatch log;
    ASSERT_EQ(0, vornProcessDegradeDb());
    EXPECT_TRUE(log.has("the num of degrade db is 4."));
    ASSERT_EQ(4u, g_sent.size());
    for (const Sent &s : g_sent) {
        EXPECT_EQ(1u, s.node);
        EXPECT_EQ((u64)VORN_OP_DELETE_DB, s.opcode);
    }
    // The answers below are matched by position: answer() takes the oldest request, so the four
    // calls concern a.db, b.db, c.db and d.db in that order.
    EXPECT_EQ("a.db", g_sent[0].name);
    answer(0, VORN_OK);                  // deleted
    answer(0, VORN_ERR_DB_NOT_EXIST);    // already gone
    answer(1, 0);                        // timed out: tried again next pass
    answer(0, VORN_ERR_DB_BUSY);         // refused: tried again next pass
    EXPECT_EQ((std::vector<std::string> {"c.db", "d.db"}), names());
    EXPECT_TRUE(log.has("delete degrade db suceess, dbId(7) dbName(a.db) dbType(gone_type), ret=0."));
    // The ret logged here is the messaging result 1, since no acknowledgement archive exists for a
    // request that timed out.
    EXPECT_TRUE(log.has("delete degrade db fail, dbId(9) dbName(c.db) dbType(gone_type), ret=1."));
}

TEST_F(DegradeDbTest, WithoutAMasterOrASendNothingIsLostAndAnEmptyListSaysNothing)
{
    core_test::LogWatch log;
    ASSERT_EQ(0, vornProcessDegradeDb());
    // The pass over an empty list still returns 0; only the count line is left out.
    EXPECT_FALSE(log.has("the num of degrade db"));

    g_local = {{"a.db", {7, "gone_type"}}};
    ASSERT_EQ(0, vornAddDegradeDbInfo(7, "a.db", "gone_type"));
    // The id 65535 is treated as no master: the pass returns 0, sends nothing and keeps the entry.
    g_master = 65535;
    ASSERT_EQ(0, vornProcessDegradeDb());
    EXPECT_TRUE(log.has("Get vorn master id is invalid."));
    g_master = 1;
    // The master is valid again but the send fails, which must keep the entry for a later pass
    // just as a missing master does.
    g_sendRet = -1;
    ASSERT_EQ(0, vornProcessDegradeDb());
    EXPECT_TRUE(log.has("VORN send delete degrade db to master fail, dbName(a.db)."));
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(std::vector<std::string> {"a.db"}, names());
}

TEST_F(DegradeDbTest, ADatabaseCreatedUnderTheRecordedNameIsKept)
{
    ASSERT_EQ(0, vornAddDegradeDbInfo(7, "a.db", "gone_type"));
    ASSERT_EQ(0, vornAddDegradeDbInfo(8, "b.db", "gone_type"));
    ASSERT_EQ(0, vornAddDegradeDbInfo(9, "c.db", "gone_type"));
    // a.db was deleted but the answer lost, then created again; b.db is gone;
    // c.db is still the recorded one.
    g_local = {{"a.db", {12, "disk_database"}}, {"c.db", {9, "gone_type"}}};
    core_test::LogWatch log;
    ASSERT_EQ(0, vornProcessDegradeDb());
    // Only c.db matches in both id and type. The name a.db is now held by id 12 and b.db is
    // unknown here, so both entries leave the list without a request.
    ASSERT_EQ(1u, g_sent.size());
    EXPECT_EQ("c.db", g_sent[0].name);
    EXPECT_TRUE(log.has("degrade db name is now held by dbId(12) dbType(disk_database), keep it"));
    EXPECT_EQ(std::vector<std::string> {"c.db"}, names());
    // The same id under another type is another database too.
    g_local["c.db"] = {9, "disk_database"};
    // Ending the pending request as timed out keeps c.db listed, so the next pass compares it
    // again and now finds id 9 under disk_database.
    answer(1, 0);
    ASSERT_EQ(0, vornProcessDegradeDb());
    EXPECT_TRUE(g_sent.empty());
    EXPECT_TRUE(names().empty());
}

TEST_F(DegradeDbTest, TheAnswerToAnOldRequestLeavesANewerEntryOfTheSameName)
{
    g_local = {{"a.db", {7, "gone_type"}}};
    ASSERT_EQ(0, vornAddDegradeDbInfo(7, "a.db", "gone_type"));
    ASSERT_EQ(0, vornProcessDegradeDb());
    // Recorded while the request for id 7 is still pending, so two entries share one name when the
    // answer arrives.
    ASSERT_EQ(0, vornAddDegradeDbInfo(12, "a.db", "gone_type"));
    answer(0, VORN_OK);
    // The answer removes the entry of the id it was sent for. Matching by name alone would drop id
    // 12 as well and leave the list empty.
    ASSERT_EQ(1u, dumpDegradeDbList().size());
    EXPECT_EQ(12u, dumpDegradeDbList()[0].dbId);
}

TEST(DegradeDbPeriod, ThePassRunsEvery300sUnlessATestShortensIt)
{
    // Row 4 is picked by position, so the job is checked first; a reordered table fails here and
    // not in the period checks.
    const LogManagerCtrlRow &row = logManagerCtrl[4];
    ASSERT_EQ(processHandleDegradeDb, row.job);
    unsetenv("VORN_TEST_DEGRADE_PERIOD_S");
    // Periods are counted in ticks of 10 ms: 300 s gives 30000, and the value "5" below gives 500.
    EXPECT_EQ(30000u, logManagerRowPeriod(row));
    // Only the plain positive number shortens the period. Zero, a negative number, a trailing
    // letter, an empty value and 86401, one second more than a day, fall back to the default.
    const std::pair<const char *, u64> cases[] = {{"5", 500}, {"0", 30000}, {"-3", 30000}, {"5s", 30000},
                                                  {"", 30000}, {"86401", 30000}};
    for (const auto &[value, ticks] : cases) {
        setenv("VORN_TEST_DEGRADE_PERIOD_S", value, 1);
        EXPECT_EQ(ticks, logManagerRowPeriod(row)) << value;
    }
    unsetenv("VORN_TEST_DEGRADE_PERIOD_S");
    // The other rows keep their periods whatever is set.
    setenv("VORN_TEST_DEGRADE_PERIOD_S", "5", 1);
    // Row 3 stays at 6000 ticks, which is 60 s, although the variable is set to 5.
    EXPECT_EQ(6000u, logManagerRowPeriod(logManagerCtrl[3]));
    unsetenv("VORN_TEST_DEGRADE_PERIOD_S");
}

}  // namespace
