// A table the database's schema catalogue alone knows (one an upgrade-table
// request added) is read the same way at every check of a table operation:
// its create is admitted and claims the catalogue's columns, and the same
// create where no catalogue describes the table is refused before proposing.
#include <string.h>

#include "server/request/check_admission.h"
#include "server/storage/exec/request_opcodes.h"
#include "server/request/request_test_support.h"

namespace reqtest {
namespace {

constexpr u16 kSet = 2;  // admission type of a set request

class CatalogueTableTest : public RequestSystem {
protected:
    void SetUp() override
    {
        RequestSystem::SetUp();
        store_->add(0, "vorn_cfg", "vorn_metadata");
        store_->add(1, "d1", "disk_database");
    }
    // The catalogue of database 1 describes "sch_item" with the columns of
    // disk_item; no other database's catalogue knows it.
    static void catalogue()
    {
        VornStoragePeers peers;
        peers.schemaPlovObj = [](s32 dbId, const char *name) {
            return dbId == 1 && strcmp(name, "sch_item") == 0 ? findObjectDescByObjName("disk_item") : nullptr;
        };
        peers.freeSchemaPlovObj = [](PLOV_OBJ_DESC_S *) {};
        (void)setStoragePeers(&peers);
    }
    void run()
    {
        serveDb(1, "disk_database");
    }
    s32 createTable(const char *table, u32 n)
    {
        u32 len = 0;
        ARCHIVE_OBJ_S *archive = buildSet(1, {RowOp{VORN_OP_CREATE_TABLE, table, "", "", intValue(0)}});
        void *msg = makeMsg(archive, n, &len);
        freeArchiveObj(archive);
        EXPECT_EQ(addRequestIntoCheckQueue(msg, static_cast<s32>(len), kSet), 0);
        s32 code = -100;
        EXPECT_TRUE(waitUntil([&] { return Replies::get().has(n, &code); })) << "request " << n << " never answered";
        return code;
    }
};

TEST_F(CatalogueTableTest, ACreateOfACatalogueTableIsAdmittedWithItsColumns)
{
    catalogue();
    run();
    (void)createTable("sch_item", 1);
    // Admitted: proposed, with the table and the catalogue's columns claimed.
    EXPECT_EQ(consensus_->proposals.load(), 1u);
    DBHashTable *index = getCheckHashTable(1);
    EXPECT_EQ(isElementExist(index, "VORN_TABLE|sch_item"), 1);
    EXPECT_EQ(isElementExist(index, "VORN_COLUMN|sch_item|amount"), 1);
}

TEST_F(CatalogueTableTest, WithoutTheCatalogueTheTableIsUnknown)
{
    run();
    EXPECT_NE(createTable("sch_item", 1), 0);
    EXPECT_EQ(consensus_->proposals.load(), 0u);
    EXPECT_EQ(isElementExist(getCheckHashTable(1), "VORN_TABLE|sch_item"), 0);
}

}  // namespace
}  // namespace reqtest
