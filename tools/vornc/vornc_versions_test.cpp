/*
 * Checks which status answers decodeNodeVersions accepts and how describeNodeVersions prints them.
 * statusWith builds an archive, and replyOf encodes it into the reply that is decoded.
 */
#include "tools/vornc/vornc_versions.h"

#include <gtest/gtest.h>

#include <functional>

#include "server/proto/arch_manage_reply.h"
#include "server/proto/arch_snapshot_sync.h"
#include "server/proto/vorn_msg_code.h"

namespace vornc {
namespace {

// Takes over the archive and frees it once its bytes are in the payload; the caller must not use
// it again.
Reply replyOf(ARCHIVE_OBJ_S *a)
{
    Reply r;
    r.opcode = VORN_OP_QUERY_STATUS;
    EXPECT_EQ(Client::encode(a, &r.payload), 0);
    freeArchiveObj(a);
    return r;
}

// The state is fixed at 2, hence the "state 2" in the expected texts. An empty list leaves the
// state record alone.
ARCHIVE_OBJ_S *statusWith(std::initializer_list<SnapshotSyncDbInfo> dbs)
{
    ARCHIVE_OBJ_S *a = createVornStatusDesArch(2, VORN_OP_QUERY_STATUS);
    for (const SnapshotSyncDbInfo &d : dbs) {
        EXPECT_EQ(addSyncDBInfoToArch(a, &d), 0);
    }
    return a;
}

TEST(NodeVersions, TheStatusAnswerCarriesEachDatabasesAppliedVersion)
{
    char db1[] = "db1";
    char meta[] = "vorn_meta";
    NodeVersions v;
    // The entries differ in their fourth field, 1 and 0, which comes out as readable 1 and
    // readable 0.
    ASSERT_EQ(decodeNodeVersions(replyOf(statusWith({{1, db1, 1060, 1, 7, VORN_SNAPSHOT_NO_EPOCH, 0},
                                                      {1, meta, 12, 0, 7, VORN_SNAPSHOT_NO_EPOCH, 0}})),
                                 &v),
              0);
    EXPECT_EQ(describeNodeVersions(v),
              "state 2\ndatabase db1 version 1060 readable 1\ndatabase vorn_meta version 12 readable 0\n");
    // A server that reports no databases answers with its state alone.
    ASSERT_EQ(decodeNodeVersions(replyOf(statusWith({})), &v), 0);
    EXPECT_EQ(describeNodeVersions(v), "state 2\n");
}

TEST(NodeVersions, AnAnswerThatIsNotAFullReportIsRefused)
{
    struct Case {
        const char *what;
        // A function rather than a ready archive, because replyOf frees what it is given.
        std::function<ARCHIVE_OBJ_S *()> make;
    } cases[] = {
        {"another answer", [] { return createVornActivePingArch(0, VORN_OP_ACTIVE_PING); }},
        {"a database record without its version",
         [] {
             ARCHIVE_OBJ_S *a = statusWith({});
             (void)OArchiveStartObjOper(a, VORN_OP_SNAPSHOT_REPORT);
             // The record's opcode is right but it holds a single item, so the failure must come
             // from reading its fields.
             a->ops->setUint16(a, 46, 1);
             return a;
         }},
        {"a record of another kind after the state",
         [] {
             // Starting from a valid state record makes the second record the one refused.
             ARCHIVE_OBJ_S *a = statusWith({});
             (void)OArchiveStartObjOper(a, VORN_OP_ACTIVE_PING);
             return a;
         }},
    };
    for (const Case &c : cases) {
        NodeVersions v;
        v.state = 9;
        EXPECT_EQ(decodeNodeVersions(replyOf(c.make()), &v), -1) << c.what;
        EXPECT_TRUE(v.databases.empty()) << c.what;
    }
    Reply garbage;
    garbage.payload = {1, 2, 3};
    NodeVersions v;
    EXPECT_EQ(decodeNodeVersions(garbage, &v), -1);
}

}  // namespace
}  // namespace vornc
