// The manager's record of set-wide steps: the answers of its absent slots and
// installation whole.
#include "ballot/store/paxos_db_manage_ops.h"

#include <gtest/gtest.h>

#include <functional>

#include "ballot/store/paxos_db_adapter.h"

namespace {

// Puts the manager's own record back, whatever a test installed.
struct RestoreManager {
    ~RestoreManager() { paxosDbInstallManage(paxosDbManageSteps()); }
};

PAXOS_DB_MANAGE_OPS_S emptyRecord()
{
    PAXOS_DB_MANAGE_OPS_S ops{};
    ops.openMembers = nullptr;
    ops.startSet = nullptr;
    ops.rotate = nullptr;
    ops.startHistory = nullptr;
    ops.skipsLearnt = nullptr;
    ops.fileCommit = nullptr;
    ops.releaseMembers = nullptr;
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

}  // namespace
