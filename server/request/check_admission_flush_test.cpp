// The flush of a view on the master: a view that cannot be rebuilt for a
// cause of its own (no parent it could be built from, stopped, no view at
// all) is refused to its client with that cause, and the server serves on;
// nothing of the view is touched.
#include "server/request/check_admission.h"

#include <gtest/gtest.h>

#include <string.h>

#include "server/core/serv_state.h"
#include "server/proto/vorn_msg_code.h"
#include "server/storage/storage_test_support.h"

namespace {

using storage_test::FakeEnv;
using storage_test::StorageTest;

class ViewFlush : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        FakeEnv::role = VORN_MASTER_ROLE;
        setVornServState(VORN_NORMAL_STATE);
    }
    DbInstInfo *add(s32 id, DbStoreType store, const char *name, const char *parent, DbInstState state)
    {
        DbInstElement *e = createDbInst(id, store, "vp_database", name, 0);
        EXPECT_NE(e, nullptr);
        snprintf(e->info.parentDbName, sizeof(e->info.parentDbName), "%s", parent);
        e->info.instState = state;
        EXPECT_EQ(0, addInstToDbList(e));
        return &e->info;
    }
};

TEST_F(ViewFlush, AViewThatCannotBeRebuiltForItsOwnCauseIsRefusedAndTheServerServesOn)
{
    add(1, DB_STORE_DISK, "p1", "", DB_INST_READY);
    struct Case {
        const char *what;
        s32 dbId;
        s32 code;
    };
    DbInstInfo *orphan = add(2, DB_STORE_VIEW, "v2", "", DB_INST_READY);
    DbInstInfo *lost = add(3, DB_STORE_VIEW, "v3", "gone", DB_INST_READY);
    DbInstInfo *stopped = add(4, DB_STORE_VIEW, "v4", "p1", DB_INST_INIT);
    const Case cases[] = {
        {"a view whose record names no parent", 2, VORN_ERR_PARENT_DB_NOT_EXIST},
        {"a view whose parent is not listed", 3, VORN_ERR_PARENT_DB_NOT_EXIST},
        {"a stopped view", 4, VORN_ERR_DB_BUSY},
        {"a disk database", 1, VORN_ERR_NOT_VIEW_DB},
        {"an unknown database", 9, VORN_ERR_DB_NOT_EXIST},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.code, flushViewDbAfterCheck(c.dbId)) << c.what;
        EXPECT_EQ(VORN_NORMAL_STATE, getVornServState()) << c.what;
    }
    // Refused before any rebuild began: each view keeps its state.
    EXPECT_EQ(DB_INST_READY, orphan->instState);
    EXPECT_EQ(DB_INST_READY, lost->instState);
    EXPECT_EQ(DB_INST_INIT, stopped->instState);
}

}  // namespace
