// One backup run of every disk database against the raw way to the same
// file: the run (online copies without the identity table, each copy's
// damage check, tar with gzip, mode and list) and, as the baseline, an SQLite
// online backup of each file, PRAGMA integrity_check on each copy and tar
// with gzip of the copies. Each side runs in turn; the best time of each and
// the ratio (run / raw) are printed.
//
//   bench_backup_all [databases] [MiB each] [rounds]   (defaults 20, 51 and 3: about 1 GiB)
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_cmd.h"
#include "platform/test_tmpdir.h"
#include "server/schema/backup_env.h"
#include "server/schema/backup_list.h"
#include "server/schema/backup_run.h"
#include "server/proto/vorn_clock.h"

namespace fs = std::filesystem;

namespace {

double nowSec()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void fill(const std::string &file, u32 mib)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
        fprintf(stderr, "cannot open %s\n", file.c_str());
        exit(1);
    }
    sqlite3_exec(db,
                 "CREATE TABLE disk_item(item_key TEXT PRIMARY KEY, payload BLOB);"
                 "CREATE TABLE db_info_tbl(k TEXT PRIMARY KEY, v TEXT); INSERT INTO db_info_tbl VALUES('dbid','1');",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO disk_item VALUES(?1, randomblob(4000))", -1, &st, nullptr);
    u64 rows = (u64)mib * 1024 * 1024 / 4000;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (u64 i = 0; i < rows; i++) {
        char key[32];
        snprintf(key, sizeof(key), "k%llu", static_cast<unsigned long long>(i));
        sqlite3_bind_text(st, 1, key, -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// The online copy of a file into out; the identity table dropped when asked.
s32 onlineCopy(const std::string &from, const std::string &out, bool dropIdentity)
{
    sqlite3 *src = nullptr;
    sqlite3 *dst = nullptr;
    s32 ret = -1;
    if (sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_open(out.c_str(), &dst) == SQLITE_OK) {
        sqlite3_backup *b = sqlite3_backup_init(dst, "main", src, "main");
        if (b != nullptr && sqlite3_backup_step(b, -1) == SQLITE_DONE) {
            ret = !dropIdentity || sqlite3_exec(dst, "DROP TABLE db_info_tbl;", nullptr, nullptr, nullptr) == SQLITE_OK
                      ? 0
                      : -1;
        }
        sqlite3_backup_finish(b);
    }
    sqlite3_close(src);
    sqlite3_close(dst);
    return ret;
}

bool integrityOk(const std::string &file)
{
    sqlite3 *db = nullptr;
    bool ok = false;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            ok = std::string(reinterpret_cast<const char *>(sqlite3_column_text(st, 0))) == "ok";
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return ok;
}

// What the backup's record reads: the live files and their list, and a
// clock that moves a second per reading.
std::string s_live;
std::vector<BackupDbEntry> s_list;
u64 s_second = 1781000000;

}  // namespace

int main(int argc, char **argv)
{
    u32 dbs = argc > 1 ? static_cast<u32>(atoi(argv[1])) : 20;
    u32 mib = argc > 2 ? static_cast<u32>(atoi(argv[2])) : 51;
    int rounds = argc > 3 ? atoi(argv[3]) : 3;
    zult_test::TempDir tmp;
    fs::create_directories(tmp.file("live"));
    std::vector<BackupDbEntry> list;
    for (u32 i = 0; i < dbs; i++) {
        std::string name = "db" + std::to_string(i);
        fill(tmp.file("live/" + name), mib);
        list.push_back({name, "disk_database", static_cast<s32>(i + 1), 0});
    }
    VornBackupDirs dirs;
    dirs.backupDir = tmp.file("vorn_backup");
    dirs.protectDir = tmp.file("protect");
    setVornBackupDirs(&dirs);
    s_live = tmp.file("live");
    s_list = list;
    VornBackupEnv env = emptyVornTable<VornBackupEnv>();
    offerServerToBackup(env);
    env.listDiskDbs = [](std::vector<BackupDbEntry> *out) {
        *out = s_list;
        return 0;
    };
    env.exportDb = [](const char *name, const char *dir) {
        return onlineCopy(s_live + "/" + name, std::string(dir) + "/" + name, true);
    };
    env.anyConnMalformed = [] { return 0; };
    (void)setVornBackupEnv(env);
    VornClock clock;
    clock.wallSeconds = [] { return s_second++; };
    (void)installVornClock(clock);

    double bestRun = 1e9;
    double bestRaw = 1e9;
    for (int r = 0; r < rounds; r++) {
        double t0 = nowSec();
        if (startHandleVornBackup(0) != 0) {
            fprintf(stderr, "backup run failed\n");
            return 1;
        }
        bestRun = std::min(bestRun, nowSec() - t0);

        std::string raw = tmp.file("raw");
        fs::remove_all(raw);
        fs::create_directories(raw);
        t0 = nowSec();
        for (const BackupDbEntry &db : list) {
            std::string copy = raw + "/" + db.name;
            if (onlineCopy(tmp.file("live/" + db.name), copy, false) != 0 || !integrityOk(copy)) {
                fprintf(stderr, "raw copy failed\n");
                return 1;
            }
        }
        if (ZULT_CmdTar(tmp.file("raw.tar").c_str(), raw.c_str(), 0) != 0) {
            fprintf(stderr, "raw tar failed\n");
            return 1;
        }
        bestRaw = std::min(bestRaw, nowSec() - t0);
    }
    printf("backup of %u databases of %u MiB: run %.3f s, raw backup+integrity_check+tar %.3f s, ratio %.2f\n", dbs,
           mib, bestRun, bestRaw, bestRaw > 0 ? bestRun / bestRaw : 0.0);
    setVornBackupDirs(nullptr);
    return 0;
}
