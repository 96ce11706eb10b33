// The instance tables: the process's table (the API's) and one a simulator
// keeps take their ids from one set of claims, since the log store keys its
// records by id for the whole process; their instances stay apart.
#include "ballot/lib/paxos_instance_table.h"

#include <gtest/gtest.h>

#include "ballot/store/paxos_store_fixture.h"

namespace {

TEST(PaxosInstanceTable, AnOwnTableAndTheApisShareTheIdsButNotTheInstances)
{
    PaxosInstanceTable own;
    int32_t mine = -1;
    int32_t apis = -1;
    ASSERT_EQ(own.create(&mine), 0);
    ASSERT_EQ(paxosCreate(&apis), 0);
    EXPECT_NE(mine, apis);
    ASSERT_NE(own.get(mine), nullptr);
    EXPECT_EQ(own.get(mine)->iPaxosInstanceId, mine);
    // The API neither finds nor changes the own table's instance.
    EXPECT_EQ(paxosGetEngineInstance(mine), nullptr);
    EXPECT_EQ(paxosRegisterCb(mine, PAXOS_CALLBACK_S{}), PAXOS_ERROR_INSTANCE_NOT_EXIST);
    EXPECT_EQ(own.get(apis), nullptr);
    own.destroy(mine);
    EXPECT_EQ(own.get(mine), nullptr);
    // A destroyed instance gives its id back, to any table.
    int32_t again = -1;
    ASSERT_EQ(paxosCreate(&again), 0);
    EXPECT_EQ(again, mine);
    EXPECT_EQ(paxosDestroy(again), 0);
    EXPECT_EQ(paxosDestroy(apis), 0);
}

// The store is handed the instance it works on when it is set up: a log store
// opened on an id (as the store's own tests do, with no table) keeps that id
// from every table while it is open.
TEST(PaxosInstanceTable, AnIdWithAnOpenStoreIsSkipped)
{
    PaxosInstanceTable own;
    int32_t first = -1;
    ASSERT_EQ(own.create(&first), 0);
    own.destroy(first);
    zult_test::TempDir dir;
    store_test::Store store(first, dir.path(), dir.path());
    ASSERT_EQ(store.open(), 0);
    int32_t next = -1;
    ASSERT_EQ(own.create(&next), 0);
    EXPECT_NE(next, first);
    own.destroy(next);
    store.close();
    ASSERT_EQ(own.create(&next), 0);
    EXPECT_EQ(next, first);
    own.destroy(next);
}

// The store refuses a set-up without the instance of its id.
TEST(PaxosInstanceTable, TheStoreIsSetUpOnlyWithTheInstanceOfItsId)
{
    PaxosInstanceTable own;
    int32_t id = -1;
    ASSERT_EQ(own.create(&id), 0);
    zult_test::TempDir dir;
    store_test::Store store(id, dir.path(), dir.path());
    PAXOSDB_INIT_SET_PARAM_S param = store.param();
    param.instance = nullptr;
    EXPECT_EQ(paxosDBInit(param, id), PAXOSDB_ERROR_INIT_FAILED);
    param.instance = own.get(id);
    EXPECT_EQ(paxosDBInit(param, id + 1), PAXOSDB_ERROR_INIT_FAILED);
    EXPECT_EQ(paxosDBGetInstance(id + 1), nullptr);
    EXPECT_EQ(paxosDBInit(param, id), 0);
    EXPECT_EQ(paxosDBGetInstance(id)->paxosInstance, own.get(id));
    own.destroy(id);  // closes the store record with the instance
    EXPECT_EQ(paxosDBGetInstance(id), nullptr);
}

}  // namespace
