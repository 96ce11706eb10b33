#include "tools/vornc/vornc_subscribe.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string.h>
#include <vector>

#include "server/proto/arch_pubsub.h"
#include "server/proto/arch_set_op.h"
#include "server/proto/vorn_msg_code.h"

namespace vornc {
namespace {

class JournalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vornc_journal.XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = tmpl;
    }
    void TearDown() override { unlink(path_.c_str()); }
    void write(const std::string &text)
    {
        std::ofstream out(path_, std::ios::trunc);
        out << text;
    }
    std::string path_;
};

// A restarted subscriber resumes after the last whole line of its table; a
// line cut short by a kill (no table after its version) does not count. The
// journal holds the table in the spelling the server answered, and a
// subscriber resumed with it in another ASCII case is the same one.
TEST_F(JournalTest, ResumesAfterTheLastWholeLine)
{
    struct Case {
        std::string text;
        const char *table;
        u64 have;
    } cases[] = {
        {journalHeader(7, "T", 120) + "121 T insert k1 c=1\n121 T insert k2 c=2\n125 T delete k1\n126", "T", 125},
        {journalHeader(7, "cfg_param", 120) + "121 CFG_PARAM insert k1 value=1\n123 cfg_param insert k2 value=2\n",
         "CFG_PARAM", 123},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.table);
        write(c.text);
        s32 db = 0;
        u64 have = 0;
        ASSERT_EQ(readJournal(path_, c.table, &db, &have), 0);
        EXPECT_EQ(db, 7);
        EXPECT_EQ(have, c.have);
    }
    s32 db = 0;
    u64 have = 0;
    EXPECT_EQ(readJournal(path_, "cfg_para", &db, &have), -1);
}

TEST_F(JournalTest, AnEmptyJournalResumesAtItsStartAndAnotherTableIsRefused)
{
    write(journalHeader(3, "T", 40));
    s32 db = 0;
    u64 have = 0;
    ASSERT_EQ(readJournal(path_, "T", &db, &have), 0);
    EXPECT_EQ(have, 40u);
    EXPECT_EQ(readJournal(path_, "U", &db, &have), -1);
    write("121 T insert k1 c=1\n");
    EXPECT_EQ(readJournal(path_, "T", &db, &have), -1) << "no header";
    EXPECT_EQ(readJournal(path_ + ".missing", "T", &db, &have), -1);
}

// A publication of a write that named the table in another ASCII case shows
// its operations under the table the subscription answered.
TEST(Publication, OperationsNamingTheTableInAnotherCaseAreShown)
{
    ARCHIVE_OBJ_S *a = createArchiveObj();
    const char *tables[] = {"CFG_PARAM", "cfg_node"};
    for (const char *table : tables) {
        RowOperation op{};
        setVornValueString(&op.value, "s2");
        op.tableName = const_cast<char *>(table);
        op.key = const_cast<char *>("8");
        op.columnName = const_cast<char *>("value");
        op.tableNameLen = (u16)strlen(table);
        op.keyLen = 1;
        op.columnNameLen = 5;
        ASSERT_EQ(addSetOpToArch(a, &op, VORN_OP_INSERT), 0);
    }
    ASSERT_EQ(OArchiveStartObjOper(a, VORNC_PUB_INFO_RECORD), 0);
    ASSERT_EQ(OArchivePubInfo(a, 7, "VORN_DB_DEFAULT_NAME", "cfg_param", 7, 8), 0);
    u32 len = 0;
    ASSERT_EQ(getArchiveObjLen(a, &len), 0);
    std::vector<u8> body(len);
    ASSERT_EQ(serArchiveObj(a, body.data(), len), 0);
    freeArchiveObj(a);
    Publication p;
    ASSERT_EQ(decodePublication(body.data(), len, &p), 0);
    EXPECT_EQ(describePublication(p), "8 cfg_param insert 8 value=s2\n");
}

// The state decides alone what is shown: new versions once, nothing at or
// below what is held, nothing while the server counts more as acknowledged.
TEST(SubscriptionState, TakesEachVersionOnceAndNothingPastAGap)
{
    struct Case {
        u64 acked;
        u64 version;
        bool taken;
        u64 have;
    } cases[] = {
        {10, 11, true, 11}, {10, 11, false, 11}, {11, 9, false, 11}, {11, 14, true, 14}, {20, 21, false, 14},
    };
    SubscriptionState s(10);
    for (const Case &c : cases) {
        Publication p;
        p.ackedVersion = c.acked;
        p.version = c.version;
        EXPECT_EQ(s.take(p), c.taken) << c.acked << " " << c.version;
        EXPECT_EQ(s.have(), c.have);
    }
}

}  // namespace
}  // namespace vornc
