// Shared fixtures of storage tests: the object-description fixture loaded, an
// empty registry, a private root for the system paths and an environment the
// test controls (run mode, role, features, write mode, master); and on top of
// it a connection and a SQL context on a fresh database file.
#ifndef VORN_SERVER_STORAGE_STORAGE_TEST_SUPPORT_H
#define VORN_SERVER_STORAGE_STORAGE_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>

#include "outside/objdesc/objdesc.h"
#include "platform/test_tmpdir.h"
#include "server/core/serv_facts.h"
#include "server/proto/arch_query_result.h"
#include "server/proto/proto_seam.h"
#include "server/storage/sql/column_lookup.h"
#include "server/storage/instance/registry_test_support.h"
#include "server/storage/sql/sql_context.h"
#include "server/storage/storage.h"
#include "server/proto/clock_test_support.h"

namespace storage_test {

struct FakeEnv {
    static inline std::atomic<u32> runMode{0};
    static inline std::atomic<u16> role{1};
    static inline std::atomic<bool> nvram{false};
    static inline std::atomic<bool> sepDeploy{false};
    static inline std::atomic<u16> writeMode{1};
    static inline std::atomic<s32> exceptions[8];
    static inline std::atomic<u32> lastException{99};
    static inline u8 dirtyBlock[24];

    static VornServFacts facts()
    {
        VornServFacts f;
        f.runMode = [] { return runMode.load(); };
        f.role = [] { return role.load(); };
        f.featureNvram = [] { return nvram.load(); };
        f.featureSepDeploy = [] { return sepDeploy.load(); };
        f.featureCrc = [] { return false; };
        f.clsWriteMode = [] { return writeMode.load(); };
        f.clsMasterId = [](u16 *nid) {
            *nid = 0;
            return 0;
        };
        f.startWorkCanPrint = [] { return true; };
        f.localNodeId = [] { return (u16)0; };
        return f;
    }

    static VornStorageEnv env()
    {
        VornStorageEnv e = defaultStorageEnv();
        e.processException = [](u32 code, void *) {
            lastException = code;
            if (code < 8) {
                exceptions[code]++;
            }
            return 0;
        };
        e.releaseFreeMemory = [] {};
        e.setDirtyFlagSync = [](const u8 block[24]) {
            memcpy(dirtyBlock, block, 24);
            return 0;
        };
        return e;
    }
    static void reset()
    {
        runMode = 0;
        role = 1;
        nvram = false;
        sepDeploy = false;
        writeMode = 1;
        lastException = 99;
        for (auto &e : exceptions) {
            e = 0;
        }
    }
};

// Ticks pass at once, so waits of seconds run in no time.
inline void instantSleep(u32) {}

class StorageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, initPLOVManagerFromFile(VORN_OBJDESC_FIXTURE));
        FakeEnv::reset();
        VornStorageEnv env = FakeEnv::env();
        setStorageEnv(&env);
        VornServFacts facts = FakeEnv::facts();
        (void)setVornServFacts(&facts);
        setStoragePathRoot(root_.path().c_str());
        useTestClock(nullptr, instantSleep);
        // STORAGE_TEST_LOG=1 shows the server's log lines of a test.
        if (getenv("STORAGE_TEST_LOG") != nullptr) {
            setVornSeamLogHook([](u32 level, const char *text) { fprintf(stderr, "log%u: %s\n", level, text); });
        }
        initInstManager();
        g_cfgDbInst = DbInstInfo{};
        g_cfgDbInst.dbId = -1;
        g_cfgDbInst.paxosInstId = -1;
    }
    void TearDown() override
    {
        clearRegistry();
        setPaxosBinding(nullptr);
        setStoragePathRoot(nullptr);
        useRealClock();
        setStorageEnv(nullptr);
        (void)setVornServFacts(nullptr);
        setVornSeamLogHook(nullptr);
    }

    // Removes every listed record, pools and queues included.
    static void clearRegistry() { clearStorageRegistry(); }

    // Creates and lists a record; its id for disk records is the given one.
    static DbInstElement *listDb(s32 dbId, const char *type, const char *name, DbStoreType store = DB_STORE_DISK,
                                 u64 importSeq = 0)
    {
        DbInstElement *e = createDbInst(dbId, store, type, name, importSeq);
        EXPECT_NE(nullptr, e);
        if (e != nullptr) {
            EXPECT_EQ(0, addInstToDbList(e));
        }
        return e;
    }

    std::string root() const { return root_.path(); }

    zult_test::TempDir root_;
};

// A connection and a SQL context on a fresh database file of the test's root.
// With the column lookup installed, result archives type their columns from
// the object descriptions, as the server's do.
class SqlConnTest : public StorageTest {
protected:
    explicit SqlConnTest(bool columnLookup = false) : columnLookup_(columnLookup) {}

    void SetUp() override
    {
        StorageTest::SetUp();
        if (columnLookup_) {
            (void)setVornColumnLookup(storageColumnLookup());
        }
        file_ = root() + "/sql.db";
        conn_ = createSqliteConn(file_.c_str());
        ASSERT_NE(nullptr, conn_);
        ctx_ = createSqlExecContext(-1, 0);
        ASSERT_NE(nullptr, ctx_);
        ctx_->conn = conn_;
    }
    void TearDown() override
    {
        if (ctx_ != nullptr) {
            destorySqlExecContext(ctx_);
        }
        // A statement left unfinalized keeps the connection open.
        if (conn_ != nullptr) {
            EXPECT_EQ(0, destorySqliteConn(conn_));
        }
        if (columnLookup_) {
            (void)setVornColumnLookup(VornColumnLookup {});
        }
        StorageTest::TearDown();
    }

    const bool columnLookup_;
    std::string file_;
    sqlite3 *conn_ = nullptr;
    SqlExecContext *ctx_ = nullptr;
};

}  // namespace storage_test

#endif
