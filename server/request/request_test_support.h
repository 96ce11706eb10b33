// Test support of request admission and execution: a small in-process
// storage of real SQLite databases with instance queues, versions and the
// operation rows the tests need, a consensus stand-in whose decisions the
// test controls, and recorded client answers.
#ifndef VORN_SERVER_REQUEST_REQUEST_TEST_SUPPORT_H
#define VORN_SERVER_REQUEST_REQUEST_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "outside/nodefabric/cluster_queue.h"
#include "outside/nodefabric/rpm.h"
#include "outside/nodefabric/state_machine.h"
#include "outside/objdesc/objdesc.h"
#include "platform/test_tmpdir.h"
#include "server/proto/arch_set_op.h"
#include "server/core/serv_state.h"
#include "server/proto/vorn_msg_code.h"
#include "server/core/storage_ops.h"
#include "server/storage/sql/check_fields.h"
#include "server/request/check_admission.h"
#include "server/request/check_engine.h"
#include "server/request/check_unit.h"
#include "server/storage/exec/req_processor.h"
#include "server/request/req_done.h"
#include "server/request/request_compose.h"
#include "server/request/request.h"
#include "server/storage/instance/db_inst.h"
#include "server/storage/instance/db_version.h"
#include "server/storage/instance/registry_test_support.h"
#include "server/storage/sql/sqlite_pool.h"
#include "server/storage/storage_peers.h"

namespace reqtest {

inline std::string fixturePath()
{
    std::string here = __FILE__;
    return here.substr(0, here.rfind("/server/request/")) + "/outside/objdesc/vorn-objects.conf";
}

// A version storage's registry holds for a database, read like a counter.
struct StoredVersion {
    s32 dbId;
    s32 (*read)(s32 dbId, u64 *out);
    u64 load() const
    {
        u64 v = 0;
        return read(dbId, &v) == 0 ? v : 0;
    }
};

struct FakeDb {
    s32 id;
    std::string name{};
    std::string type{};
    u32 storeType = VORN_DB_STORE_DISK;
    u8 state = 2;
    bool supportCache = false;
    bool needDisk = false;
    std::string path{};
    // The versions execution raises, as storage holds them (a database's
    // consensus instance is its id + 1).
    StoredVersion realDisk{id, [](s32 dbId, u64 *v) { return getDbRealDiskSnapshotVersion(dbId + 1, v); }};
    StoredVersion realCache{id, getDbRealSnapVersion};
    StoredVersion diskQueue{id, getDbSnapshotVersionOfDiskQueue};
};

// One process-wide store: the request subsystem's environment is global.
class FakeStore {
public:
    static constexpr u8 kPoolConns = 16;

    static FakeStore *&current()
    {
        static FakeStore *s = nullptr;
        return s;
    }

    // Requests left in the instance queues at the end are released with
    // their archives; their messages are the test's.
    explicit FakeStore(u32 queueCapacity = 8192) : capacity_(queueCapacity)
    {
        VornQueuedReqFree release;
        release.freeReq = [](void *r) { freeDbDiskReq(static_cast<DbDiskReq *>(r)); };
        (void)setVornQueuedReqFree(release);
        current() = this;
    }
    ~FakeStore()
    {
        unregisterAll();
        for (auto &[id, db] : dbs_) {
            delete db;
        }
        current() = nullptr;
    }

    FakeDb *add(s32 id, const std::string &name, const std::string &type, u32 storeType = VORN_DB_STORE_DISK)
    {
        auto *db = new FakeDb{id};
        db->name = name;
        db->type = type;
        db->storeType = storeType;
        db->path = dir_.path() + "/" + name + ".db";
        std::string sql = "CREATE TABLE IF NOT EXISTS vorn_snapshot(version INTEGER);"
                          "INSERT INTO vorn_snapshot VALUES(0);"
                          "CREATE TABLE IF NOT EXISTS db_instance_record(name TEXT PRIMARY KEY, "
                          "vorn_resverved_version INTEGER);";
        PLOV_OBJ_DESC_S **descs = nullptr;
        u32 n = 0;
        if (findObjectDescsByDbType(type.c_str(), &descs, &n) == 0) {
            for (u32 i = 0; i < n; i++) {
                sql += "CREATE TABLE IF NOT EXISTS \"" + std::string(descs[i]->objName) + "\"(";
                PLOV_ATTR_DESC_S *a = getFirstAttrDesc(descs[i]);
                for (u32 k = 0; k < descs[i]->attrNum; k++, a = getNextAttrDesc(descs[i], a)) {
                    if (a->type == PLOV_ATTR_TYPE_NO_COLUMN) {
                        continue;
                    }
                    sql += "\"" + std::string(a->attrName) + "\"";
                    if (a->type <= 7 || a->type == 10) {
                        sql += " INTEGER";
                    }
                    if (strcmp(a->attrName, descs[i]->keyName) == 0) {
                        sql += " UNIQUE";
                    }
                    sql += ",";
                }
                sql += "vorn_resverved_version INTEGER);";
            }
            freeObjectDescList(descs);
        }
        for (u32 mode : {0u, 1u}) {
            sqlite3 *c = open(db, mode);
            EXPECT_EQ(sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(c);
            sqlite3_close_v2(c);
        }
        registerInStorage(db);
        std::lock_guard<std::mutex> g(mu_);
        dbs_[id] = db;
        return db;
    }

    FakeDb *db(s32 id)
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = dbs_.find(id);
        return it == dbs_.end() ? nullptr : it->second;
    }
    FakeDb *byName(const char *name)
    {
        std::lock_guard<std::mutex> g(mu_);
        for (auto &[id, d] : dbs_) {
            if (d->name == name) {
                return d;
            }
        }
        return nullptr;
    }

    // The cache copy (mode 1) is a file of its own; disk and memory modes
    // share the main file.
    sqlite3 *open(FakeDb *db, u32 mode = 0)
    {
        sqlite3 *c = nullptr;
        std::string path = mode == 1 ? db->path + "-cache" : db->path;
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(c, 10000);
        sqlite3_exec(c, "PRAGMA synchronous=OFF; PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
        return c;
    }

    // The database as storage's registry holds it, so that execution runs
    // it as the server does: its store type, consensus instance (id + 1),
    // versions and request queues (of this store's capacity) are storage's,
    // and operation contexts take their connections from storage's own
    // pools: every mode of a disk database (the cache copy a file of its
    // own), only the memory mode of an in-memory one. The metadata database
    // (id 0) is storage's own record.
    void registerInStorage(FakeDb *db)
    {
        DbInstInfo *info = nullptr;
        DbInstElement *e = nullptr;
        if (db->id == 0) {
            g_cfgDbInst = DbInstInfo{};
            g_cfgDbInst.dbId = 0;
            info = &g_cfgDbInst;
        } else {
            e = createDbInst(db->id, static_cast<DbStoreType>(db->storeType), db->type.c_str(), db->name.c_str(), 0);
            ASSERT_NE(e, nullptr);
            info = &e->info;
        }
        info->paxosInstId = db->id + 1;
        for (u32 mode = 0; mode < VORN_PROC_MODE_NUM; mode++) {
            for (CLUSTER_QUEUE_S **q : {&info->writeQueue[mode], &info->readQueue[mode]}) {
                if (*q != nullptr) {
                    CLUSTER_QUEUE_Destroy_Sub(*q, nullptr, 0);
                }
                *q = CLUSTER_QUEUE_Create_Sub(capacity_, 0);
                ASSERT_NE(*q, nullptr);
            }
        }
        if (e != nullptr) {
            ASSERT_EQ(addInstToDbList(e), 0);
            // The registry numbers an in-memory database itself; the test's
            // id is the one its requests name.
            std::unique_lock<std::shared_mutex> guard(g_businessInstList.lock);
            e->info.dbId = db->id;
        }
        for (u32 mode = 0; mode < VORN_PROC_MODE_NUM; mode++) {
            if (db->storeType == VORN_DB_STORE_MEMORY && mode != 2) {
                continue;
            }
            std::string path = mode == 1 ? db->path + "-cache" : db->path;
            ASSERT_EQ(initConnPool(&info->connPool[mode], kPoolConns, path.c_str()), 0);
            info->poolReady[mode] = 1;
            // As quick as the test files need: nothing here must survive a
            // power cut.
            sqlite3 *conns[kPoolConns] = {};
            for (sqlite3 *&c : conns) {
                c = getConnFromPool(&info->connPool[mode]);
                ASSERT_NE(c, nullptr);
                sqlite3_busy_timeout(c, 10000);
                sqlite3_exec(c, "PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
            }
            for (sqlite3 *c : conns) {
                ASSERT_EQ(addConnToPool(&info->connPool[mode], c), 0);
            }
        }
    }
    void unregisterAll()
    {
        clearStorageRegistry();
        g_cfgDbInst = DbInstInfo{};
        g_cfgDbInst.dbId = -1;
        g_cfgDbInst.paxosInstId = -1;
    }

    // Every row of a table in key order, as text, to compare copies.
    std::string dump(s32 id, const std::string &table)
    {
        sqlite3 *c = open(db(id));
        std::string out;
        std::string sql = "SELECT * FROM \"" + table + "\" ORDER BY 1";
        sqlite3_exec(
            c, sql.c_str(),
            [](void *o, int n, char **v, char **) {
                auto *s = static_cast<std::string *>(o);
                for (int i = 0; i < n; i++) {
                    *s += (v[i] ? v[i] : "NULL");
                    *s += "|";
                }
                *s += "\n";
                return 0;
            },
            &out, nullptr);
        sqlite3_close_v2(c);
        return out;
    }

    s64 storedVersion(s32 id)
    {
        sqlite3 *c = open(db(id));
        s64 v = -1;
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(c, "SELECT version FROM vorn_snapshot", -1, &st, nullptr);
        if (sqlite3_step(st) == SQLITE_ROW) {
            v = sqlite3_column_int64(st, 0);
        }
        sqlite3_finalize(st);
        sqlite3_close_v2(c);
        return v;
    }

    std::atomic<u32> commits{0};
    std::atomic<u32> failNextCommit{0};
    std::atomic<u32> failNextDiskCommit{0};  // only a commit in processor mode 0
    std::atomic<s32> readRecordVersionFailure{0};  // SQLite code operation 20 meets

private:
    u32 capacity_;
    zult_test::TempDir dir_;
    std::mutex mu_;
    std::map<s32, FakeDb *> dbs_;
};

// Answers sent to clients, by the request number written into each message.
struct Replies {
    std::mutex mu;
    std::map<u32, s32> codes;  // request number -> 0 or error code
    std::map<u32, std::string> results;
    // Every answer counted, without the mutex (a load driver polls it).
    std::atomic<u64> answered{0};
    // When set, every answer gives one slot back (a load driver's window).
    std::counting_semaphore<1 << 20> *window = nullptr;
    // Request numbers in the order they were answered.
    std::vector<u32> order;
    // When set, called with the request number before the answer counts (a
    // test holds an answer there).
    std::atomic<void (*)(u32)> beforeAnswer{nullptr};
    static Replies &get()
    {
        static Replies r;
        return r;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(mu);
        codes.clear();
        results.clear();
        order.clear();
        answered = 0;
        beforeAnswer = nullptr;
    }
    size_t size()
    {
        std::lock_guard<std::mutex> g(mu);
        return codes.size();
    }
    bool has(u32 n, s32 *code)
    {
        std::lock_guard<std::mutex> g(mu);
        auto it = codes.find(n);
        if (it == codes.end()) {
            return false;
        }
        *code = it->second;
        return true;
    }
};

// Messages carry their request number in a side table keyed by address,
// split in shards so that many submitters and the answering processors
// rarely wait on one lock (a load driver measures the server, not this
// table).
struct MsgNumberShard {
    std::mutex mu;
    std::unordered_map<void *, u32> numbers;
};
inline MsgNumberShard &msgShard(void *msg)
{
    static MsgNumberShard shards[64];
    return shards[(reinterpret_cast<uintptr_t>(msg) >> 4) % 64];
}

inline void recordReply(void *msg, s32 code)
{
    u32 n = 0;
    {
        MsgNumberShard &shard = msgShard(msg);
        std::lock_guard<std::mutex> g(shard.mu);
        auto it = shard.numbers.find(msg);
        if (it != shard.numbers.end()) {
            n = it->second;
            shard.numbers.erase(it);
        }
    }
    freeRemoteProcessMsg(msg);
    if (void (*before)(u32) = Replies::get().beforeAnswer.load()) {
        before(n);
    }
    std::lock_guard<std::mutex> g(Replies::get().mu);
    Replies::get().codes[n] = code;
    Replies::get().order.push_back(n);
    Replies::get().answered++;
    if (Replies::get().window != nullptr) {
        Replies::get().window->release();
    }
}

inline void *makeMsg(ARCHIVE_OBJ_S *archive, u32 number, u32 *length)
{
    u32 len = 0;
    EXPECT_EQ(getArchiveObjLen(archive, &len), 0);
    void *msg = allocRemoteProcessMsg(len);
    EXPECT_EQ(serArchiveObj(archive, msg, len), 0);
    *length = len;
    MsgNumberShard &shard = msgShard(msg);
    std::lock_guard<std::mutex> g(shard.mu);
    shard.numbers[msg] = number;
    return msg;
}

// Consensus stand-in: a proposal is decided at once, in order per
// database, by a thread of its own; decide=false refuses proposals.
struct FakeConsensus {
    static FakeConsensus *&current()
    {
        static FakeConsensus *s = nullptr;
        return s;
    }
    // Held by a submitter for its whole call, so the fake is never torn down
    // while a processor thread is still signalling it.
    static std::mutex &registry()
    {
        static std::mutex m;
        return m;
    }
    FakeConsensus()
    {
        std::lock_guard<std::mutex> r(registry());
        current() = this;
    }
    ~FakeConsensus()
    {
        {
            std::lock_guard<std::mutex> r(registry());
            current() = nullptr;
        }
        stop = true;
        if (worker.joinable()) {
            worker.join();
        }
    }
    struct Proposal {
        u32 paxosId;
        void *msg;
        u32 length;
        ProposalContext *ctx;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Proposal> pending;
    std::map<s32, u64> versions;  // db id -> last decided version
    std::atomic<bool> accept{true};
    std::atomic<bool> stop{false};
    std::atomic<u32> proposals{0};
    std::thread worker{[this] { run(); }};

    void run()
    {
        while (!stop) {
            std::vector<Proposal> batch;
            {
                std::unique_lock<std::mutex> g(mu);
                cv.wait_for(g, std::chrono::milliseconds(10), [this] { return !pending.empty() || stop; });
                batch.swap(pending);
            }
            for (Proposal &p : batch) {
                s32 dbId = p.ctx->dbId;
                u64 version = ++versions[dbId];
                ARCHIVE_OBJ_S *archive = deserArchiveObj(p.msg, p.length);
                PaxosResolution res{p.ctx->arrivalTime, p.ctx->checkStartTime, p.ctx->submitTime, 1};
                s32 ret = insertDBReqToQueue(static_cast<u32>(dbId), p.ctx->serialNum, version, archive, p.ctx->archive,
                                             p.msg, static_cast<s32>(p.length), VORN_REQ_WRITE, 3, &res);
                EXPECT_EQ(ret, 0);
                delete p.ctx;
            }
        }
    }
};

s32 opRowsRun(ARCHIVE_OBJ_S *archive, DbProcReqContext *ctx, u64 code);

inline s32 opBegin(ARCHIVE_OBJ_S *, DbProcReqContext *c)
{
    return sqlite3_exec(c->conn, "BEGIN EXCLUSIVE TRANSACTION;", nullptr, nullptr, nullptr);
}
inline s32 opCommit(ARCHIVE_OBJ_S *, DbProcReqContext *c)
{
    bool failDisk = c->processorMode == 0 && FakeStore::current()->failNextDiskCommit.exchange(0) != 0;
    if (failDisk || FakeStore::current()->failNextCommit.exchange(0) != 0) {
        c->sqlResult = SQLITE_IOERR;
        return SQLITE_IOERR;
    }
    s32 rc = sqlite3_exec(c->conn, "COMMIT;", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        FakeStore::current()->commits++;
    }
    return rc;
}
inline s32 opRollback(ARCHIVE_OBJ_S *, DbProcReqContext *c)
{
    return sqlite3_exec(c->conn, "ROLLBACK;", nullptr, nullptr, nullptr);
}
inline s32 opVersion(ARCHIVE_OBJ_S *, DbProcReqContext *c)
{
    return sqlite3_exec(c->conn, "UPDATE vorn_snapshot SET version = version + 1;", nullptr, nullptr, nullptr);
}

inline s32 bindValue(sqlite3_stmt *st, int i, const VornValue &v)
{
    if (v.type == 8) {
        return sqlite3_bind_text(st, i, v.value.str, (int)v.length, SQLITE_TRANSIENT);
    }
    if (v.type == 9) {
        return sqlite3_bind_blob(st, i, v.value.blob, (int)v.length, SQLITE_TRANSIENT);
    }
    return sqlite3_bind_int64(st, i, v.value.s);
}

// Row operations: insert a row with its key and one column, update one
// column, delete a row.
inline s32 opRow(ARCHIVE_OBJ_S *archive, DbProcReqContext *c, u64 code)
{
    RowOperation op{};
    if (getSetOpFromArch(archive, &op) != 0) {
        return -1;
    }
    const char *obj = op.schemaTableName ? op.schemaTableName : op.tableName;
    PLOV_OBJ_DESC_S *desc = findObjectDescByObjName(obj);
    if (desc == nullptr) {
        return -1;
    }
    // What does not fit is refused before any statement, as the server's
    // own rows do.
    if (s32 refused = checkRowOpFields(desc, op, code, nullptr, 0); refused != 0) {
        return refused;
    }
    std::string t = "\"" + std::string(op.tableName) + "\"", k = "\"" + std::string(desc->keyName) + "\"",
                col = "\"" + std::string(op.columnName) + "\"";
    std::string sql;
    if (code == VORN_OP_INSERT) {
        sql = col == k ? "INSERT INTO " + t + "(" + k + ",vorn_resverved_version) VALUES(?2,1)"
                       : "INSERT INTO " + t + "(" + k + "," + col + ",vorn_resverved_version) VALUES(?2,?1,1)";
    } else if (code == VORN_OP_UPDATE) {
        sql = "UPDATE " + t + " SET " + col + "=?1 WHERE " + k + "=?2";
    } else {
        sql = "DELETE FROM " + t + " WHERE " + k + "=?2";
    }
    sqlite3_stmt *st = nullptr;
    s32 rc = sqlite3_prepare_v2(c->conn, sql.c_str(), -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        if (sql.find("?1") != std::string::npos) {
            bindValue(st, 1, op.value);
        }
        sqlite3_bind_text(st, 2, op.key, -1, SQLITE_TRANSIENT);
        rc = sqlite3_step(st);
        rc = rc == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(c->conn);
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_OK) {
        c->sqlResult = static_cast<u32>(rc);
    }
    return rc;
}
inline s32 opInsert(ARCHIVE_OBJ_S *a, DbProcReqContext *c) { return opRow(a, c, VORN_OP_INSERT); }
inline s32 opUpdate(ARCHIVE_OBJ_S *a, DbProcReqContext *c) { return opRow(a, c, VORN_OP_UPDATE); }
inline s32 opDelete(ARCHIVE_OBJ_S *a, DbProcReqContext *c) { return opRow(a, c, VORN_OP_DELETE); }

inline s32 opReadRecordVersion(ARCHIVE_OBJ_S *, DbProcReqContext *c)
{
    if (s32 forced = FakeStore::current()->readRecordVersionFailure.load(); forced != 0) {
        c->sqlResult = static_cast<u32>(forced);
        return forced;
    }
    std::string sql = "SELECT " + c->queryColumns + " FROM \"" + c->tables.at(0).table + "\" " + c->queryWhere + ";";
    sqlite3_stmt *st = nullptr;
    s32 rc = sqlite3_prepare_v2(c->conn, sql.c_str(), -1, &st, nullptr);
    for (size_t i = 0; rc == SQLITE_OK && i < c->bindValues.size(); i++) {
        sqlite3_bind_text(st, (int)i + 1, c->bindValues[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    while (rc == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        const char *key = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        c->recordVersions->push_back(RecordVersionRow{sqlite3_column_int64(st, 1), key ? key : ""});
    }
    if (rc != SQLITE_OK) {
        c->sqlResult = static_cast<u32>(rc);
    }
    sqlite3_finalize(st);
    return rc;
}

// A scan in the tests: counts the rows of the table named by record 27.
inline s32 opScanColumn(ARCHIVE_OBJ_S *a, DbProcReqContext *c)
{
    char *table = nullptr;
    a->ops->getString(a, 22, &table);
    a->ops->clearLastError(a);
    c->tables.push_back(DbCtxTable{table ? table : "", ""});
    return 0;
}
inline s32 opScanExec(ARCHIVE_OBJ_S *, DbProcReqContext *c)
{
    if (c->tables.empty()) {
        return -1;
    }
    std::string sql = "SELECT count(*) FROM \"" + c->tables[0].table + "\"";
    sqlite3_stmt *st = nullptr;
    s32 rc = sqlite3_prepare_v2(c->conn, sql.c_str(), -1, &st, nullptr);
    s64 n = 0;
    if (rc == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_OK) {
        c->sqlResult = static_cast<u32>(rc);
        return rc;
    }
    c->resultArchive = createArchiveObj();
    OArchiveStartObjOper(c->resultArchive, VORN_OP_RESULT_SUMMARY);
    c->resultArchive->ops->setInt64(c->resultArchive, 0, n);
    return 0;
}

inline const DbDiskOp kOpRows[] = {
    {VORN_OP_TRANS_BEGIN, nullptr, opBegin, nullptr},
    {VORN_OP_TRANS_COMMIT, nullptr, opCommit, nullptr},
    {VORN_OP_TRANS_ROLLBACK, nullptr, opRollback, nullptr},
    {VORN_OP_WRITE_SNAPSHOT_VERSION, nullptr, opVersion, nullptr},
    {VORN_OP_READ_RECORD_VERSION, nullptr, opReadRecordVersion, nullptr},
    {VORN_OP_SET_DB_ID, nullptr, nullptr, nullptr},
    {VORN_OP_SET_SERI_ID, nullptr, nullptr, nullptr},
    {VORN_OP_SET_TABLE_NAME, nullptr, nullptr, nullptr},
    {VORN_OP_INSERT, nullptr, opInsert, nullptr},
    {VORN_OP_UPDATE, nullptr, opUpdate, nullptr},
    {VORN_OP_DELETE, nullptr, opDelete, nullptr},
    {VORN_OP_SCAN_DB_ID, nullptr, nullptr, nullptr},
    {VORN_OP_SCAN_COLUMN, nullptr, opScanColumn, nullptr},
    {VORN_OP_SCAN_EXEC, nullptr, opScanExec, nullptr},
};

// The instance lookups over the current FakeStore (none known without one).
inline VornInstLookup fakeLookup()
{
    VornInstLookup lookup;
    lookup.dbNameById = [](s32 id, char *name, u32 size) {
        FakeDb *d = FakeStore::current() != nullptr ? FakeStore::current()->db(id) : nullptr;
        if (d == nullptr || size == 0) {
            return d == nullptr ? -1 : 0;
        }
        snprintf(name, size, "%s", d->name.c_str());
        return 0;
    };
    lookup.dbTypeByName = [](const char *n, char *type, u32 size) {
        FakeDb *d = FakeStore::current() != nullptr ? FakeStore::current()->byName(n) : nullptr;
        if (d == nullptr) {
            return -1;
        }
        snprintf(type, size, "%s", d->type.c_str());
        return 0;
    };
    lookup.dbIdByName = [](const char *n, s32 *dbId) {
        FakeDb *d = FakeStore::current() != nullptr ? FakeStore::current()->byName(n) : nullptr;
        if (d == nullptr) {
            return -1;
        }
        *dbId = d->id;
        return 0;
    };
    // The metadata database's instance (1) is there whether or not a test
    // lists database 0.
    lookup.paxosIdByDbId = [](s32 id, s32 *paxosId) {
        FakeDb *d = FakeStore::current() != nullptr ? FakeStore::current()->db(id) : nullptr;
        if (d == nullptr && id != 0) {
            return -1;
        }
        *paxosId = id + 1;
        return 0;
    };
    return lookup;
}

// The core's storage table over the current FakeStore: a database's
// readability (recovering or ready).
inline VornStorageOps fakeStorageOps()
{
    VornStorageOps ops;
    ops.checkDbInstCanReadById = [](s32 id, u8 *f) {
        FakeDb *d = FakeStore::current()->db(id);
        if (d == nullptr) {
            return -1;
        }
        *f = d->state == 1 || d->state == 2;
        return 0;
    };
    ops.checkDbInstCanReadByName = [](const char *n, u8 *f) {
        FakeDb *d = FakeStore::current()->byName(n);
        if (d == nullptr) {
            return -1;
        }
        *f = d->state == 1 || d->state == 2;
        return 0;
    };
    return ops;
}

// The environment over the current FakeStore and FakeConsensus; the instance
// lookups and the core's storage table over the same store are installed
// with it.
inline VornReqEnv fakeEnv()
{
    (void)registerVornInstLookup(fakeLookup());
    (void)registerVornStorageOps(fakeStorageOps());
    VornReqEnv env{};
    env.getDbStoreTypeByDbId = [](s32 id) {
        FakeDb *d = FakeStore::current()->db(id);
        return d ? d->storeType : VORN_DB_STORE_UNKNOWN;
    };
    env.getDbStoreTypeByName = [](const char *n) {
        FakeDb *d = FakeStore::current()->byName(n);
        return d ? d->storeType : VORN_DB_STORE_UNKNOWN;
    };
    env.checkDbInstCanWriteById = [](s32 id, u8 *f) {
        FakeDb *d = FakeStore::current()->db(id);
        if (d == nullptr) {
            return -1;
        }
        *f = d->state == 2;
        return 0;
    };
    env.setDbInstState = [](s32 id, u8 s) {
        if (FakeDb *d = FakeStore::current()->db(id)) {
            d->state = s;
        }
    };
    env.getDbIsSupportCacheOfDbInst = [](s32 id) {
        FakeDb *d = FakeStore::current()->db(id);
        return d != nullptr && d->supportCache;
    };
    env.isNeedWriteDisk = [](s32 id, u32 mode) {
        FakeDb *d = FakeStore::current()->db(id);
        return mode == 1 && d != nullptr && d->needDisk;
    };
    env.getAllDBInsts = [](std::vector<ReqInstElement> *out) {
        for (s32 id = 1; id < 64; id++) {
            if (FakeDb *d = FakeStore::current()->db(id)) {
                ReqInstElement e{};
                e.dbId = id;
                snprintf(e.name, sizeof(e.name), "%s", d->name.c_str());
                out->push_back(e);
            }
        }
        return 0;
    };
    env.getDBInstsByDBType = [](const char *type, u32 storeFilter, std::vector<ReqInstElement> *out) {
        for (s32 id = 1; id < 64; id++) {
            FakeDb *d = FakeStore::current()->db(id);
            if (d != nullptr && d->type == type &&
                (storeFilter == VORN_DB_STORE_UNKNOWN || storeFilter == d->storeType)) {
                ReqInstElement e{};
                e.dbId = id;
                out->push_back(e);
            }
        }
        return 0;
    };
    env.getDbQueueState = [](s32, u8 *s) {
        *s = 0;
        return 0;
    };
    env.submitProposalToPaxos = [](u32 paxosId, void *msg, u32 len, ProposalContext *ctx) {
        std::lock_guard<std::mutex> r(FakeConsensus::registry());
        FakeConsensus *c = FakeConsensus::current();
        if (c == nullptr || !c->accept) {
            return -1;
        }
        std::lock_guard<std::mutex> g(c->mu);
        c->pending.push_back(FakeConsensus::Proposal{paxosId, msg, len, ctx});
        c->proposals++;
        c->cv.notify_one();
        return 0;
    };
    env.servReplyOkMsg = [](void *m) {
        recordReply(m, 0);
        return 0;
    };
    env.servReplyErrorMsg = [](void *m, s32 code) {
        recordReply(m, code);
        return 0;
    };
    env.postAckToSrcNode = [](void *m, ARCHIVE_OBJ_S *) {
        recordReply(m, 0);
        return 0;
    };
    return env;
}

// Waits for a condition with a generous limit (a loaded machine is slow).
inline bool waitUntil(const std::function<bool()> &cond, int seconds = 60)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
}

// One set request: records 38 and 39, the given row operations, record 40.
struct RowOp {
    u64 code;
    std::string table, key, column;
    VornValue value;
};
inline ARCHIVE_OBJ_S *buildSet(s32 dbId, const std::vector<RowOp> &ops, const VornSeriId *seri = nullptr)
{
    SetOpDes *des = createSetOpDes();
    EXPECT_EQ(addSetDBIdToArch(des->archive, dbId), 0);
    if (seri != nullptr) {
        EXPECT_EQ(addSetSeriIdToArch(des->archive, seri), 0);
    }
    for (const RowOp &op : ops) {
        EXPECT_EQ(createVornSetOp(des, op.table.c_str(), op.key.c_str(), op.column.c_str(), &op.value, (u32)op.code), 0);
    }
    EXPECT_EQ(addSetTableNameToArch(des->archive, des), 0);
    ARCHIVE_OBJ_S *archive = des->archive;
    des->archive = createArchiveObj();
    destorySetOpDes(des);
    return archive;
}
inline VornValue intValue(s64 v)
{
    VornValue value{};
    value.type = 3;
    value.value.s = v;
    return value;
}
inline VornValue u64Value(u64 v)
{
    VornValue value{};
    value.type = 7;
    value.value.u = v;
    return value;
}

// The whole subsystem over a fresh store: objects, processors, check engine.
class RequestSystem : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(StateMachineInit(), 0);
        finiPLOVManager();
        ASSERT_EQ(initPLOVManagerFromFile(fixturePath().c_str()), 0);
        store_ = std::make_unique<FakeStore>();
        installVornReqEnv(fakeEnv());
        // The completion the server's composition registers with the executor.
        VornDbReqOwner owner = emptyVornTable<VornDbReqOwner>();
        offerRequestToExecutor(owner);
        installDbReqOwner(owner);
        ASSERT_EQ(regDbDiskOps(kOpRows, sizeof(kOpRows) / sizeof(kOpRows[0])), 0);
        Replies::get().clear();
        setVornServState(VORN_NORMAL_STATE);
        resetVornDiskWriteFailCount();
        setVornConflictIntervalMs(1);
        ASSERT_EQ(initDBCheckUnitList(), 0);
    }
    void TearDown() override
    {
        // Producers first (consensus, then the check processors, suspended),
        // so nothing new reaches the request processors while they stop; the
        // check units go last, as in the server's own undo order.
        consensus_.reset();
        if (checkStarted_) {
            (void)hangAllCheckProcessor();
        }
        if (processorsStarted_) {
            exitDBProcessorManager();
        }
        if (checkStarted_) {
            exitCheckHandler();
        }
        (void)destoryDBCheckUnitList();
        installVornReqEnv(VornReqEnv{});
        installDbReqOwner(VornDbReqOwner{});
        (void)setStoragePeers(nullptr);
        store_.reset();
    }
    void startProcessors()
    {
        ASSERT_EQ(initDBProcessorManager(), 0);
        processorsStarted_ = true;
    }
    void startCheck()
    {
        ASSERT_EQ(initCheckHandler(), 0);
        checkStarted_ = true;
    }
    void startConsensus() { consensus_ = std::make_unique<FakeConsensus>(); }
    // Database id (already in the store, of type dbType) served end to end:
    // its check unit loaded, consensus and the request processors running.
    void serveDb(s32 id, const char *dbType)
    {
        startCheck();
        ASSERT_EQ(addDBCheckUnitToList(id), 0);
        ASSERT_EQ(loadDBInfo(dbType, id), 0);
        startConsensus();
        startProcessors();
    }

    std::unique_ptr<FakeStore> store_;
    std::unique_ptr<FakeConsensus> consensus_;
    bool processorsStarted_ = false;
    bool checkStarted_ = false;
};

}  // namespace reqtest

#endif
