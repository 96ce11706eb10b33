#include "server/schema/import_log.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "server/proto/arch_set_op.h"
#include "server/proto/vorn_msg_code.h"
#include "server/schema/import_task.h"
#include "server/schema/import_test_support.h"
#include "server/storage/copies/db_path.h"

namespace {

// One cell of a set request as it travels: operation, key, column, value.
struct Cell {
    u64 opcode;
    std::string key, column, value;
    bool operator==(const Cell &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Cell &c)
{
    return os << c.opcode << " " << c.key << "." << c.column << "=" << c.value;
}

std::vector<Cell> cellsOf(ARCHIVE_OBJ_S *set)
{
    std::vector<Cell> out;
    EXPECT_NE(set, nullptr);
    if (set == nullptr) {
        return out;
    }
    (void)mvArchiveObjFristOperPos(set);
    u64 opcode = 0;
    while (IArchiveStartObjOper(set, &opcode) == 0) {
        if (opcode != VORN_OP_INSERT && opcode != VORN_OP_UPDATE && opcode != VORN_OP_DELETE) {
            continue;
        }
        RowOperation op {};
        EXPECT_EQ(getSetOpFromArch(set, &op), 0);
        EXPECT_STREQ(op.tableName, "db_instance_record");
        std::string value;
        if (opcode != VORN_OP_DELETE) {
            value = op.value.type == VORN_CELL_STRING ? std::string(op.value.value.str, op.value.length)
                                                      : std::to_string(op.value.value.u);
        }
        out.push_back({opcode, op.key, op.columnName, value});
    }
    freeArchiveObj(set);
    return out;
}

class ImportLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        import_test::TaskFakes task;
        task.localNode = [] { return static_cast<u16>(0); };
        import_test::installTaskFakes(&task);
        import_test::FileFakes files;
        files.stageDir = "/nonexistent/vorn_import";  // no staged metadata: no type
        files.existing = [this](const char *name, u64 *seq, std::string *type) {
            auto it = seqs_.find(name);
            if (it == seqs_.end()) {
                return false;
            }
            *seq = it->second;
            *type = "disk_database";
            return true;
        };
        import_test::installFileFakes(&files);
    }
    void TearDown() override
    {
        import_test::installFileFakes(nullptr);
        import_test::installTaskFakes(nullptr);
    }
    std::map<std::string, u64> seqs_ = {{"old", 4}};
};

// The imported record takes the form a created database's record has: the
// store directory in both path columns and the bare name of the consensus
// log; which copy serves is told by the import sequence alone.
TEST_F(ImportLogTest, RecordsHaveTheFormOfACreatedDatabase)
{
    constexpr u64 I = VORN_OP_INSERT, U = VORN_OP_UPDATE;
    const std::string store = VORN_STORE_ROOT;
    EXPECT_EQ(cellsOf(buildImportLogSet({"old", "new"})),
              (std::vector<Cell> {
                  {U, "old", "db_file_path", store},
                  {U, "old", "paxos_log_file_path", store},
                  {U, "old", "import_seq", "5"},
                  {I, "new", "db_type", ""},
                  {I, "new", "db_file_name", "new"},
                  {I, "new", "db_file_path", store},
                  {I, "new", "paxos_log_file_path", store},
                  {I, "new", "paxos_log_file_name", std::string(VORN_PAXOS_LOG_PREFIX) + "new"},
                  {I, "new", "import_seq", "0"},
              }));
}

// Taking the records back: the existing database's sequence is its current
// one again, the new database's record goes.
TEST_F(ImportLogTest, TheUndoPutsEveryRecordBack)
{
    EXPECT_EQ(cellsOf(buildImportUndoSet({"old", "new"})), (std::vector<Cell> {
                                                                {VORN_OP_UPDATE, "old", "import_seq", "4"},
                                                                {VORN_OP_DELETE, "new", "", ""},
                                                            }));
}

}  // namespace
