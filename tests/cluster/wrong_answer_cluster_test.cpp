// Table requests that once got a wrong answer, each on a database of its own
// in one three-node cluster: a table added by upgrade, deleted and added
// again; a refused create-table request whose table name fills its whole
// name entry, followed by writes to a table created after it; and table
// names that differ from existing ones only by case. Every step's answer is
// checked, and where the schema rows matter, every copy's rows too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/proto/arch_set_op.h"
#include "server/proto/vorn_msg_code.h"
#include "tests/cluster/cluster_harness.h"

using namespace clustertest;

namespace {

#if defined(VORN_MONITOR_BIN) && defined(VORN_SERVER_BIN) && defined(VORNC_BIN)

// The request vornc cannot build: a create-table operation whose table name
// is exactly as long as the name entry of the table-name record, so that the
// entry holds no terminator (the request is refused), under the layout of
// cfg_param. As the body of `vornc raw 45`.
std::string unterminatedCreateTable(const std::string &dbId)
{
    const std::string name(VORN_SET_TABLE_NAME_LEN, 'n');
    ARCHIVE_OBJ_S *a = createArchiveObjWithItemNum(VORN_SET_ARCH_ITEM_NUM);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(addSetDBIdToArch(a, std::stoi(dbId)), 0);
    RowOperation op{};
    std::string empty;
    op.tableName = const_cast<char *>(name.c_str());
    op.tableNameLen = static_cast<u16>(name.size());
    op.key = const_cast<char *>(empty.c_str());
    op.columnName = const_cast<char *>(empty.c_str());
    EXPECT_EQ(addSetOpToArch(a, &op, VORN_OP_CREATE_TABLE), 0);
    EXPECT_EQ(addSetTableSchemaToArch(a, "cfg_param"), 0);
    EXPECT_EQ(addTableNameToArch(a, name.data(), 1), 0);
    return archiveHex(a);
}

// One vornc command ("{id}" stands for the case's database id, "{raw}" for
// the raw request above) and a text its answer must hold.
struct Step {
    std::string args;
    std::string want;
};

// What every copy of the case's database holds at the end: sql and its rows.
struct CopyCheck {
    std::string sql;
    std::string rows;
};

struct Case {
    std::string name;
    std::string db;
    std::string type;
    std::vector<Step> steps;
    std::vector<CopyCheck> copies;
};

const char kOk[] = "ok";
const char kKeyExists[] = "VORN_ERR_KEY_EXIST (5)";
const char kTableRows[] = "SELECT table_name, key_name FROM vorn_table_schema_info ORDER BY table_name";
const char kFieldRows[] = "SELECT table_name, field_name FROM vorn_field_schema_info ORDER BY table_name, field_name";

const std::vector<Case> kCases = {
    {"a table deleted after an upgrade is added again",
     "wa_readd",
     "disk_database",
     {
         {"upgradetable {id} ut nk nk:u32:4 nv:string:32", kOk},
         {"set {id} insert ut 1 nv a", kOk},
         {"deletetable {id} ut", kOk},
         {"scan {id} ut", "no database type has a table ut"},
         {"upgradetable {id} ut nk nk:u32:4 nv:string:32", kOk},
         {"set {id} insert ut 2 nv b", kOk},
         {"scan {id} ut", "(1 row)"},
         {"deletetable {id} ut", kOk},
         {"upgradetable {id} ut nk nk:u32:4 nv:string:32 nw:string:8", kOk},
         {"set {id} insert ut 3 nw c", kOk},
         {"scan {id} ut", "(1 row)"},
     },
     {{kTableRows, "ut|nk\n"}, {kFieldRows, "ut|nk\nut|nv\nut|nw\n"}, {"SELECT nk, nw FROM ut", "3|c\n"}}},
    {"a refused create-table request leaves nothing behind",
     "wa_refused",
     "cfg_database",
     {
         {"raw 45 --body {raw}", "result -1"},
         {"createtable {id} tx cfg_param", kOk},
         {"set {id} insert tx 1 value a --object cfg_param", kOk},
         {"set {id} insert tx 2 value b --object cfg_param", kOk},
         {"raw 45 --body {raw}", "result -1"},
         {"set {id} update tx 1 value c --object cfg_param", kOk},
     },
     {{"SELECT param_id, value FROM tx ORDER BY param_id", "1|c\n2|b\n"}}},
    {"table names that differ only by case are one table",
     "wa_case",
     "cfg_database",
     {
         {"createtable {id} CFG_PARAM cfg_param", kKeyExists},
         {"createtable {id} Cfg_Node cfg_node", kKeyExists},
         {"upgradetable {id} ut nk nk:u32:4 nv:string:32", kOk},
         {"upgradetable {id} UT nk nk:u32:4 nv:string:32 nw:string:8", kOk},
         {"upgradetable {id} Ut nk nk:u32:4 nV:string:32", kOk},
         {"set {id} insert ut 1 nw x", kOk},
     },
     {{kTableRows, "ut|nk\n"}, {kFieldRows, "ut|nk\nut|nv\nut|nw\n"}, {"SELECT nk, nw FROM ut", "1|x\n"}}},
};

std::string expand(std::string text, const std::string &id, const std::string &raw)
{
    for (const auto &[mark, value] : {std::pair<std::string, std::string>{"{id}", id}, {"{raw}", raw}}) {
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
            text.replace(at, mark.size(), value);
        }
    }
    return text;
}

class WrongAnswerCluster : public ClusterFixture<> {
protected:
    WrongAnswerCluster() : ClusterFixture("vwa", VORNC_BIN, 30) {}
};

TEST_F(WrongAnswerCluster, TableRequestsAreAnsweredByWhatTheDatabaseHolds)
{
    ASSERT_FALSE(dir_->upServing(3, VORN_SERVER_BIN).empty());
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        RunResult r = dir_->vorncWhileBusy(0, "createdb " + c.db + " " + c.type);
        ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;
        std::string id = dir_->openDbId(0, c.db);
        std::string raw = unterminatedCreateTable(id);
        for (const Step &s : c.steps) {
            std::string args = expand(s.args, id, raw);
            r = dir_->vorncIn(0, "--node 0 " + args);
            EXPECT_NE(r.out.find(s.want), std::string::npos) << s.args << " answered:\n" << r.out;
        }
        for (const CopyCheck &check : c.copies) {
            dir_->expectCopies({0, 1}, c.db, check.sql, check.rows);
        }
    }
}

#endif

}  // namespace
