/*
 * Checks which records the state steps change and that they can run beside readers. The first test
 * walks four records through recover, ready and the undo, each differing in one property that
 * decides whether a step applies. The second runs the same steps in a loop against a thread that
 * copies the list.
 */
#include "server/storage/instance/db_inst_state.h"

#include <atomic>
#include <thread>

#include "server/storage/storage_test_support.h"

namespace {

using storage_test::StorageTest;

class DbInstState : public StorageTest {
protected:
    // The returned pointer leads into the listed element, so the tests see state changes directly.
    // The start mark is set before the record is listed.
    DbInstInfo *add(s32 id, DbStoreType store, const char *type, const char *name, u8 starting = 0)
    {
        DbInstElement *e = createDbInst(id, store, type, name, 0);
        EXPECT_NE(e, nullptr);
        e->info.isStarting = starting;
        EXPECT_EQ(0, addInstToDbList(e));
        return &e->info;
    }
};

TEST_F(DbInstState, RecoverThenReadyOverOnePriority)
{
    // The metadata record gets the priority that the type disk_database yields, so the recover
    // step must reach it too.
    g_cfgDbInst.startPriority = 3;
    DbInstInfo *d = add(1, DB_STORE_DISK, "disk_database", "d1");
    DbInstInfo *starting = add(2, DB_STORE_DISK, "disk_database", "d2", 1);
    DbInstInfo *view = add(3, DB_STORE_VIEW, "disk_database", "v1");
    DbInstInfo *other = add(4, DB_STORE_DISK, "cfg_database", "c1");
    ASSERT_EQ(3, d->startPriority);
    ASSERT_EQ(0, setAllDbInstRecover(3));
    EXPECT_EQ(DB_INST_RECOVERING, d->instState);
    EXPECT_EQ(DB_INST_RECOVERING, g_cfgDbInst.instState);
    // d2 has the right priority and store type; only its start mark holds it back, in both steps.
    EXPECT_EQ(DB_INST_INIT, starting->instState);
    EXPECT_EQ(DB_INST_INIT, view->instState);
    EXPECT_EQ(DB_INST_INIT, other->instState);
    ASSERT_EQ(0, setAllDbInstReady(3));
    EXPECT_EQ(DB_INST_READY, d->instState);
    // The view skipped recovering and goes from init straight to ready, since the ready step takes
    // all store types.
    EXPECT_EQ(DB_INST_READY, view->instState);
    EXPECT_EQ(DB_INST_INIT, starting->instState);
    EXPECT_EQ(DB_INST_INIT, other->instState);
    ASSERT_EQ(0, setAllDbInstNotReady());
    // The undo reaches the starting record and the one of another priority too.
    for (DbInstInfo *i : {d, starting, view, other}) {
        EXPECT_EQ(DB_INST_NOT_READY, i->instState);
        EXPECT_EQ(0, i->isStarting);
    }
    EXPECT_EQ(DB_INST_NOT_READY, g_cfgDbInst.instState);
}

// State writes hold the write lock: readers taking copies meanwhile see whole
// records (run under ThreadSanitizer).
TEST_F(DbInstState, StateStepsAndCopiesRunSideBySide)
{
    for (s32 id = 1; id <= 8; ++id) {
        add(id, DB_STORE_DISK, "disk_database", ("d" + std::to_string(id)).c_str());
    }
    std::atomic<bool> stop{false};
    std::thread reader([&stop] {
        while (!stop.load()) {
            DbInstList list {};
            if (getAllDBInsts(&list) == 0) {
                for (DbInstElement *e = list.first; e != nullptr; e = e->next) {
                    // DB_INST_NOT_READY is the highest state, so a larger value would mean a torn
                    // or stray read.
                    EXPECT_LE(e->info.instState, DB_INST_NOT_READY);
                }
                freeInstElementList(&list);
            }
        }
    });
    for (int round = 0; round < 200; ++round) {
        setAllDbInstRecover(3);
        setAllDbInstReady(3);
        setAllDbInstNotReady();
    }
    stop = true;
    reader.join();
}

}  // namespace
