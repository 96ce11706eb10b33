// Admitted and executed writes per second through the whole request path of
// one node (check queue, check processor, check index, a consensus stand-in
// that decides at once, packages on the request processors, SQLite), from 1
// and 64 submitters into 1 database and into 8, against raw SQLite inserting
// 30 rows per transaction on the same kind of file in the same run.
//
//   bench_request_pipeline [writes per case]
#include <stdio.h>
#include <stdlib.h>

#include "platform/log.h"
#include "server/request/request_test_support.h"

namespace {

using namespace reqtest;

double nowSec()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Raw SQLite: the same table, prepared insert, 30 rows per transaction.
double rawRate(FakeStore &store, s32 dbId, u32 writes)
{
    sqlite3 *c = store.open(store.db(dbId));
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(c, "INSERT INTO disk_item(item_key, amount, vorn_resverved_version) VALUES(?,?,1)", -1, &st,
                       nullptr);
    double t0 = nowSec();
    for (u32 i = 0; i < writes;) {
        sqlite3_exec(c, "BEGIN EXCLUSIVE TRANSACTION;", nullptr, nullptr, nullptr);
        for (u32 k = 0; k < 30 && i < writes; k++, i++) {
            std::string key = "raw" + std::to_string(i);
            sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(st, 2, i);
            sqlite3_step(st);
            sqlite3_reset(st);
        }
        sqlite3_exec(c, "UPDATE vorn_snapshot SET version = version + 1;", nullptr, nullptr, nullptr);
        sqlite3_exec(c, "COMMIT;", nullptr, nullptr, nullptr);
    }
    double rate = writes / (nowSec() - t0);
    sqlite3_finalize(st);
    sqlite3_close_v2(c);
    return rate;
}

// Writes per second through admission and execution. At most 4096 requests
// are unanswered at a time, like clients waiting for their answers; a
// submitter blocks for a free slot rather than polling.
double pipelineRate(u32 dbs, u32 submitters, u32 writes, u32 round)
{
    Replies::get().clear();
    std::counting_semaphore<1 << 20> window(4096);
    Replies::get().window = &window;
    std::atomic<u32> next{0};
    std::vector<std::thread> threads;
    double t0 = nowSec();
    for (u32 s = 0; s < submitters; s++) {
        threads.emplace_back([&] {
            for (;;) {
                u32 n = next++;
                if (n >= writes) {
                    return;
                }
                window.acquire();
                s32 db = static_cast<s32>(n % dbs) + 1;
                std::string key = "r" + std::to_string(round) + "_" + std::to_string(n);
                ARCHIVE_OBJ_S *a = buildSet(db, {RowOp{VORN_OP_INSERT, "disk_item", key, "amount", intValue(n)}});
                u32 len = 0;
                void *msg = makeMsg(a, n + 1, &len);
                freeArchiveObj(a);
                while (addRequestIntoCheckQueue(msg, static_cast<s32>(len), 2) != 0) {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    while (Replies::get().answered.load() < writes) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    double rate = writes / (nowSec() - t0);
    Replies::get().window = nullptr;
    return rate;
}

class Bench : public RequestSystem {
public:
    void TestBody() override {}
    void run(u32 writes)
    {
        SetUp();
        setVornConflictIntervalMs(50);  // the server's own retry interval
        for (s32 id = 1; id <= 9; id++) {
            store_->add(id, "b" + std::to_string(id), "disk_database");
        }
        startCheck();
        for (s32 id = 1; id <= 8; id++) {
            addDBCheckUnitToList(id);
            loadDBInfo("disk_database", id);
        }
        startConsensus();
        startProcessors();
        double raw = rawRate(*store_, 9, writes);
        printf("raw SQLite, 30 inserts per transaction: %.0f writes/s\n", raw);
        struct Case {
            u32 dbs, submitters;
        } cases[] = {{1, 1}, {1, 64}, {8, 1}, {8, 64}};
        double rate[4] = {};
        for (u32 i = 0; i < 4; i++) {
            rate[i] = pipelineRate(cases[i].dbs, cases[i].submitters, writes, i);
            printf("pipeline %u db, %2u submitters: %8.0f writes/s  ratio to raw %.2f\n", cases[i].dbs,
                   cases[i].submitters, rate[i], rate[i] / raw);
        }
        printf("8 databases / 1 database (64 submitters): %.2f\n", rate[3] / rate[1]);
        printf("8 databases / 1 database (1 submitter):   %.2f\n", rate[2] / rate[0]);
        TearDown();
    }
};

}  // namespace

int main(int argc, char **argv)
{
    u32 writes = argc > 1 ? static_cast<u32>(atoi(argv[1])) : 20000;
    // Errors only, as a server in service logs: the debug lines of every
    // request would measure the system log instead.
    (void)DBG_SetDefLogLevel(DBG_LOG_ERROR);
    (void)DBG_SetPidLevel(603, DBG_LOG_ERROR);
    Bench bench;
    bench.run(writes);
    return 0;
}
