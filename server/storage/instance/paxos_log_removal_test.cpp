// The removal of consensus logs asks the library once for every disk
// database (the metadata database included) and logs each answer: nothing
// left to remove is a success, any other refusal a failure.
#include "server/storage/instance/paxos_log_removal.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ballot/paxos.h"
#include "platform/log_line.h"
#include "server/proto/proto_seam.h"
#include "server/storage/instance/cfg_db.h"
#include "server/storage/paxos_binding.h"
#include "server/storage/storage_test_support.h"

namespace {

// Stands in for the library's removal call and for the log output. The members are static because
// the binding and the log hook take plain functions without an object, so their contents outlive a
// test and SetUp has to clear them.
struct Removals {
    static inline std::vector<s32> asked;
    static inline std::map<s32, s32> answers;
    static inline std::mutex lock;
    static inline std::vector<std::pair<u32, std::string>> lines;

    static VornPaxosBinding binding()
    {
        VornPaxosBinding b = absentPaxosBinding();
        b.paxosRemoveLogs = [](s32 id) {
            asked.push_back(id);
            // An id without a prepared answer gets an error that the removal logs as a failure, so
            // a database asked by mistake shows up in the log as well as in asked.
            auto it = answers.find(id);
            return it != answers.end() ? it->second : (s32)PAXOS_ERROR_INSTANCE_NOT_EXIST;
        };
        return b;
    }
    static void keep(u32 level, const char *text)
    {
        std::lock_guard<std::mutex> g(lock);
        lines.emplace_back(level, text);
    }
    // The level of the first line holding text, or -1.
    static int levelOf(const std::string &text)
    {
        std::lock_guard<std::mutex> g(lock);
        for (const auto &[level, line] : lines) {
            if (line.find(text) != std::string::npos) {
                return (int)level;
            }
        }
        return -1;
    }
};

class PaxosLogRemovalTest : public storage_test::StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        Removals::asked.clear();
        Removals::answers.clear();
        Removals::lines.clear();
        VornPaxosBinding b = Removals::binding();
        setPaxosBinding(&b);
        setVornSeamLogHook(Removals::keep);
    }
};

TEST_F(PaxosLogRemovalTest, EveryDiskDatabaseIsAskedAndEachAnswerLogged)
{
    // The metadata database has its own global record, which must carry its ids before it is added
    // to the registry the removal walks.
    g_cfgDbInst.dbId = 0;
    g_cfgDbInst.paxosInstId = 3;
    ASSERT_EQ(0, addCfgDBToInstance(3));
    listDb(1, "disk_database", "removed.db")->info.paxosInstId = 11;
    listDb(2, "disk_database", "young.db")->info.paxosInstId = 12;
    listDb(3, "disk_database", "broken.db")->info.paxosInstId = 13;
    listDb(4, "vp_database", "view.db", DB_STORE_VIEW)->info.paxosInstId = 14;
    listDb(-2, "disk_database", "mem.db", DB_STORE_MEMORY);
    // Instance 12 has nothing to remove and must still be logged as a success; 13 is the real
    // failure, and comes last.
    Removals::answers = {{3, 0}, {11, 0}, {12, PAXOS_ERROR_NO_LOG_REMOVED}, {13, PAXOS_ERROR_REMOVE_LOG_FAILED}};
    // Drops what the setup above logged, so that levelOf finds just the lines of the removal
    // itself.
    Removals::lines.clear();

    EXPECT_EQ(0, removeAllDiskDbPaxosLogs());

    // Views and in-memory databases keep no log of their own.
    EXPECT_EQ((std::vector<s32>{3, 11, 12, 13}), Removals::asked);
    const struct {
        std::string line;
        u32 level;
    } cases[] = {
        {"remove paxos log success, paxos return (0), delete log of dbName is (vorn_metadata.db).", DBG_LOG_DEBUG},
        {"remove paxos log success, paxos return (0), delete log of dbName is (removed.db).", DBG_LOG_DEBUG},
        {"remove paxos log success, paxos return (109), delete log of dbName is (young.db).", DBG_LOG_DEBUG},
        {"remove paoxs log failed, paxos return (110), delete log of dbName is (broken.db).", DBG_LOG_INFO},
    };
    // The level is compared as well as the text: 109 from young.db stays at debug, while 110 from
    // broken.db rises to info.
    for (const auto &c : cases) {
        EXPECT_EQ((int)c.level, Removals::levelOf(c.line)) << c.line;
    }
    // Both log lines carry the database name, so -1 here means the skipped databases were not
    // logged at all.
    EXPECT_EQ(-1, Removals::levelOf("view.db"));
    EXPECT_EQ(-1, Removals::levelOf("mem.db"));
}

TEST_F(PaxosLogRemovalTest, NoDatabaseAsksNothing)
{
    // An empty registry is a successful listing, not a failed one, hence 0.
    EXPECT_EQ(0, removeAllDiskDbPaxosLogs());
    EXPECT_TRUE(Removals::asked.empty());
}

}  // namespace
