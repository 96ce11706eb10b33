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

// The text with each mark replaced by its value.
std::string replaced(std::string text, const std::vector<std::pair<std::string, std::string>> &marks)
{
    for (const auto &[mark, value] : marks) {
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
            text.replace(at, mark.size(), value);
        }
    }
    return text;
}

std::string expand(const std::string &text, const std::string &id, const std::string &raw)
{
    return replaced(text, {{"{id}", id}, {"{raw}", raw}});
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

// Answers and hints of table requests, each case on a database of its own
// in one cluster: every step's answer holds each of its texts ("{id}" stands
// for the case's database id, "{name}" for its name, "{long}" for a name of
// 32 characters), and every copy holds the case's rows at the end.
struct HintStep {
    std::string args;
    std::vector<std::string> wants;
};

struct HintCase {
    std::string name;
    std::string db;
    std::string type;
    std::vector<HintStep> steps;
    std::vector<CopyCheck> copies;
};

const char kNotLaidOut[] = "error VORN_ERR_KEY_NOT_EXIST (6)";
const char kNoTable[] = "error VORN_ERR_NOT_DISK_DB (12)";
const char kNoColumn[] = "error VORN_ERR_FIELD_SCHEMA_VERSION (19)";
const char kRefused[] = "error VORN_ERR_REQ_REFUSED (20)";
const char kNameRule[] = "a database name has 1 to 31 letters";
const char kServed[] = "table wt (added to this database by upgradetable)";

const std::vector<HintCase> kHintCases = {
    {"an upgrade naming some of a table's fields keeps the others",
     "wa_subset",
     "disk_database",
     {
         {"upgradetable {id} wt nk nk:u32:4 nv:string:16 nx:u64:8", {kOk}},
         {"set {id} insert wt 2 nv abcdefghijkl nx 5", {kOk}},
         // Fewer fields, all stored: nothing changes, nx stays.
         {"upgradetable {id} wt nk nk:u32:4 nv:string:8", {kOk}},
         {"scan {id} wt", {"| nx", "abcdefghijkl | 5", "(1 row)"}},
         {"set {id} update wt 2 nx 6", {kOk}},
         // As many fields, one new: the one not named stays.
         {"upgradetable {id} wt nk nk:u32:4 nv:string:16 ny:string:4", {kOk}},
         {"scan {id} wt --where nx = 6", {"| ny", "(1 row)"}},
         {"set {id} update wt 2 nx 7 ny abcd", {kOk}},
         // As many fields, one smaller: a changed size is admitted.
         {"upgradetable {id} wt nk nk:u32:4 nv:string:8 nx:u64:8 ny:string:4", {kOk}},
         {"set {id} update wt 2 nv abcdefghij", {kRefused, kServed, "the value of column nv is 10 bytes"}},
         {"scan {id} wt --columns nk,nz", {kNoColumn, kServed, "has no column nz; its columns: nk, nv, nx, ny"}},
         {"scan {id} wt", {"abcdefghijkl | 7  | abcd"}},
     },
     {{"SELECT field_name, field_size FROM vorn_field_schema_info WHERE table_name = 'wt' ORDER BY field_name",
       "nk|4\nnv|8\nnx|8\nny|4\n"},
      {"SELECT nk, nv, nx, ny FROM wt", "2|abcdefghijkl|7|abcd\n"}}},
    {"a delete of a table that is not there, or not laid out as named",
     "wa_delete",
     "cfg_database",
     {
         {"deletetable {id} neverexisted cfg_param",
          {kNotLaidOut, "holds no table neverexisted laid out as cfg_param"}},
         {"createtable {id} ex2 cfg_param", {kOk}},
         // A restart builds the check index from the descriptions again: a
         // table made under a new name is found in the file.
         {"restartdb {name}", {kOk}},
         {"set {id} insert ex2 1 value a --object cfg_param", {kOk}},
         {"deletetable {id} ex2 cfg_node", {kNotLaidOut, "no table ex2 laid out as cfg_node"}},
         {"scan {id} ex2 --object cfg_param", {"(1 row)"}},
         {"deletetable {id} cfg_node", {kOk}},
         {"deletetable {id} cfg_node", {kNotLaidOut, "no table cfg_node laid out as cfg_node"}},
         {"deletetable {id} ex2 cfg_param", {kOk}},
     },
     {{"SELECT name FROM sqlite_master WHERE name IN ('cfg_node', 'cfg_param', 'ex2') ORDER BY name",
       "cfg_param\n"}}},
    {"a table or parent of another type, and names too long",
     "wa_other",
     "disk_database",
     {
         {"set {id} insert vp_item k1 vp_count 1", {kNoTable, "vp_item is a table of type vp_database"}},
         {"createdb wa_view vp_database --view {name} --tables vp_item",
          {kRefused, "{name} must be a disk database of type vp_database"}},
         {"createdb {long} disk_database", {kRefused, kNameRule}},
         {"open {long}", {kRefused, kNameRule}},
         {"scan {long} disk_item", {kRefused, kNameRule}},
         {"set {long} insert disk_item k1 amount 1", {kRefused, kNameRule}},
     },
     {{"SELECT count(*) FROM disk_item", "0\n"}}},
    {"a table command on a virtual database",
     "wa_vir",
     "vir_real_database --virtual",
     {
         {"createtable {id} t9 vir_item", {kNoTable, "a virtual database holds the tables of its type"}},
         {"deletetable {id} vir_item", {kNoTable, "a virtual database holds the tables of its type"}},
         {"set {id} insert vir_item k1 vir_value kept", {kOk}},
         {"scan {id} vir_item", {"kept", "(1 row)"}},
     },
     {}},
};

TEST_F(WrongAnswerCluster, RefusalsSayWhatTheRequestGotWrong)
{
    ASSERT_FALSE(dir_->upServing(3, VORN_SERVER_BIN).empty());
    const std::string longName(32, 'l');
    for (const HintCase &c : kHintCases) {
        SCOPED_TRACE(c.name);
        RunResult r = dir_->vorncWhileBusy(0, "createdb " + c.db + " " + c.type);
        ASSERT_NE(r.out.find("ok"), std::string::npos) << r.out;
        std::string id = dir_->openDbId(0, c.db);
        for (const HintStep &s : c.steps) {
            std::string args = replaced(s.args, {{"{id}", id}, {"{name}", c.db}, {"{long}", longName}});
            r = dir_->vorncWhileBusy(0, args);
            for (const std::string &want : s.wants) {
                std::string text = replaced(want, {{"{name}", c.db}});
                EXPECT_NE(r.out.find(text), std::string::npos) << args << " answered:\n" << r.out << "\nlacks: " << text;
            }
        }
        for (const CopyCheck &check : c.copies) {
            dir_->expectCopies({0, 1}, c.db, check.sql, check.rows);
        }
    }
}

#endif

}  // namespace
