#include "server/schema/schema_load.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "server/schema/schema_catalogue.h"
#include "server/schema/schema_test_support.h"
#include "server/storage/instance/db_inst.h"

namespace {

using schema_test::makeTable;

// What each database's schema meta tables hold, and which reads fail.
std::map<s32, std::vector<std::string>> s_stored;
std::set<std::string> s_failingTables;
// One entry per names read, in call order, so a test can tell a database that was skipped from one
// that was read and found empty.
std::vector<s32> s_readDbs;

s32 fakeNames(s32 dbId, SchemaTableInfo **first)
{
    s_readDbs.push_back(dbId);
    // tail points at the link to fill next: first the caller's head, then the next member of the
    // table just added. This keeps the stored order without a special case for the first table.
    SchemaTableInfo **tail = first;
    // Indexing the map with an unknown dbId inserts an empty vector, so the loop does nothing,
    // *first stays as the caller set it and the read still succeeds.
    for (const std::string &name : s_stored[dbId]) {
        *tail = makeTable(name.c_str(), {{"k", 8, 64, 0}});
        (*tail)->fieldNum = 0;  // names only; the fields come with the table read
        // Freeing the first field is enough because the table was made with exactly one.
        free((*tail)->fieldFirst);
        (*tail)->fieldFirst = (*tail)->fieldLast = nullptr;
        (*tail)->keyName[0] = '\0';
        tail = &(*tail)->next;
    }
    return 0;
}

s32 fakeTable(s32, SchemaTableInfo *table)
{
    // Fails before the table is touched, as a read that found nothing usable would.
    if (s_failingTables.count(table->tableName) != 0) {
        return -1;
    }
    SchemaTableInfo *read = makeTable(table->tableName, {{"k", 8, 64, 0}, {"v", 1, 4, 0}}, 1);
    snprintf(table->keyName, sizeof(table->keyName), "%s", read->keyName);
    table->extendAttr = read->extendAttr;
    while (read->fieldFirst != nullptr) {
        // Moves each field from the temporary table to the caller's. The head of read steps past a
        // field before that field is appended, so destroying read afterwards does not free fields
        // the caller's table now owns.
        SchemaFieldInfo *f = read->fieldFirst;
        read->fieldFirst = f->next;
        appendSchemaField(table, f);
    }
    // Still points at the last field moved, which belongs to table by now.
    read->fieldLast = nullptr;
    destorySchemaTableInfo(read);
    return 0;
}

const SchemaDbReader kFake = {fakeNames, fakeTable};

class SchemaLoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // These are file-scope variables that outlive a test, so what an earlier test left has to
        // go first.
        s_stored.clear();
        s_failingTables.clear();
        s_readDbs.clear();
        setSchemaDbReader(&kFake);
        ASSERT_EQ(0, initVornSchemaManager());
    }
    void TearDown() override
    {
        (void)finiVornSchemaManager();
        setSchemaDbReader(nullptr);
        // Unlinks each added instance before freeing it. An element at an end of the list has no
        // neighbour there, so l.first or l.last is moved instead; removing the only element sets
        // both to null.
        for (DbInstElement *e : listed_) {
            DbInstList &l = g_businessInstList.list;
            (e->prev != nullptr ? e->prev->next : l.first) = e->next;
            (e->next != nullptr ? e->next->prev : l.last) = e->prev;
            l.count--;
            free(e);
        }
    }
    // A record in the instance registry, as a start of work finds it.
    void listInstance(s32 dbId, DbStoreType store, u8 priority)
    {
        // Zeroed memory gives a null next, which the new tail of the list needs, and zero for the
        // fields not set here.
        auto *e = static_cast<DbInstElement *>(calloc(1, sizeof(DbInstElement)));
        e->info.dbId = dbId;
        e->info.storeType = store;
        e->info.startPriority = priority;
        DbInstList &l = g_businessInstList.list;
        e->prev = l.last;
        (l.last != nullptr ? l.last->next : l.first) = e;
        l.last = e;
        l.count++;
        listed_.push_back(e);
    }
    // Gives 0 both for a missing entry and for one without tables. Tests that must tell these
    // apart call findDbSchemaFromList themselves.
    static size_t tablesOf(s32 dbId)
    {
        lockReadDbsSchemaList();
        SchemaDbInfo *db = findDbSchemaFromList(dbId);
        size_t n = db != nullptr ? db->tables.size() : 0;
        unlockDbsSchemaList();
        return n;
    }

private:
    std::vector<DbInstElement *> listed_;
};

TEST_F(SchemaLoadTest, OnlyDiskDatabasesOfThePriorityWithSchemaRowsGetAnEntry)
{
    listInstance(0, DB_STORE_DISK, 1);    // the metadata database
    listInstance(11, DB_STORE_DISK, 1);   // schema rows
    listInstance(12, DB_STORE_DISK, 1);   // none
    listInstance(13, DB_STORE_VIEW, 1);
    listInstance(14, DB_STORE_MEMORY, 1);
    listInstance(15, DB_STORE_DISK, 2);   // another priority
    // The databases that must be skipped get rows too, so a broken filter would show up as an
    // extra read or entry. Only 12 has none.
    for (s32 id : {0, 11, 13, 14, 15}) {
        s_stored[id] = {"added"};
    }
    ASSERT_EQ(0, loadSchemaOfDb(1));
    // 12 is read, since only the read reveals that it stores no table; the order is that of the
    // registry list.
    EXPECT_EQ((std::vector<s32> {11, 12}), s_readDbs);
    EXPECT_EQ(1u, tablesOf(11));
    lockReadDbsSchemaList();
    EXPECT_EQ(nullptr, findDbSchemaFromList(12));
    SchemaTableInfo *t = findTableSchemaFromDbsList(11, "added");
    ASSERT_NE(nullptr, t);
    // fakeTable supplies both fields, k and v, and the attribute value 1.
    EXPECT_EQ(2u, t->fieldNum);
    EXPECT_EQ(1u, t->extendAttr);
    // Released before the next load, which takes the write lock on the same list.
    unlockDbsSchemaList();
    // A second load of the same priority would add a duplicate: refused.
    EXPECT_EQ(-1, loadSchemaOfDb(1));
    ASSERT_EQ(0, destorySchemaOfDb());
    EXPECT_EQ(0u, tablesOf(11));
}

TEST_F(SchemaLoadTest, AFailedTableReadFailsTheLoadAndKeepsNoEntry)
{
    listInstance(21, DB_STORE_DISK, 0);
    // Both tables are in the new entry before either is read in full, so the failure of one has to
    // discard the other with it.
    s_stored[21] = {"good", "bad"};
    s_failingTables = {"bad"};
    EXPECT_EQ(-1, loadSchemaOfDb(0));
    lockReadDbsSchemaList();
    EXPECT_EQ(nullptr, findDbSchemaFromList(21));
    unlockDbsSchemaList();
}

TEST_F(SchemaLoadTest, AReloadReplacesTheEntryWithWhatTheNewFileHolds)
{
    // No instance is listed: a reload goes by the id alone and does not look in the registry.
    ASSERT_EQ(0, adoptSchemaTable(31, makeTable("old", {{"k", 8, 64, 0}})));
    s_stored[31] = {"new1", "new2"};
    ASSERT_EQ(0, reloadSchemaOfDb(31));
    EXPECT_EQ(2u, tablesOf(31));
    lockReadDbsSchemaList();
    EXPECT_EQ(nullptr, findTableSchemaFromDbsList(31, "old"));
    EXPECT_NE(nullptr, findTableSchemaFromDbsList(31, "new2"));
    unlockDbsSchemaList();
    // A file without schema rows leaves no entry at all.
    s_stored[31] = {};
    ASSERT_EQ(0, reloadSchemaOfDb(31));
    lockReadDbsSchemaList();
    EXPECT_EQ(nullptr, findDbSchemaFromList(31));
    unlockDbsSchemaList();
    // A failed read leaves no stale entry behind either.
    ASSERT_EQ(0, adoptSchemaTable(31, makeTable("old", {{"k", 8, 64, 0}})));
    s_stored[31] = {"bad"};
    s_failingTables = {"bad"};
    EXPECT_EQ(-1, reloadSchemaOfDb(31));
    EXPECT_EQ(0u, tablesOf(31));
}

TEST_F(SchemaLoadTest, ARemovedDatabaseKeepsNoEntry)
{
    ASSERT_EQ(0, adoptSchemaTable(41, makeTable("t", {{"k", 8, 64, 0}})));
    EXPECT_EQ(0, removeSchemaOfDb(41));
    // The first call already took the entry out, so the second finds none.
    EXPECT_EQ(-1, removeSchemaOfDb(41));
    EXPECT_EQ(0u, tablesOf(41));
}

}  // namespace
