// The manager's record of set-wide steps: the answers of its absent slots,
// installation whole, and the log-file back end and file members reaching
// the manager through the installed record alone.
#include "ballot/store/paxos_db_manage_ops.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "ballot/store/paxos_db_adapter.h"
#include "ballot/store/paxos_store_fixture.h"

namespace {

using store_test::Store;

// Puts the manager's own record back, whatever a test installed.
struct RestoreManager {
    ~RestoreManager() { paxosDbInstallManage(paxosDbManageSteps()); }
};

// A record with every slot null (the record holds function pointers alone).
PAXOS_DB_MANAGE_OPS_S emptyRecord()
{
    PAXOS_DB_MANAGE_OPS_S ops{};
    memset(static_cast<void *>(&ops), 0, sizeof(ops));
    return ops;
}

struct AbsentRow {
    const char *slot;
    std::function<int32_t(const PAXOS_DB_MANAGE_OPS_S &, PAXOS_DB_INSTANCE_INFO_S *)> call;
    int32_t answer;
};

// What every slot answers while no manager filled it; the record handed in
// is left as it is (a release with no manager releases nothing).
const AbsentRow kAbsent[] = {
    {"openMembers", [](auto &o, auto *db) { return o.openMembers(db, true); }, PAXOSDB_ERROR_INIT_FAILED},
    {"openMembers again", [](auto &o, auto *db) { return o.openMembers(db, false); }, PAXOSDB_ERROR_INIT_FAILED},
    {"startSet", [](auto &o, auto *db) { return o.startSet(db); }, PAXOSDB_ERROR_INIT_FAILED},
    {"rotate", [](auto &o, auto *db) { TRANSACTION_S t{}, *tp = &t; return o.rotate(db, &tp); },
     PAXOSDB_ERROR_TSACTION_CMT_FAILED},
    {"startHistory", [](auto &o, auto *db) { TRANSACTION_S t{}; return o.startHistory(db, &t); },
     PAXOSDB_ERROR_TSACTION_CMT_FAILED},
    {"skipsLearnt", [](auto &o, auto *db) { TRANSACTION_S t{}; return o.skipsLearnt(db, &t) ? 1 : 0; }, 0},
    {"fileCommit", [](auto &o, auto *db) { TRANSACTION_S t{}; return o.fileCommit(db, &t); },
     PAXOSDB_ERROR_TSACTION_CMT_FAILED},
    {"releaseMembers", [](auto &o, auto *db) { o.releaseMembers(db); return db->fileDbFileNum; }, 2},
};

TEST(ManageRecord, AnAbsentSlotRefusesTheStepItStandsFor)
{
    const PAXOS_DB_MANAGE_OPS_S absent{};
    for (const AbsentRow &row : kAbsent) {
        PAXOS_DB_INSTANCE_INFO_S db{};
        db.fileDbFileNum = 2;
        EXPECT_EQ(row.call(absent, &db), row.answer) << row.slot;
        EXPECT_EQ(db.fileDbFileNum, 2) << row.slot;
    }
}

TEST(ManageRecord, ANullSlotKeepsItsAbsentAnswerAndIsCounted)
{
    RestoreManager restore;
    PAXOS_DB_MANAGE_OPS_S ops = emptyRecord();
    ops.fileCommit = [](PAXOS_DB_INSTANCE_INFO_S *, TRANSACTION_S *) -> int32_t { return PAXOSDB_ERROR_PUT_FAILED; };
    EXPECT_EQ(paxosDbInstallManage(ops), 6U);
    PAXOS_DB_INSTANCE_INFO_S db{};
    TRANSACTION_S t{};
    EXPECT_EQ(paxosDbManage().fileCommit(&db, &t), PAXOSDB_ERROR_PUT_FAILED);
    EXPECT_EQ(paxosDbManage().openMembers(&db, true), PAXOSDB_ERROR_INIT_FAILED);
    EXPECT_FALSE(paxosDbManage().skipsLearnt(&db, &t));
    // The manager's own record leaves no slot absent.
    EXPECT_EQ(paxosDbInstallManage(paxosDbManageSteps()), 0U);
}

// The instance a step of the installed record was last handed.
int32_t g_handed = -1;

int32_t noteFailure(PAXOS_DB_INSTANCE_INFO_S *db)
{
    g_handed = db->dbInstanceId;
    return PAXOSDB_ERROR_PUT_FAILED;
}

enum class Act { Reopen, Round };

struct WiringRow {
    const char *slot;
    void (*fail)(PAXOS_DB_MANAGE_OPS_S *ops);
    Act act;
};

const WiringRow kWiring[] = {
    {"openMembers",
     [](PAXOS_DB_MANAGE_OPS_S *o) { o->openMembers = [](PAXOS_DB_INSTANCE_INFO_S *db, bool) { return noteFailure(db); }; },
     Act::Reopen},
    {"startSet", [](PAXOS_DB_MANAGE_OPS_S *o) { o->startSet = noteFailure; }, Act::Reopen},
    {"rotate",
     [](PAXOS_DB_MANAGE_OPS_S *o) { o->rotate = [](PAXOS_DB_INSTANCE_INFO_S *db, TRANSACTION_S **) { return noteFailure(db); }; },
     Act::Round},
    {"startHistory",
     [](PAXOS_DB_MANAGE_OPS_S *o) {
         o->startHistory = [](PAXOS_DB_INSTANCE_INFO_S *db, TRANSACTION_S *) { return noteFailure(db); };
     },
     Act::Round},
    {"fileCommit",
     [](PAXOS_DB_MANAGE_OPS_S *o) {
         o->fileCommit = [](PAXOS_DB_INSTANCE_INFO_S *db, TRANSACTION_S *) { return noteFailure(db); };
     },
     Act::Round},
};

// A store of log files takes each set-wide step from the installed record:
// a step that fails there fails the store's open or write, and the store
// works again once the manager's own record is back.
TEST(ManageRecord, TheLogFileStoreTakesEachSetWideStepFromTheInstalledRecord)
{
    for (const WiringRow &row : kWiring) {
        SCOPED_TRACE(row.slot);
        zult_test::TempDir disk;
        zult_test::TempDir nvram;
        Store store{45, disk.path(), nvram.path()};
        ASSERT_EQ(store.open(), 0);
        ASSERT_EQ(store.round(2), 0);
        {
            RestoreManager restore;
            PAXOS_DB_MANAGE_OPS_S ops = paxosDbManageSteps();
            row.fail(&ops);
            paxosDbInstallManage(ops);
            g_handed = -1;
            int32_t ret = row.act == Act::Reopen ? store.restart() : store.round(1);
            EXPECT_NE(ret, 0);
            EXPECT_EQ(g_handed, store.id());
        }
        if (row.act == Act::Reopen) {
            store.close();
            ASSERT_EQ(store.open(), 0);
        }
        ASSERT_EQ(store.round(1), 0);
        int32_t ret = 1;
        EXPECT_EQ(store.read(1, &ret), store_test::valueFor(1));
        EXPECT_EQ(ret, 0);
    }
}

}  // namespace
