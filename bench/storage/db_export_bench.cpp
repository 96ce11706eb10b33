// Exporting a live database (the copy a lagging member receives) against
// copying its file, on the same file in the same run: a registered instance
// with 100,000 rows of 100-byte values in WAL mode, exported through its
// pooled connection by exportSqliteFile (a copy that stays, made durable)
// and by exportDbForTransfer (a copy sent to another node), and the file
// copied with std::filesystem, the three in turn in each round. Prints min /
// median / max of each and the ratios of the medians to the copy's.
//
//   bench_db_export [directory] [rounds]
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "outside/objdesc/objdesc.h"
#include "server/storage/copies/db_file_copy.h"
#include "server/storage/instance/db_inst.h"
#include "server/storage/sql/sqlite_pool.h"

namespace {

constexpr int kRows = 100000;

double nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
}

bool fill(const std::string &file)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
        return false;
    }
    const char *sql = "PRAGMA journal_mode=WAL;"
                      "CREATE TABLE cfg_param(param_id INTEGER PRIMARY KEY, value TEXT);"
                      "CREATE TABLE db_info_tbl(key TEXT, value TEXT); INSERT INTO db_info_tbl VALUES('dbId','1');"
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)"
                      " INSERT INTO cfg_param SELECT i, printf('%.100c', 'v') FROM n;"
                      "PRAGMA wal_checkpoint(TRUNCATE);";
    bool ok = sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

std::string spread(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    char text[96];
    snprintf(text, sizeof(text), "min %8.1f  median %8.1f  max %8.1f ms", ms.front(), ms[ms.size() / 2], ms.back());
    return text;
}

double median(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    std::string dir = argc > 1 ? argv[1] : "";
    int rounds = argc > 2 ? atoi(argv[2]) : 5;
    bool ownDir = dir.empty();
    if (ownDir) {
        char tmpl[] = "/tmp/vorn_export_bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            perror("mkdtemp");
            return 1;
        }
        dir = tmpl;
    }
    std::filesystem::create_directories(dir + "/out");
    std::string file = dir + "/lagdb";
    std::filesystem::remove(file);
    if (rounds < 1 || initPLOVManagerFromFile(VORN_OBJDESC_FIXTURE) != 0 || initInstManager() != 0 || !fill(file)) {
        fprintf(stderr, "bench_db_export: set-up failed in %s\n", dir.c_str());
        return 1;
    }
    DbInstElement *e = createDbInst(1, DB_STORE_DISK, "cfg_database", "lagdb", 0);
    if (e == nullptr || addInstToDbList(e) != 0) {
        fprintf(stderr, "bench_db_export: the instance could not be listed\n");
        return 1;
    }
    {
        std::unique_lock<std::shared_mutex> guard(g_businessInstList.lock);
        initSqliteConnPoolHead(&e->info.connPool[0]);
        if (initConnPool(&e->info.connPool[0], 1, file.c_str()) != 0) {
            fprintf(stderr, "bench_db_export: no connection to %s\n", file.c_str());
            return 1;
        }
        e->info.poolReady[0] = 1;
    }
    std::vector<double> exportMs, transferMs, copyMs;
    struct Export {
        s32 (*run)(const char *, const char *);
        std::vector<double> *ms;
    };
    for (int r = 0; r < rounds; r++) {
        for (const Export &x : {Export{exportSqliteFile, &exportMs}, Export{exportDbForTransfer, &transferMs}}) {
            std::filesystem::remove(dir + "/out/lagdb");
            double start = nowMs();
            if (x.run("lagdb", (dir + "/out").c_str()) != 0) {
                fprintf(stderr, "bench_db_export: export failed\n");
                return 1;
            }
            x.ms->push_back(nowMs() - start);
        }
        double start = nowMs();
        std::filesystem::copy_file(file, dir + "/copy", std::filesystem::copy_options::overwrite_existing);
        copyMs.push_back(nowMs() - start);
    }
    double load[3] = {0, 0, 0};
    (void)getloadavg(load, 3);
    printf("bench_db_export: %d rows, %.1f MB, %d rounds, load %.1f %.1f %.1f\n", kRows,
           std::filesystem::file_size(file) / 1e6, rounds, load[0], load[1], load[2]);
    printf("  export of the live database  %s\n", spread(exportMs).c_str());
    printf("  export for a transfer        %s\n", spread(transferMs).c_str());
    printf("  copy of its file             %s\n", spread(copyMs).c_str());
    printf("  ratio export / copy (medians) %.1f, export for a transfer / copy %.1f\n",
           median(exportMs) / median(copyMs), median(transferMs) / median(copyMs));
    // Only what this run made goes.
    std::filesystem::remove_all(ownDir ? dir : dir + "/out");
    if (!ownDir) {
        for (const char *name : {"/lagdb", "/lagdb-wal", "/lagdb-shm", "/copy"}) {
            std::filesystem::remove(dir + name);
        }
    }
    return 0;
}
