// A server's part of an import of one large database (the "fetch pkg" step:
// the package fetched from the client's directory on this node, unpacked,
// its serial number checked, the member checked as an intact database of
// an importable type, and its content copied into a new instance directory
// and synced) against the raw way to the same copy: the package copied,
// unpacked with tar and the file copied into the store. Each side runs in
// turn; the best time of each, the ratio (import / raw), and the time-out a
// server is given to answer the step for a package of that size are printed.
//
//   bench_manage_import [MiB] [rounds]      (defaults 1024 and 2)
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <string>

#include "platform/test_tmpdir.h"
#include "server/core/serv_facts.h"
#include "server/schema/import_fetch.h"
#include "server/schema/import_task.h"
#include "server/storage/storage_cmd.h"
#include "server/storage/storage_env.h"

namespace fs = std::filesystem;

namespace {

constexpr const char *kSn = "BENCHSN0000000001";

double nowSec()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void sqlOrDie(sqlite3 *db, const char *sql)
{
    char *err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        fprintf(stderr, "sql failed: %s\n", err != nullptr ? err : "");
        exit(1);
    }
}

// A database of random rows (a page each, so that gzip works for real), the
// metadata database that gives its type, and the serial-number file.
void makePackageContent(const std::string &dir, u32 mib)
{
    fs::create_directories(dir);
    sqlite3 *db = nullptr;
    if (sqlite3_open((dir + "/d1").c_str(), &db) != SQLITE_OK) {
        fprintf(stderr, "cannot open the database\n");
        exit(1);
    }
    sqlOrDie(db, "CREATE TABLE disk_item(item_key TEXT PRIMARY KEY, amount INTEGER, flags INTEGER, payload BLOB);");
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO disk_item VALUES(?1, ?2, 0, randomblob(4000))", -1, &st, nullptr);
    u64 rows = (u64)mib * 1024 * 1024 / 4096;
    sqlOrDie(db, "BEGIN");
    for (u64 i = 0; i < rows; i++) {
        char key[32];
        snprintf(key, sizeof(key), "k%llu", (unsigned long long)i);
        sqlite3_bind_text(st, 1, key, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, (sqlite3_int64)i);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlOrDie(db, "COMMIT");
    sqlite3_finalize(st);
    sqlite3_close(db);
    sqlite3 *meta = nullptr;
    sqlite3_open((dir + "/vorn_metadata.db").c_str(), &meta);
    sqlOrDie(meta, "CREATE TABLE db_instance_record(db_file_name TEXT, db_type TEXT);"
                   "INSERT INTO db_instance_record VALUES('d1', 'disk_database');");
    sqlite3_close(meta);
    FILE *sn = fopen((dir + "/ExportProductSN.ini").c_str(), "w");
    fprintf(sn, "SN=%s", kSn);
    fclose(sn);
}

void runOrDie(const std::vector<std::string> &argv)
{
    if (vornStorageRunArgv(argv) != 0) {
        fprintf(stderr, "%s failed\n", argv[0].c_str());
        exit(1);
    }
}

double importSide(const std::string &pkg, const std::string &store)
{
    fs::remove_all(store);
    fs::create_directories(store);
    double t0 = nowSec();
    if (prepareImportDbFile(0, pkg.c_str(), "d1", 0) != 0) {
        fprintf(stderr, "import failed\n");
        exit(1);
    }
    return nowSec() - t0;
}

double rawSide(const std::string &pkg, const std::string &work, const std::string &store)
{
    fs::remove_all(work);
    fs::remove_all(store);
    fs::create_directories(work);
    fs::create_directories(store + "/d1_0");
    double t0 = nowSec();
    runOrDie({"/bin/cp", pkg, work + "/"});
    runOrDie({"/usr/bin/tar", "-xzf", work + "/" + fs::path(pkg).filename().string(), "-C", work});
    runOrDie({"/bin/cp", work + "/d1", store + "/d1_0/d1"});
    double t = nowSec() - t0;
    fs::remove_all(work);
    return t;
}

}  // namespace

int main(int argc, char **argv)
{
    u32 mib = argc > 1 ? (u32)atoi(argv[1]) : 1024;
    int rounds = argc > 2 ? atoi(argv[2]) : 2;
    zult_test::TempDir root;
    setStoragePathRoot(root.path().c_str());
    setVornStorageCmdRunner({});
    VornServFacts facts;
    facts.localNodeId = [] { return (u16)0; };
    (void)setVornServFacts(&facts);

    const VornImportDirs dirs {root.file("stage"), root.file("store"), root.file("nvram")};
    setVornImportDirs(&dirs);
    VornImportEnv env = emptyVornTable<VornImportEnv>();
    offerServerToImport(env);
    env.productSN = [](char *sn, u32 len) {
        snprintf(sn, len, "%s", kSn);
        return 0;
    };
    env.existing = [](const char *, u64 *, std::string *) { return false; };
    env.typeKnown = [](const char *t) { return std::string(t) == "disk_database"; };
    env.typeImportable = [](const char *t) { return std::string(t) == "disk_database"; };
    env.nvramCopy = [](const char *) { return false; };
    (void)setVornImportEnv(env);

    printf("making a package of %u MiB ...\n", mib);
    std::string content = root.file("content");
    makePackageContent(content, mib);
    fs::create_directories(root.file("client"));
    std::string pkg = root.file("client/d1.tgz");
    runOrDie({"/usr/bin/tar", "-czf", pkg, "-C", content, "."});
    fs::remove_all(content);
    struct stat st {};
    stat(pkg.c_str(), &st);

    double bestImport = 1e9;
    double bestRaw = 1e9;
    for (int r = 0; r < rounds; r++) {
        double im = importSide(pkg, dirs.storeDir);
        double raw = rawSide(pkg, root.file("raw"), root.file("rawstore"));
        printf("round %d: import step %.2f s, raw copy + unpack + copy %.2f s\n", r + 1, im, raw);
        bestImport = im < bestImport ? im : bestImport;
        bestRaw = raw < bestRaw ? raw : bestRaw;
    }
    u32 timeout = importFetchTimeout(importPkgSpan(pkg.c_str()));
    printf("import of %u MiB (package %.0f MiB): %.2f s; raw: %.2f s; ratio %.2f (aim <= 1.5); the step's "
           "time-out for this package %u s, %s\n",
           mib, st.st_size / 1048576.0, bestImport, bestRaw, bestImport / bestRaw, timeout,
           bestImport < timeout ? "not reached" : "REACHED");
    setVornImportDirs(nullptr);
    setVornServFacts(nullptr);
    return 0;
}
