// Result archives built from real SQLite statements and read back with the
// client readers.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string.h>

#include <string>
#include <vector>

#include "server/proto/arch_query_result.h"
#include "server/proto/vorn_mem.h"
#include "server/proto/vorn_msg_code.h"

namespace {

// Object descriptions of the test: table type "ITEM" with typed columns.
struct ColDef {
    const char *name;
    u32 cellType;
    u32 size;
};
// Some entries differ from the SQL table on purpose. ratio is a string here but REAL in SQL, and
// the reserved version column is listed as a string to show that this type is ignored. "extra" is
// left out so that its lookup has to go on to the schema catalogue.
const ColDef kItemCols[] = {
    {"id", VORN_CELL_U32, 4},      {"name", VORN_CELL_STRING, 32}, {"delta", VORN_CELL_S64, 8},
    {"small", VORN_CELL_S8, 1},    {"data", VORN_CELL_BLOB, 4},    {"label", VORN_CELL_STRING, 16},
    {"score", VORN_CELL_U64, 8},   {"ratio", VORN_CELL_STRING, 16}, {"vorn_resverved_version", VORN_CELL_STRING, 8},
};

s32 plovType(const char *schema, const char *column, u32 *cellType)
{
    if (strcmp(schema, "ITEM") != 0) {
        return -1;
    }
    for (const ColDef &c : kItemCols) {
        if (strcmp(c.name, column) == 0) {
            *cellType = c.cellType;
            return 0;
        }
    }
    return -1;
}

s32 plovSize(const char *schema, const char *column, u32 *size)
{
    for (const ColDef &c : kItemCols) {
        if (strcmp(schema, "ITEM") == 0 && strcmp(c.name, column) == 0) {
            *size = c.size;
            return 0;
        }
    }
    return -1;
}

// The schema catalogue knows one column the registry does not.
s32 schemaField(s32 dbId, const char *schema, const char *column, u16 *type, u32 *size)
{
    // Answers only for database 5, the default of buildResult, so a test can pass another id to
    // make the lookup fail.
    if (dbId == 5 && strcmp(schema, "ITEM") == 0 && strcmp(column, "extra") == 0) {
        *type = VORN_CELL_U16;
        *size = 2;
        return 0;
    }
    return -1;
}

// Positional: the order must follow the fields of VornColumnLookup.
const VornColumnLookup kLookup = {plovType, plovSize, schemaField};
const ScanTblEntry kTables[] = {{"items", "ITEM"}};
const ScanTblList kTblList = {kTables, 1};

// Each test gets its own in-memory database with the same four rows. The column lookup is shared
// by the whole process, so it is installed in SetUp, and TearDown puts back the one that answers
// nothing.
class QueryResult : public ::testing::Test {
protected:
    void SetUp() override
    {
        (void)setVornColumnLookup(kLookup);
        ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
        // Row 1 holds ordinary values. Row 2 has text in the u32 column, 300 in the s8 column and
        // a blob longer than its declared 4 bytes. Row 3 is mostly NULL, with 2.75 in the u64
        // column. Row 4 has 1.9 in the s64 column and an empty blob. SQLite keeps such text and
        // fractions in INTEGER columns because they cannot be converted without loss.
        const char *sql =
            "CREATE TABLE items(id INTEGER, name TEXT, delta INTEGER, small INTEGER, data BLOB, label TEXT, "
            "score INTEGER, ratio REAL, extra INTEGER, vorn_resverved_version INTEGER);"
            "INSERT INTO items VALUES(1, 'one', -5, -1, x'01020304', 'a', 7, 0.5, 3, 11);"
            "INSERT INTO items VALUES('text-in-u32', 'two', -9223372036854775807, 300, x'0102030405060708', 42, -1,"
            " 2, 4, 12);"
            "INSERT INTO items VALUES(NULL, NULL, NULL, NULL, NULL, -17, 2.75, NULL, NULL, NULL);"
            "INSERT INTO items VALUES(4, 'four', 1.9, 2, x'', 'x', 0, 1.25, 0, 0);";
        ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    }
    void TearDown() override
    {
        sqlite3_close(db_);
        (void)setVornColumnLookup(VornColumnLookup {});
    }

    // Runs sql and builds the whole result archive; -1 when a row fails.
    s32 buildResult(const char *sql, ARCHIVE_OBJ_S **out, s32 dbId = 5, const ScanTblList *tables = &kTblList)
    {
        sqlite3_stmt *stmt = nullptr;
        // A statement that does not compile gives -2 and a failed deserialization -3, so a test
        // expecting -1 cannot pass because of a mistake in its SQL.
        if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            return -2;
        }
        ARCHIVE_OBJ_S *a = createArchiveObj();
        s32 n = sqlite3_column_count(stmt);
        // Column names and tables are known once the statement is prepared, so the summary is
        // built before the first step.
        s32 ret = addResultSummaryToArch(a, stmt, n, tables, dbId);
        while (ret == 0 && sqlite3_step(stmt) == SQLITE_ROW) {
            ret = addResultRecordToArch(a, stmt, n, tables, dbId);
        }
        sqlite3_finalize(stmt);
        if (ret != 0) {
            // The half-built archive is dropped here, and *out is left as the caller set it.
            freeArchiveObj(a);
            return ret;
        }
        // Through the wire, as a client receives it.
        u32 len = 0;
        // The length is asked for first, because the buffer has to be sized before serializing.
        getArchiveObjLen(a, &len);
        std::vector<u8> buf(len);
        serArchiveObj(a, buf.data(), len);
        freeArchiveObj(a);
        *out = deserArchiveObj(buf.data(), len);
        return *out != nullptr ? 0 : -3;
    }

    // Owns both archives and the column array. The cells in rows point into them, so the object
    // must live until the last check on a cell.
    struct Decoded {
        ARCHIVE_OBJ_S *result = nullptr;
        ARCHIVE_OBJ_S *summary = nullptr;
        VornResultColumn *columns = nullptr;
        u32 n = 0;
        std::vector<std::vector<VornResultCell>> rows;
        ~Decoded()
        {
            freeVornMemSub(columns);
            freeArchiveObj(summary);
            freeArchiveObj(result);
        }
    };

    // Returns void because gtest's ASSERT macros need a void function. Ownership of result passes
    // to d in the first statement, so it is freed even when a later assertion fails.
    void decode(ARCHIVE_OBJ_S *result, Decoded *d)
    {
        d->result = result;
        u64 opcode = 0;
        ASSERT_EQ(IArchiveStartObjOper(result, &opcode), 0);
        ASSERT_EQ(opcode, (u64)VORN_OP_RESULT_SUMMARY);
        u8 *blob = nullptr;
        u32 len = 0;
        ASSERT_EQ(IArchiveResultSummaryBlob(result, &blob, &len), 0);
        d->summary = deserArchiveObj(blob, len);
        ASSERT_NE(d->summary, nullptr);
        ASSERT_EQ(IArchiveResultSummary(d->summary, &d->columns, &d->n), 0);
        // Each start moves to the next record; the loop ends when there is none left to start.
        while (IArchiveStartObjOper(result, &opcode) == 0) {
            ASSERT_EQ(opcode, (u64)VORN_OP_RESULT_RECORD);
            std::vector<VornResultCell> cells(d->n);
            // The context only borrows the cells. Copying the vector into rows afterwards copies
            // the pointers, not the text or blobs they refer to.
            VornResultContext ctx{result, d->n, d->columns, cells.data()};
            ASSERT_EQ(IArchiveResultRecord(&ctx), 0);
            d->rows.push_back(cells);
        }
    }

    sqlite3 *db_ = nullptr;
};

TEST_F(QueryResult, TypedCellsNegativeNumbersAndNulls)
{
    ARCHIVE_OBJ_S *a = nullptr;
    // Selects rows 1 and 3: the ordinary values, then the NULLs.
    ASSERT_EQ(buildResult("SELECT delta, small, score, name FROM items WHERE id = 1 OR id IS NULL ORDER BY rowid", &a), 0);
    Decoded d;
    decode(a, &d);
    ASSERT_EQ(d.n, 4u);
    EXPECT_EQ(d.columns[0].cellType, (s32)VORN_CELL_S64);
    EXPECT_STREQ(d.columns[0].schemaTable, "ITEM");
    EXPECT_STREQ(d.columns[0].columnName, "delta");
    ASSERT_EQ(d.rows.size(), 2u);
    EXPECT_EQ(d.rows[0][0].value.value.s, -5);
    EXPECT_EQ(d.rows[0][1].value.value.s, -1);
    EXPECT_EQ(d.rows[0][2].value.value.u, 7u);
    EXPECT_STREQ(d.rows[0][3].value.value.str, "one");
    // Lengths leave out the terminator: 3 for "one", and 4 for the column name "name" below.
    EXPECT_EQ(d.rows[0][3].value.length, 3u);
    EXPECT_EQ(d.rows[0][3].columnNameLen, 4u);
    // NULLs read as 0.
    EXPECT_EQ(d.rows[1][0].value.value.s, 0);
    EXPECT_EQ(d.rows[1][1].value.value.s, 0);
}

TEST_F(QueryResult, IntegersCutToTheirWidthAndTextSentAsString)
{
    ARCHIVE_OBJ_S *a = nullptr;
    // Row 2 holds text in a u32 column and 300 in an s8 column.
    ASSERT_EQ(buildResult("SELECT small, score FROM items WHERE name = 'two'", &a), 0);
    Decoded d;
    decode(a, &d);
    ASSERT_EQ(d.rows.size(), 1u);
    // 300 is 256 + 44, so the low 8 bits give 44.
    EXPECT_EQ(d.rows[0][0].value.value.s, (s8)300);
    // The stored -1 comes back from the u64 column with all 64 bits set.
    EXPECT_EQ(d.rows[0][1].value.value.u, ~0ULL);

    // Read straight from the archive instead of through decode: the summary calls id a u32 while
    // this row's item is a string.
    ARCHIVE_OBJ_S *raw = nullptr;
    ASSERT_EQ(buildResult("SELECT id FROM items WHERE name = 'two'", &raw), 0);
    u64 opcode = 0;
    ASSERT_EQ(IArchiveStartObjOper(raw, &opcode), 0);
    // The first start moves to the summary record, this one to the only row, where item 0 is the
    // first column.
    ASSERT_EQ(IArchiveStartObjOper(raw, &opcode), 0);
    char *text = nullptr;
    raw->ops->getString(raw, 0, &text);
    EXPECT_EQ(raw->ops->getLastError(raw), 0);
    EXPECT_STREQ(text, "text-in-u32");
    freeArchiveObj(raw);
}

TEST_F(QueryResult, StorageClassIsDecidedPerCell)
{
    // label is a string column: integers 42 and -17 in rows 2 and 3, text in
    // row 1, read in that order. Integers become decimal text with their sign
    // and the text after them stays text.
    ARCHIVE_OBJ_S *a = nullptr;
    // The expression rowid = 1 is 0 for rows 2 and 3 and 1 for row 1, so the order is 2, 3, 1.
    ASSERT_EQ(buildResult("SELECT label FROM items WHERE rowid IN (1, 2, 3) ORDER BY rowid = 1, rowid", &a), 0);
    Decoded d;
    decode(a, &d);
    ASSERT_EQ(d.rows.size(), 3u);
    EXPECT_STREQ(d.rows[0][0].value.value.str, "42");
    EXPECT_STREQ(d.rows[1][0].value.value.str, "-17");
    EXPECT_STREQ(d.rows[2][0].value.value.str, "a");
}

TEST_F(QueryResult, RealValuesAreConverted)
{
    ARCHIVE_OBJ_S *a = nullptr;
    // ratio is a string column holding REAL; delta an s64 column holding 1.9
    // in row 4; score a u64 column holding 2.75 in row 3.
    ASSERT_EQ(buildResult("SELECT ratio, delta, score FROM items ORDER BY rowid", &a), 0);
    Decoded d;
    decode(a, &d);
    ASSERT_EQ(d.rows.size(), 4u);
    EXPECT_STREQ(d.rows[0][0].value.value.str, "0.5");
    EXPECT_STREQ(d.rows[3][0].value.value.str, "1.25");
    // Conversion to an integer drops the fraction: 1.9 gives 1, and 2.75 below gives 2.
    EXPECT_EQ(d.rows[3][1].value.value.s, 1);
    EXPECT_EQ(d.rows[2][2].value.value.u, 2u);
}

// Covers both outcomes of setColumnValueToArchWithBlob. The catalogue is asked for the size first
// and does not know "data", so the 4 bytes come from plovSize.
TEST_F(QueryResult, BlobsKeepStoredBytesOrDeclaredZeroes)
{
    ARCHIVE_OBJ_S *a = nullptr;
    ASSERT_EQ(buildResult("SELECT data FROM items ORDER BY rowid", &a), 0);
    Decoded d;
    decode(a, &d);
    ASSERT_EQ(d.rows.size(), 4u);
    const u8 four[] = {1, 2, 3, 4};
    ASSERT_EQ(d.rows[0][0].value.length, 4u);
    EXPECT_EQ(memcmp(d.rows[0][0].value.value.blob, four, 4), 0);
    EXPECT_EQ(d.rows[1][0].value.length, 8u);  // longer than declared: sent whole
    for (size_t row : {2u, 3u}) {              // NULL and empty: declared-size zeroes
        ASSERT_EQ(d.rows[row][0].value.length, 4u);
        const u8 zero[4] = {};
        EXPECT_EQ(memcmp(d.rows[row][0].value.value.blob, zero, 4), 0);
    }
}

TEST_F(QueryResult, ExpressionColumnsAndReservedVersionAreU64)
{
    ARCHIVE_OBJ_S *a = nullptr;
    // COUNT(*) and id + 1 belong to no table, so both skip the lookups, and the first shows an
    // empty schema name.
    ASSERT_EQ(buildResult("SELECT COUNT(*) AS cnt, vorn_resverved_version, id + 1 FROM items", &a), 0);
    Decoded d;
    decode(a, &d);
    ASSERT_EQ(d.n, 3u);
    EXPECT_STREQ(d.columns[0].columnName, "cnt");
    EXPECT_STREQ(d.columns[0].schemaTable, "");
    EXPECT_EQ(d.columns[0].cellType, (s32)VORN_CELL_U64);
    EXPECT_EQ(d.columns[1].cellType, (s32)VORN_CELL_U64);  // registry says string: ignored
    EXPECT_EQ(d.columns[2].cellType, (s32)VORN_CELL_U64);
    // An aggregate without GROUP BY gives a single row. SQLite takes the other two values from a
    // row of its own choosing, so only the count is checked.
    ASSERT_EQ(d.rows.size(), 1u);
    EXPECT_EQ(d.rows[0][0].value.value.u, 4u);
}

TEST_F(QueryResult, SchemaCatalogueAnswersWhatTheRegistryDoesNot)
{
    ARCHIVE_OBJ_S *a = nullptr;
    // plovType does not list "extra", so its u16 type can only come from schemaField. The value 3
    // is in row 1.
    ASSERT_EQ(buildResult("SELECT extra FROM items WHERE extra = 3", &a), 0);
    Decoded d;
    decode(a, &d);
    EXPECT_EQ(d.columns[0].cellType, (s32)VORN_CELL_U16);
    ASSERT_EQ(d.rows.size(), 1u);
    EXPECT_EQ(d.rows[0][0].value.value.u, 3u);
    // Another database's catalogue does not know it: the scan fails.
    ARCHIVE_OBJ_S *b = nullptr;
    // The summary already fails on the column type, before a row is stepped, and b stays null.
    EXPECT_EQ(buildResult("SELECT extra FROM items", &b, 6), -1);
}

// A scan that names its table in another ASCII case finds it in its list
// (SQLite reports the stored spelling); the columns keep their stored names.
TEST_F(QueryResult, TableNamedInAnotherCaseIsTheListedOne)
{
    // The list says "ITEMS" while the table was created as "items", so a plain strcmp would miss
    // it.
    const ScanTblEntry upper[] = {{"ITEMS", "ITEM"}};
    const ScanTblList list = {upper, 1};
    ARCHIVE_OBJ_S *a = nullptr;
    ASSERT_EQ(buildResult("SELECT ITEMS.ID, Items.Name FROM ITEMS WHERE ID = 1", &a, 5, &list), 0);
    Decoded d;
    decode(a, &d);
    ASSERT_EQ(d.n, 2u);
    EXPECT_STREQ(d.columns[0].columnName, "id");
    EXPECT_STREQ(d.columns[1].columnName, "name");
    EXPECT_STREQ(d.columns[0].schemaTable, "ITEM");
    EXPECT_EQ(d.columns[0].cellType, (s32)VORN_CELL_U32);
    ASSERT_EQ(d.rows.size(), 1u);
    EXPECT_EQ(d.rows[0][0].value.value.u, 1u);
}

// The list knows only "items". A real table missing from it is an error, unlike an expression
// column, which has no table and passes with an empty schema name.
TEST_F(QueryResult, TableMissingFromTheScanListFailsTheSummary)
{
    ASSERT_EQ(sqlite3_exec(db_, "CREATE TABLE other(x INTEGER); INSERT INTO other VALUES(1);", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    ARCHIVE_OBJ_S *a = nullptr;
    EXPECT_EQ(buildResult("SELECT x FROM other", &a), -1);
}

}  // namespace
