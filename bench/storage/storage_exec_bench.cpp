// The SQL executor against the raw SQLite C API on the same statements and
// files: one insert per transaction, 30 inserts per transaction, and a point
// select by key. Each case runs both sides in turn several times and prints
// the best time per operation of each and their ratio (executor / raw).
//
//   bench_storage_exec [directory] [rounds]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "outside/objdesc/objdesc.h"
#include "server/proto/arch_cell_value.h"
#include "server/storage/sql/column_lookup.h"
#include "server/storage/sql/sql_builders.h"
#include "server/storage/sql/sqlite_pool.h"

namespace {

// Reads the monotonic clock, so setting the wall clock during a run can't bend a timing. Only
// differences between two readings mean anything; 5 s and 250,000,000 ns come back as 5.25.
double nowSec()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// One contender: its own database file's connection, plus an executor context that points at the
// same connection. The raw side gets a context too, but its functions use only conn.
struct Side {
    sqlite3 *conn;
    SqlExecContext *ctx;
    // Number of the next key to insert. It starts at 0 with each newly opened file, so both sides
    // write the same keys.
    u64 nextKey = 0;
};

const char *kCreate =
    "CREATE TABLE IF NOT EXISTS \"disk_item\"(\"item_key\" TEXT PRIMARY KEY  DEFAULT '',\"amount\" INTEGER DEFAULT "
    "0,\"flags\" INTEGER DEFAULT 0,\"vorn_resverved_version\" INTEGER DEFAULT 1);";

Side openSide(const std::string &file)
{
    // Old rows would survive CREATE TABLE IF NOT EXISTS and turn later inserts into ignored ones,
    // so the file goes first. The -wal and -shm companions go with it, since SQLite would
    // otherwise find a log that belongs to the deleted database.
    unlink(file.c_str());
    unlink((file + "-wal").c_str());
    unlink((file + "-shm").c_str());
    Side s{createSqliteConn(file.c_str()), createSqlExecContext(-1, 0)};
    if (s.conn == nullptr || s.ctx == nullptr || sqlite3_exec(s.conn, kCreate, nullptr, nullptr, nullptr) != SQLITE_OK) {
        fprintf(stderr, "cannot open %s\n", file.c_str());
        exit(1);
    }
    s.ctx->conn = s.conn;
    return s;
}

void closeSide(Side &s)
{
    // The context only borrows the connection, so it is detached before the context is destroyed;
    // the connection is then destroyed once, by its own call.
    s.ctx->conn = nullptr;
    destorySqlExecContext(s.ctx);
    destorySqliteConn(s.conn);
}

// The executor's insert of one row: the staged row statement (command 27).
char g_table[] = "disk_item";
// Shared by both sides and by inserts and selects. The staged row operation keeps a pointer to it,
// so printing a new key here changes the executor's key without staging again.
char g_keyBuf[64];

// The staging the request path does once per row: the table, key column and
// column names stay; the key and the values change.
void stageInsert(SqlExecContext *c)
{
    c->setKind = 8;
    c->pendingRowOp = RowOperation{};
    c->pendingRowOp.tableName = g_table;
    c->pendingRowOp.key = g_keyBuf;
    snprintf(c->keyColumn, sizeof(c->keyColumn), "item_key");
    // The order must match setValues below: index 0 is amount, which execInsert overwrites for
    // each row, and index 1 is flags, which stays 1 as in the raw UPDATE.
    c->setColumns = {"amount", "flags"};
    c->setValues.clear();
    VornValue v{};
    v.type = VORN_CELL_S32;
    c->setValues.emplace_back(v);
    v.type = VORN_CELL_U8;
    v.value.u = 1;
    c->setValues.emplace_back(v);
}

void execInsert(Side &s)
{
    snprintf(g_keyBuf, sizeof(g_keyBuf), "key%08llu", (unsigned long long)s.nextKey++);
    SqlExecContext *c = s.ctx;
    // Empty columns mean a context that has not inserted yet. Every reopened side has a new
    // context, so staging happens once per file and later rows pay only for the key and amount.
    if (c->setColumns.empty()) {
        stageInsert(c);
    }
    // The length is stored apart from the pointer and has to follow the buffer: "key00000000"
    // gives 11.
    c->pendingRowOp.keyLen = (u16)strlen(g_keyBuf);
    // nextKey has already moved on, so key00000000 gets amount 1. rawInsert binds its amount after
    // the same increment, which keeps the two files' rows equal.
    c->setValues[0].value.value.s = (s64)s.nextKey;
    if (execSqliteCmd(SQL_SET, nullptr, c) != 0) {
        fprintf(stderr, "executor insert failed\n");
        exit(1);
    }
}

// The same two statements through the raw API: prepared, bound, stepped.
void rawInsert(Side &s)
{
    snprintf(g_keyBuf, sizeof(g_keyBuf), "key%08llu", (unsigned long long)s.nextKey++);
    const char *sql = "INSERT OR IGNORE INTO \"disk_item\"(\"item_key\") VALUES(:keyValue);UPDATE \"disk_item\" SET "
                      "\"amount\"=:colValue0,\"flags\"=:colValue1 WHERE \"item_key\" = :keyValue;";
    const char *rest = sql;
    // One prepare compiles only the first statement and moves rest to the text after it. The loop
    // therefore runs twice, for the INSERT and then the UPDATE, and ends at the terminating zero.
    while (*rest != '\0') {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(s.conn, rest, -1, &stmt, &rest) != SQLITE_OK || stmt == nullptr) {
            break;
        }
        // SQLITE_STATIC makes SQLite read g_keyBuf in place, so the buffer must not change until
        // the statement is finalized.
        sqlite3_bind_text(stmt, sqlite3_bind_parameter_index(stmt, ":keyValue"), g_keyBuf, -1, SQLITE_STATIC);
        int a = sqlite3_bind_parameter_index(stmt, ":colValue0");
        // Index 0 means the statement has no such parameter. That is the INSERT, which takes only
        // the key; the UPDATE gets both values.
        if (a != 0) {
            sqlite3_bind_int64(stmt, a, (s64)s.nextKey);
            sqlite3_bind_int64(stmt, sqlite3_bind_parameter_index(stmt, ":colValue1"), 1);
        }
        sqlite3_step(stmt);
        sqlite3_finalize(stmt);
    }
}

void execTx(Side &s, u64 cmd)
{
    if (execSqliteCmd(cmd, nullptr, s.ctx) != 0) {
        fprintf(stderr, "executor transaction command failed\n");
        exit(1);
    }
}

// Compiles the text anew on every call, so the raw side's times include preparing BEGIN and
// COMMIT.
void rawTx(Side &s, const char *sql)
{
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(s.conn, sql, -1, &stmt, nullptr);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
}

void execSelect(Side &s, u64 key)
{
    SqlExecContext *c = s.ctx;
    // Unlike the insert, the whole scan is staged again on every call, and that work is part of
    // the measured time.
    c->scanTables = {ScanTableName{"disk_item", "disk_item"}};
    snprintf(c->columnText, sizeof(c->columnText), "disk_item.item_key,disk_item.amount");
    c->columnCount = 1;
    snprintf(c->whereText, sizeof(c->whereText), "WHERE disk_item.item_key = ?");
    snprintf(c->limitText, sizeof(c->limitText), "LIMIT 1");
    c->rowLimit = 1;
    c->tableCount = 0;
    c->scanValues.clear();
    snprintf(g_keyBuf, sizeof(g_keyBuf), "key%08llu", (unsigned long long)key);
    VornValue v{};
    setVornValueString(&v, g_keyBuf);
    c->scanValues.emplace_back(v);
    if (execSqliteCmd(SQL_SCAN, nullptr, c) != 0 || c->result == nullptr) {
        fprintf(stderr, "executor select failed\n");
        exit(1);
    }
    freeArchiveObj(static_cast<ARCHIVE_OBJ_S *>(c->result));
    // Cleared after the free so that the null check of the next call judges that call's own
    // result, not a dangling pointer.
    c->result = nullptr;
}

// Collects what rawSelect reads; main's exit status depends on it, so the values count as used.
s64 g_sink;

void rawSelect(Side &s, u64 key)
{
    snprintf(g_keyBuf, sizeof(g_keyBuf), "key%08llu", (unsigned long long)key);
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(s.conn,
                       "SELECT  disk_item.item_key,disk_item.amount FROM \"disk_item\" WHERE disk_item.item_key = ?   "
                       "LIMIT 1 ;",
                       -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, g_keyBuf, -1, SQLITE_STATIC);
    // LIMIT 1 gives at most one row; the following step reports the end and stops the loop.
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        g_sink += sqlite3_column_int64(stmt, 1) + sqlite3_column_bytes(stmt, 0);
    }
    sqlite3_finalize(stmt);
}

// Best seconds per operation of each side over the rounds; the sides take
// turns in every round, so a busy machine slows both alike.
struct Pair {
    double raw;
    double exec;
};
// Runs rawBody and execBody once each per round. ops must equal the operations one body call
// performs, because the elapsed time is divided by it: 200 inserts in 0.4 s give 0.002 s each.
Pair best(int rounds, int ops, const std::function<void()> &setup, const std::function<void()> &rawBody,
          const std::function<void()> &execBody)
{
    // Start values far above a real timing, so the first round replaces them. With no rounds they
    // are returned as they are.
    Pair out{1e30, 1e30};
    for (int r = 0; r < rounds; ++r) {
        for (int side = 0; side < 2; ++side) {
            // Called before each side and ahead of the clock, so deleting, opening and creating
            // files is not timed.
            setup();
            double t0 = nowSec();
            (side == 0 ? rawBody : execBody)();
            double t = (nowSec() - t0) / ops;
            double &slot = side == 0 ? out.raw : out.exec;
            slot = t < slot ? t : slot;
        }
    }
    return out;
}

// Takes seconds and prints microseconds. Raw 10 us against executor 12 us prints a ratio of 1.200;
// above 1 the executor is slower.
void report(const char *name, double raw, double exec)
{
    printf("%-34s raw %9.2f us/op   executor %9.2f us/op   ratio %.3f\n", name, raw * 1e6, exec * 1e6, exec / raw);
}

}  // namespace

int main(int argc, char **argv)
{
    std::string dir = argc > 1 ? argv[1] : "/tmp";
    int rounds = argc > 2 ? atoi(argv[2]) : 5;
    if (initPLOVManagerFromFile(VORN_OBJDESC_FIXTURE) != 0) {
        fprintf(stderr, "cannot load the object descriptions\n");
        return 1;
    }
    (void)setVornColumnLookup(storageColumnLookup());
    std::string rawFile = dir + "/bench_raw.db", execFile = dir + "/bench_exec.db";
    Side raw{}, exe{};
    auto fresh = [&] {
        // Both sides are opened together, so a null raw.conn means the first call, with nothing to
        // close yet.
        if (raw.conn != nullptr) {
            closeSide(raw);
            closeSide(exe);
        }
        raw = openSide(rawFile);
        exe = openSide(execFile);
    };

    const int single = 200;
    Pair p1 = best(
        rounds, single, fresh,
        [&] {
            for (int i = 0; i < single; ++i) {
                rawTx(raw, "BEGIN EXCLUSIVE TRANSACTION;");
                rawInsert(raw);
                rawTx(raw, "COMMIT TRANSACTION;");
            }
        },
        [&] {
            for (int i = 0; i < single; ++i) {
                execTx(exe, SQL_BEGIN);
                execInsert(exe);
                execTx(exe, SQL_COMMIT);
            }
        });
    report("one insert per transaction", p1.raw, p1.exec);

    // 100 transactions of 30 make 3000 operations, so each insert carries a thirtieth of the BEGIN
    // and COMMIT cost.
    const int batches = 100, per = 30;
    Pair p30 = best(
        rounds, batches * per, fresh,
        [&] {
            for (int b = 0; b < batches; ++b) {
                rawTx(raw, "BEGIN EXCLUSIVE TRANSACTION;");
                for (int i = 0; i < per; ++i) {
                    rawInsert(raw);
                }
                rawTx(raw, "COMMIT TRANSACTION;");
            }
        },
        [&] {
            for (int b = 0; b < batches; ++b) {
                execTx(exe, SQL_BEGIN);
                for (int i = 0; i < per; ++i) {
                    execInsert(exe);
                }
                execTx(exe, SQL_COMMIT);
            }
        });
    report("30 inserts per transaction", p30.raw, p30.exec);

    const int selects = 5000;
    const u64 keys = 3000;
    // Selects leave the table unchanged, so it is filled once here and best gets an empty setup.
    // Calling fresh between rounds would leave nothing to find.
    fresh();
    rawTx(raw, "BEGIN EXCLUSIVE TRANSACTION;");
    execTx(exe, SQL_BEGIN);
    for (u64 i = 0; i < keys; ++i) {
        rawInsert(raw);
        execInsert(exe);
    }
    rawTx(raw, "COMMIT TRANSACTION;");
    execTx(exe, SQL_COMMIT);
    Pair ps = best(
        rounds, selects, [] {},
        [&] {
            for (int i = 0; i < selects; ++i) {
                // Wrapping at 3000 keeps every lookup on an existing key: of 5000 selects, keys 0
                // to 1999 are read twice and the others once.
                rawSelect(raw, (u64)i % keys);
            }
        },
        [&] {
            for (int i = 0; i < selects; ++i) {
                execSelect(exe, (u64)i % keys);
            }
        });
    report("point select by key", ps.raw, ps.exec);
    closeSide(raw);
    closeSide(exe);
    return g_sink == -1 ? 1 : 0;
}
