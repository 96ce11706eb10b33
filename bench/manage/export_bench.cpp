// The export of one database against the raw way to the same package: the
// export (an online backup from the database's pooled connection, its
// identity table dropped, the serial number file, the packing script and the
// delivery into the client's directory) and, as the baseline, an SQLite
// online backup of the same file into a directory, tar with gzip, and a copy
// into the client's directory. Each side runs in turn; the best time of each
// and the ratio (export / raw) are printed.
//
//   bench_manage_export [MiB] [rounds]      (defaults 256 and 3)
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "platform/test_tmpdir.h"
#include "server/core/serv_facts.h"
#include "server/schema/export_request.h"
#include "server/storage/copies/db_path.h"
#include "server/storage/instance/db_service.h"
#include "server/storage/storage_cmd.h"
#include "server/storage/storage_env.h"

namespace fs = std::filesystem;

namespace {

// Monotonic, so a change of the wall clock during a round does not distort it.
double nowSec()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Builds the database that both sides copy. It runs before the connection pool is opened and
// closes its own connection at the end.
void fill(const std::string &file, u32 mib)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
        fprintf(stderr, "cannot open %s\n", file.c_str());
        exit(1);
    }
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; CREATE TABLE disk_item(item_key TEXT PRIMARY KEY, amount INTEGER, "
                 "flags INTEGER, payload BLOB); CREATE TABLE db_info_tbl(k TEXT PRIMARY KEY, v TEXT);"
                 "INSERT INTO db_info_tbl VALUES('dbid','1');",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO disk_item VALUES(?1, ?2, 0, randomblob(?3))", -1, &st, nullptr);
    const u32 rowBytes = 4000;  // a page a row; random, so gzip works for real
    // Widened to 64 bits before multiplying, as 4096 MiB in bytes no longer fits in 32. For 256
    // MiB this gives 67108 rows, so the payloads alone come to about the size asked for.
    u64 rows = (u64)mib * 1024 * 1024 / rowBytes;
    // A single transaction around all inserts; otherwise SQLite would commit row by row.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (u64 i = 0; i < rows; i++) {
        char key[32];
        snprintf(key, sizeof(key), "k%llu", (unsigned long long)i);
        // key is a stack buffer rewritten for the next row, so SQLite is told to take its own
        // copy.
        sqlite3_bind_text(st, 1, key, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, (sqlite3_int64)i);
        sqlite3_bind_int(st, 3, (int)rowBytes);
        sqlite3_step(st);
        // A stepped statement has to be reset before new values can be bound to it.
        sqlite3_reset(st);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // The statement goes first, since sqlite3_close refuses a connection that still has one open.
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// Times one whole export, with the clean-up before and after it inside the measured span. Any
// failing step ends the program, so a returned time belongs to a finished export.
double exportSide(const std::string &base, const std::string &client)
{
    double t0 = nowSec();
    (void)cleanExportTmpFile(base.c_str());
    // Comes after the cleaning, so that the content directory is there, and fresh, when the steps
    // below fill it.
    fs::create_directories(base + "/" + VORN_EXPORT_CONTENT_DIR);
    // The steps run in this order and stop at the first failure: the database copy and the serial
    // number must be in place under base before transportDbFile packs and delivers them.
    if (exportSingleDb("d1", base.c_str()) != 0 || saveCurProductSN("BENCHSN", base.c_str()) != 0 ||
        transportDbFile(base.c_str(), "d1", 0, client.c_str(), VORN_EXPORT_TRANSFER_NUMBER) != 0) {
        fprintf(stderr, "export failed\n");
        exit(1);
    }
    (void)cleanExportTmpFile(base.c_str());
    return nowSec() - t0;
}

// The baseline for exportSide. Clearing the work directory before and after is timed here too, to
// match the cleaning on the other side.
double rawSide(const std::string &src, const std::string &work, const std::string &client)
{
    double t0 = nowSec();
    fs::remove_all(work);
    fs::create_directories(work + "/pkg");
    sqlite3 *from = nullptr;
    sqlite3 *to = nullptr;
    sqlite3_open(src.c_str(), &from);
    sqlite3_open((work + "/pkg/d1").c_str(), &to);
    sqlite3_backup *b = sqlite3_backup_init(to, "main", from, "main");
    // -1 copies all remaining pages in one call, so no loop is needed.
    sqlite3_backup_step(b, -1);
    // Ends the backup while both connections are still open; it has to come before they are
    // closed.
    sqlite3_backup_finish(b);
    sqlite3_close(to);
    sqlite3_close(from);
    std::string tgz = work + "/d1.tgz";
    // Changing into pkg first makes the archive hold plain d1 instead of the full path.
    if (vornStorageRunArgv({"/usr/bin/tar", "-czf", tgz, "-C", work + "/pkg", "d1"}) != 0 ||
        vornStorageRunArgv({"/bin/cp", tgz, client + "/raw.tgz"}) != 0) {
        fprintf(stderr, "raw side failed\n");
        exit(1);
    }
    fs::remove_all(work);
    return nowSec() - t0;
}

}  // namespace

int main(int argc, char **argv)
{
    u32 mib = argc > 1 ? (u32)atoi(argv[1]) : 256;
    int rounds = argc > 2 ? atoi(argv[2]) : 3;
    zult_test::TempDir root;
    setStoragePathRoot(root.path().c_str());
    setVornStorageCmdRunner({});
    fs::create_directories(root.path() + "/ORX/script");
    // The scripts are laid out under the temporary storage root before the first export, which
    // packs with them.
    fs::copy(VORN_ORX_SCRIPT_DIR, root.path() + "/ORX/script", fs::copy_options::recursive);
    // Fixed answers to what the server code asks about its node: node 0, role 1, run mode 0. The
    // table is a local of main, so it is withdrawn before main returns.
    VornServFacts facts;
    facts.localNodeId = [] { return (u16)0; };
    facts.role = [] { return (u16)1; };
    facts.runMode = [] { return 0u; };
    (void)setVornServFacts(&facts);

    // The name d1 ties the steps together: exportSide asks for the export by this name, so the
    // instance has to be listed under it first.
    DbInstElement *e = createDbInst(1, DB_STORE_DISK, "disk_database", "d1", 0);
    if (e == nullptr || addInstToDbList(e) != 0) {
        fprintf(stderr, "cannot list d1\n");
        return 1;
    }
    char file[VORN_PATH_LEN];
    // The path is taken from the instance, so fill writes the file where the pool will look for
    // it. SQLite does not create missing directories, hence the parent is made first.
    getDbFilePathOfInst(DB_MEDIA_STORE, &e->info, file);
    fs::create_directories(fs::path(file).parent_path());
    printf("filling %u MiB ...\n", mib);
    fill(file, mib);
    {
        // The instance list is held exclusively while the pool is opened, and again below while it
        // is closed.
        std::unique_lock<std::shared_mutex> guard(g_businessInstList.lock);
        if (initConnOfInst(&e->info, VORN_DB_POOL_CONNS, PROC_MODE_DISK) != 0) {
            fprintf(stderr, "cannot open the pool of d1\n");
            return 1;
        }
    }
    std::string client = root.path() + "/client";
    fs::create_directories(client);
    // Larger than any real round, so the first one replaces it. The smallest time is kept because
    // disturbance from outside only makes a round longer.
    double bestExport = 1e9;
    double bestRaw = 1e9;
    for (int r = 0; r < rounds; r++) {
        double ex = exportSide(root.path() + "/base", client);
        double raw = rawSide(file, root.path() + "/raw", client);
        printf("round %d: export %.2f s, raw backup + tar %.2f s\n", r + 1, ex, raw);
        bestExport = ex < bestExport ? ex : bestExport;
        bestRaw = raw < bestRaw ? raw : bestRaw;
    }
    // Below 1 the export is the faster side; 2.6 s against 2.0 s would print 1.30. The aim is only
    // printed and does not affect the exit status.
    printf("export of %u MiB: %.2f s; raw online backup + tar: %.2f s; ratio %.2f (aim <= 1.3)\n", mib, bestExport,
           bestRaw, bestExport / bestRaw);
    {
        std::unique_lock<std::shared_mutex> guard(g_businessInstList.lock);
        finiConnOfInst(&e->info, PROC_MODE_DISK);
    }
    setVornServFacts(nullptr);
    return 0;
}
