// The upgrade-table check on a live check index, with a stored schema the
// test controls.
#include <strings.h>

#include "server/proto/arch_schema_upgrade.h"
#include "server/proto/vorn_mem.h"
#include "server/request/request_test_support.h"

namespace reqtest {
namespace {

struct F {
    const char *name;
    u16 type;
    u32 size;
    u64 attrs;
};

// The stored schema of table "vp_item" of the test: key vp_key, two fields.
const F kStored[] = {{"vp_key", 8, 64, 0}, {"vp_count", 6, 4, 0}};

s32 storedSchema(s32, const char *table, std::string *name, std::string *key, u64 *attrs,
                 void (*addField)(void *, const char *, u16, u32, u64), void *out)
{
    // The file's lookup: a table's rows by its name in any case.
    if (strcasecmp(table, "vp_item") != 0) {
        return 0;  // not stored: the description decides
    }
    *name = "vp_item";
    *key = "vp_key";
    *attrs = 0;
    for (const F &f : kStored) {
        addField(out, f.name, f.type, f.size, f.attrs);
    }
    return 0;
}

struct T {
    const char *name;
    const char *key;
    std::vector<F> fields;
};

void *upgradeMsg(s32 dbId, u64 attrs, const std::vector<T> &tables, u32 *len)
{
    ARCHIVE_OBJ_S *a = createArchiveObjWithItemNum(VORN_UPGRADE_ARCH_ITEM_NUM);
    EXPECT_EQ(OArchiveUpgradeTableCommonInfo(a, dbId, attrs), 0);
    for (const T &t : tables) {
        ARCHIVE_OBJ_S *fields = createArchiveObjWithItemNum(VORN_UPGRADE_ARCH_ITEM_NUM);
        for (const F &f : t.fields) {
            EXPECT_EQ(OArchiveUpgradeFieldInfo(fields, f.name, f.type, f.size, f.attrs, 0), 0);
        }
        u32 n = 0;
        EXPECT_EQ(getArchiveObjLen(fields, &n), 0);
        std::vector<u8> blob(n);
        EXPECT_EQ(serArchiveObj(fields, blob.data(), n), 0);
        freeArchiveObj(fields);
        EXPECT_EQ(OArchiveUpgradeTableInfo(a, t.name, t.key, 0, blob.data(), n, 0), 0);
    }
    void *msg = makeMsg(a, 1, len);
    freeArchiveObj(a);
    return msg;
}

// The tables of a (rewritten) message with their exist types.
std::vector<std::pair<std::string, u16>> tablesOf(void *msg, u32 len)
{
    std::vector<std::pair<std::string, u16>> out;
    ARCHIVE_OBJ_S *a = deserArchiveObj(msg, len);
    u64 code = 0;
    while (a != nullptr && IArchiveStartObjOper(a, &code) == 0) {
        if (code != VORN_OP_UPGRADE_TABLE_INFO) {
            continue;
        }
        char *name = nullptr, *key = nullptr;
        u8 *blob = nullptr;
        u32 n = 0;
        u64 attrs = 0;
        u16 exist = 0;
        EXPECT_EQ(IArchiveUpgradeTableInfo(a, &name, &key, &attrs, &blob, &n, &exist), 0);
        out.emplace_back(name, exist);
    }
    freeArchiveObj(a);
    return out;
}

class UpgradeTableTest : public RequestSystem {
protected:
    void SetUp() override
    {
        RequestSystem::SetUp();
        store_->add(1, "v1", "vp_database");
        VornReqEnv env = fakeEnv();
        env.loadSchemaTable = storedSchema;
        installVornReqEnv(env);
        // A catalogue that takes upgraded tables is installed.
        VornStoragePeers peers;
        peers.adoptSchemaTable = [](s32, SchemaTableInfo *) { return 0; };
        (void)setStoragePeers(&peers);
        ASSERT_EQ(addDBCheckUnitToList(1), 0);
        ASSERT_EQ(loadDBInfo("vp_database", 1), 0);
    }
    s32 check(u64 attrs, const std::vector<T> &tables, ServTrans *trans)
    {
        u32 len = 0;
        trans->msg = upgradeMsg(1, attrs, tables, &len);
        trans->msgLength = len;
        trans->serialNum = ++sn_;
        trans->type = 6;
        return processUpgradeTblReqCheck(trans);
    }
    void release(ServTrans *trans) { freeRemoteProcessMsg(trans->msg); }
    u64 sn_ = 0;
};

TEST_F(UpgradeTableTest, UnchangedTablesAnswerAlreadyDone)
{
    ServTrans t{};
    // Equal, and a subset of the stored fields with equal definitions.
    EXPECT_EQ(check(0, {T{"vp_item", "vp_key", {{"vp_key", 8, 64, 0}, {"vp_count", 6, 4, 0}}}}, &t), 91);
    release(&t);
    ServTrans s{};
    EXPECT_EQ(check(0, {T{"vp_item", "vp_key", {{"vp_key", 8, 64, 0}}}}, &s), 91);
    release(&s);
    u32 waiting = 1;
    ASSERT_EQ(getOpsNumFromOpsQueue(1, &waiting), 0);
    EXPECT_EQ(waiting, 0u);
}

// Fewer fields than stored, all of them stored, change nothing even where a
// named field's size differs: the request removes no field and is answered
// at once. The same count with a smaller size, or fewer fields with a new
// name among them, is a change of the stored table.
TEST_F(UpgradeTableTest, ASubsetOfTheStoredFieldsChangesNothing)
{
    struct Case {
        const char *what;
        std::vector<F> fields;
        s32 expected;
    } cases[] = {
        {"a subset with a smaller size", {{"vp_key", 8, 32, 0}}, 91},
        {"a subset with a larger size", {{"vp_key", 8, 128, 0}}, 91},
        {"every field, one smaller", {{"vp_key", 8, 32, 0}, {"vp_count", 6, 4, 0}}, 0},
        {"fewer fields, one of them new", {{"vp_new", 8, 8, 0}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ServTrans t{};
        EXPECT_EQ(check(0, {T{"vp_item", "vp_key", c.fields}}, &t), c.expected);
        u32 waiting = 0;
        ASSERT_EQ(getOpsNumFromOpsQueue(1, &waiting), 0);
        if (c.expected == 91) {
            EXPECT_EQ(waiting, 0u);
        } else {
            EXPECT_EQ(tablesOf(t.msg, t.msgLength), (std::vector<std::pair<std::string, u16>>{{"vp_item", 3}}));
            EXPECT_EQ(waiting, c.fields.size());
            rollbackOpsInHashTable(1, t.serialNum, 0);
        }
        release(&t);
    }
}

TEST_F(UpgradeTableTest, RefusalsAndBusyTables)
{
    struct Case {
        u64 attrs;
        T table;
        s32 expected;
    } cases[] = {
        // A field type may not change (named with every stored field: a
        // subset changes nothing).
        {0, T{"vp_item", "vp_key", {{"vp_key", 8, 64, 0}, {"vp_count", 8, 4, 0}}}, -1},
        {0, T{"vp_item", "other", {{"vp_key", 8, 64, 0}}}, -1},    // nor the key
        {0, T{"brand_new", "k", {{"k", 8, 8, 0}}}, 18},            // new table without leave to create
    };
    for (const Case &c : cases) {
        ServTrans t{};
        EXPECT_EQ(check(c.attrs, {c.table}, &t), c.expected) << c.table.name;
        release(&t);
        u32 waiting = 1;
        ASSERT_EQ(getOpsNumFromOpsQueue(1, &waiting), 0);
        EXPECT_EQ(waiting, 0u) << "claims left by " << c.table.name;
    }
    // A new field claims its column; a second request on the table waits.
    ServTrans first{};
    EXPECT_EQ(check(0, {T{"vp_item", "vp_key", {{"vp_key", 8, 64, 0}, {"extra", 8, 16, 0}}}}, &first), 0);
    ServTrans second{};
    EXPECT_EQ(check(0, {T{"vp_item", "vp_key", {{"extra", 8, 16, 0}}}}, &second), 87);
    release(&first);
    release(&second);
}

// A table known only from its description is proposed marked 2; a new
// table with leave to create is proposed marked 1.
TEST_F(UpgradeTableTest, RewriteMarksHowEachTableExists)
{
    ServTrans t{};
    EXPECT_EQ(check(1,
                    {T{"vp_other", "vp_other_key", {{"vp_other_key", 8, 64, 0}, {"vp_text", 8, 128, 0}}},
                     T{"brand_new", "k", {{"k", 8, 8, 0}}}, T{"vp_item", "vp_key", {{"vp_key", 8, 64, 0}}}},
                    &t),
              0);
    EXPECT_EQ(tablesOf(t.msg, t.msgLength),
              (std::vector<std::pair<std::string, u16>>{{"vp_other", 2}, {"brand_new", 1}}));
    release(&t);
}

// A table and its fields named in another case are the stored ones: an
// equal request changes nothing, and a change is proposed in the names the
// database holds, claiming the same keys (a second change waits for it).
TEST_F(UpgradeTableTest, NamesInAnotherCaseAreTheStoredTableAndFields)
{
    ServTrans same{};
    EXPECT_EQ(check(0, {T{"VP_ITEM", "VP_KEY", {{"Vp_Key", 8, 64, 0}, {"VP_COUNT", 6, 4, 0}}}}, &same), 91);
    release(&same);
    ServTrans changed{};
    ASSERT_EQ(check(0, {T{"Vp_Item", "vp_key", {{"vp_key", 8, 64, 0}, {"VP_COUNT", 6, 4, 0}, {"vp_new", 8, 16, 0}}}},
                    &changed),
              0);
    EXPECT_EQ(tablesOf(changed.msg, changed.msgLength),
              (std::vector<std::pair<std::string, u16>>{{"vp_item", 3}}));
    ServTrans second{};
    EXPECT_EQ(check(0, {T{"vp_item", "vp_key", {{"VP_NEW", 8, 16, 0}}}}, &second), 87);
    release(&changed);
    release(&second);
}

// When the changed request cannot be rewritten (here: its head cannot be
// copied, the message not being one the messaging library made), it is
// refused with every claim released: proposing it as received would carry
// its tables unmarked.
TEST_F(UpgradeTableTest, FailedRewriteIsRefusedAndReleasesClaims)
{
    u32 len = 0;
    void *rpm = upgradeMsg(1, 0, {T{"vp_item", "vp_key", {{"vp_key", 8, 64, 0}, {"extra", 8, 16, 0}}}}, &len);
    // The same bytes in a plain buffer, with zeroed room before them where a
    // message record would stand.
    constexpr size_t kRoom = 4096;
    std::vector<u8> plain(kRoom + len, 0);
    memcpy(plain.data() + kRoom, rpm, len);
    freeRemoteProcessMsg(rpm);
    ServTrans t{};
    t.msg = plain.data() + kRoom;
    t.msgLength = len;
    t.serialNum = ++sn_;
    t.type = 6;
    EXPECT_EQ(processUpgradeTblReqCheck(&t), -1);
    EXPECT_EQ(t.msg, plain.data() + kRoom);  // the request stays as received, with its caller
    u32 waiting = 1;
    ASSERT_EQ(getOpsNumFromOpsQueue(1, &waiting), 0);
    EXPECT_EQ(waiting, 0u);
    // The claimed column was released: the same change is admitted at once.
    ServTrans again{};
    EXPECT_EQ(check(0, {T{"vp_item", "vp_key", {{"vp_key", 8, 64, 0}, {"extra", 8, 16, 0}}}}, &again), 0);
    release(&again);
}

}  // namespace
}  // namespace reqtest
