// The catalogue against real database files: an applied upgrade-table
// operation lands in it, and a start of work reads it back from the file's
// schema rows.
#include <gtest/gtest.h>

#include "server/proto/arch_db_desc.h"
#include "server/proto/arch_schema_upgrade.h"
#include "server/proto/arch_set_op.h"
#include "server/proto/vorn_mem.h"
#include "server/schema/schema_compose.h"
#include "server/schema/schema_plov.h"
#include "server/storage/exec/disk_op_test_support.h"

namespace {

// An upgrade of one new table whose fields are all strings.
ARCHIVE_OBJ_S *newTableArch(const char *table, std::initializer_list<const char *> fields)
{
    ARCHIVE_OBJ_S *f = createArchiveObj();
    for (const char *name : fields) {
        EXPECT_EQ(0, OArchiveUpgradeFieldInfo(f, name, VORN_CELL_STRING, 64, 0, 1));
    }
    u8 *blob = nullptr;
    s32 len = 0;
    EXPECT_EQ(0, generateFieldsBlobFromArchive(f, &blob, &len));
    freeArchiveObj(f);
    ARCHIVE_OBJ_S *a = createArchiveObj();
    EXPECT_EQ(0, OArchiveUpgradeTableInfo(a, table, *fields.begin(), 1, blob, (u32)len, 1));
    freeVornMemSub(blob);
    return a;
}

class SchemaFileTest : public storage_test::DiskOpTest {
protected:
    void SetUp() override
    {
        DiskOpTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(0, initVornSchemaManager());
        VornStoragePeers peers = storagePeers();
        offerSchemaToStoragePeers(peers);
        setStoragePeers(&peers);
        VornReqEnv env = vornReqEnv();
        offerSchemaToRequest(env);
        (void)installVornReqEnv(env);
        ASSERT_EQ(0, write(0, createDbDesArch("up", "disk_database", DB_STORE_DISK, "", 1, "", 0)));
        id_ = getDbInstByDbName("up");
        ASSERT_GT(id_, 0);
    }
    void TearDown() override
    {
        (void)finiVornSchemaManager();
        setStoragePeers(nullptr);
        DiskOpTest::TearDown();
    }
    s32 id_ = -1;
};

TEST_F(SchemaFileTest, AnAppliedUpgradeIsInTheCatalogueAndIsReadBackFromTheFile)
{
    ASSERT_EQ(0, write(id_, newTableArch("nt", {"ka", "kb"})));
    PLOV_OBJ_DESC_S *desc = storagePeers().schemaPlovObj(id_, "nt");
    ASSERT_NE(nullptr, desc);
    EXPECT_EQ(2u, desc->attrNum);
    EXPECT_NE(nullptr, findAttrDescByAttrName(desc, "kb"));
    storagePeers().freeSchemaPlovObj(desc);

    // Emptied as at a stop of work, refilled from the file's schema rows.
    ASSERT_EQ(0, destorySchemaOfDb());
    EXPECT_EQ(nullptr, storagePeers().schemaPlovObj(id_, "nt"));
    ASSERT_EQ(0, loadSchemeByDbId(id_));
    SchemaTableInfo back {};
    ASSERT_EQ(0, dumpTableSchemaFromDbsList(id_, "nt", &back));
    EXPECT_STREQ("ka", back.keyName);
    EXPECT_EQ(1u, back.extendAttr);
    ASSERT_EQ(2u, back.fieldNum);
    EXPECT_STREQ("ka", back.fieldFirst->name);
    EXPECT_STREQ("kb", back.fieldLast->name);
    EXPECT_EQ(64u, back.fieldLast->size);
    free(back.fieldFirst);
    free(back.fieldLast);
}

TEST_F(SchemaFileTest, TheUpgradeCheckSeesStoredTablesOnly)
{
    // With the catalogue there, an upgrade-table request is admitted.
    EXPECT_TRUE(isSchemaUpgradeServed());
    ASSERT_EQ(0, write(id_, newTableArch("nt", {"ka", "kb"})));
    std::string name, key;
    u64 attrs = 0;
    std::vector<std::string> fields;
    auto add = [](void *out, const char *field, u16, u32, u64) {
        static_cast<std::vector<std::string> *>(out)->push_back(field);
    };
    ASSERT_EQ(0, vornReqEnv().loadSchemaTable(id_, "nt", &name, &key, &attrs, add, &fields));
    EXPECT_EQ("nt", name);
    EXPECT_EQ("ka", key);
    EXPECT_EQ((std::vector<std::string> {"ka", "kb"}), fields);
    ASSERT_EQ(0, vornReqEnv().loadSchemaTable(id_, "absent", &name, &key, &attrs, add, &fields));
    EXPECT_TRUE(name.empty());

    std::vector<VornSchemaTable> tables;
    ASSERT_EQ(0, vornReqEnv().getDbSchemaTables(id_, &tables));
    ASSERT_EQ(1u, tables.size());
    EXPECT_EQ((std::vector<std::string> {"ka", "kb"}), tables[0].fields);
    EXPECT_EQ(1, vornReqEnv().getDbSchemaTables(id_ + 1, &tables));
}

// A delete of a table by name (in any case) through the write path.
ARCHIVE_OBJ_S *deleteTableArch(s32 dbId, const char *table)
{
    SetOpDes *des = createSetOpDes();
    VornValue none {};
    setVornValueString(&none, "");
    EXPECT_EQ(0, addSetDBIdToArch(des->archive, dbId));
    EXPECT_EQ(0, createVornSetOp(des, table, "", "", &none, VORN_OP_DELETE_TABLE));
    EXPECT_EQ(0, addSetTableNameToArch(des->archive, des));
    ARCHIVE_OBJ_S *archive = des->archive;
    des->archive = createArchiveObj();
    destorySetOpDes(des);
    return archive;
}

// A table deleted after its upgrade leaves the file's schema rows and the
// catalogue in the one write, so the same table can be added again, with
// another layout too; the other tables stay.
TEST_F(SchemaFileTest, ADeletedTableLeavesItsRowsAndTheCatalogueAndIsAddedAgain)
{
    ASSERT_EQ(0, write(id_, newTableArch("nt", {"ka", "kb"})));
    ASSERT_EQ(0, write(id_, newTableArch("kept", {"k"})));
    ASSERT_EQ(0, write(id_, deleteTableArch(id_, "NT")));
    EXPECT_EQ("kept\n", sqlite_cli::sql(storeFile("up"), "SELECT table_name FROM vorn_table_schema_info"));
    EXPECT_EQ("kept|k\n",
              sqlite_cli::sql(storeFile("up"), "SELECT table_name, field_name FROM vorn_field_schema_info"));
    EXPECT_EQ("0\n", sqlite_cli::sql(storeFile("up"), "SELECT count(*) FROM sqlite_master WHERE name='nt'"));
    EXPECT_EQ(nullptr, storagePeers().schemaPlovObj(id_, "nt"));
    PLOV_OBJ_DESC_S *kept = storagePeers().schemaPlovObj(id_, "kept");
    EXPECT_NE(nullptr, kept);
    storagePeers().freeSchemaPlovObj(kept);

    ASSERT_EQ(0, write(id_, newTableArch("nt", {"ka", "kb", "kc"})));
    PLOV_OBJ_DESC_S *desc = storagePeers().schemaPlovObj(id_, "nt");
    ASSERT_NE(nullptr, desc);
    EXPECT_EQ(3u, desc->attrNum);
    storagePeers().freeSchemaPlovObj(desc);
    EXPECT_EQ("nt|ka\nnt|kb\nnt|kc\n",
              sqlite_cli::sql(storeFile("up"), "SELECT table_name, field_name FROM vorn_field_schema_info "
                                                 "WHERE table_name='nt' ORDER BY field_name"));
}

// Schema rows a deleted table left in a file (as an earlier release did)
// describe no table: the start of work loads the tables the file holds only.
TEST_F(SchemaFileTest, SchemaRowsOfATableTheFileLacksAreNotLoaded)
{
    ASSERT_EQ(0, write(id_, newTableArch("gone", {"ka"})));
    ASSERT_EQ(0, write(id_, newTableArch("kept", {"k"})));
    sqlite_cli::sql(storeFile("up"), "DROP TABLE gone;");
    ASSERT_EQ(0, destorySchemaOfDb());
    ASSERT_EQ(0, loadSchemeByDbId(id_));
    EXPECT_EQ(nullptr, storagePeers().schemaPlovObj(id_, "gone"));
    PLOV_OBJ_DESC_S *kept = storagePeers().schemaPlovObj(id_, "kept");
    EXPECT_NE(nullptr, kept);
    storagePeers().freeSchemaPlovObj(kept);
    std::vector<VornSchemaTable> tables;
    ASSERT_EQ(0, vornReqEnv().getDbSchemaTables(id_, &tables));
    ASSERT_EQ(1u, tables.size());
    EXPECT_EQ("kept", tables[0].name);
    // Added again, the table's own rows replace what was left.
    ASSERT_EQ(0, write(id_, newTableArch("gone", {"kz"})));
    EXPECT_EQ("gone|kz\n", sqlite_cli::sql(storeFile("up"), "SELECT table_name, key_name FROM vorn_table_schema_info "
                                                            "WHERE table_name='gone'"));
    EXPECT_EQ("gone|kz\n", sqlite_cli::sql(storeFile("up"), "SELECT table_name, field_name FROM "
                                                            "vorn_field_schema_info WHERE table_name='gone'"));
    PLOV_OBJ_DESC_S *back = storagePeers().schemaPlovObj(id_, "gone");
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(1u, back->attrNum);
    storagePeers().freeSchemaPlovObj(back);
}

TEST_F(SchemaFileTest, ACopyWithoutTheSchemaMetaTablesLoadsWithNoEntry)
{
    // A copy made before the meta tables existed, or fetched from one.
    sqlite_cli::sql(storeFile("up"), "DROP TABLE vorn_table_schema_info; DROP TABLE vorn_field_schema_info;");
    ASSERT_EQ(0, loadSchemeByDbId(id_));
    EXPECT_EQ(nullptr, storagePeers().schemaPlovObj(id_, "nt"));
    std::vector<VornSchemaTable> tables;
    EXPECT_EQ(1, vornReqEnv().getDbSchemaTables(id_, &tables));
    EXPECT_EQ(0, reloadSchemaOfDb(id_));
}

}  // namespace
