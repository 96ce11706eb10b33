#include "server/virtual/vir_import_ids.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>


namespace {

// A metadata file holding the given rows of vir_db_record.
class MetaFile {
public:
    explicit MetaFile(const std::string &rows)
    {
        char tmpl[] = "/tmp/vir_import_ids_XXXXXX";
        int fd = mkstemp(tmpl);
        close(fd);
        path_ = tmpl;
        std::string sql = "CREATE TABLE vir_db_record (dbid INTEGER PRIMARY KEY, dbName TEXT, status INTEGER, "
                          "realDbId INTEGER, realDbName TEXT, dbType TEXT, sn INTEGER);";
        if (!rows.empty()) {
            sql += "INSERT INTO vir_db_record VALUES " + rows + ";";
        }
        exec(sql);
    }
    ~MetaFile() { unlink(path_.c_str()); }
    const char *path() const { return path_.c_str(); }
    std::string exec(const std::string &sql) const
    {
        sqlite3 *db = nullptr;
        std::string out;
        sqlite3_open(path_.c_str(), &db);
        sqlite3_exec(
            db, sql.c_str(),
            [](void *o, int n, char **v, char **) {
                auto *s = static_cast<std::string *>(o);
                for (int i = 0; i < n; i++) {
                    *s += std::string(v[i] != nullptr ? v[i] : "") + (i + 1 < n ? "|" : "\n");
                }
                return 0;
            },
            &out, nullptr);
        sqlite3_close(db);
        return out;
    }

private:
    std::string path_;
};

// The service gave ids down to -152; the package holds rows down to -151
// only (or none): the lowest id stays as a row marked deleted, so no start
// after the import gives it again. A package reaching lower keeps its own.
TEST(VirImportIds, TheLowestIdTheServiceGaveIsKeptInTheImportedFile)
{
    struct Case {
        const char *what;
        const char *live;
        const char *imported;
        const char *rowsAfter;
    } cases[] = {
        {"package above the service", "(-152, 'post1', 2, 3, 'r', 't', 0), (-100, 'a', 2, 3, 'r', 't', 0)",
         "(-151, 'x', 4, 3, 'r', 't', 0), (-100, 'a', 2, 3, 'r', 't', 0)", "-152|4\n-151|4\n-100|2\n"},
        {"empty package", "(-120, 'b', 2, 3, 'r', 't', 0)", "", "-120|4\n"},
        {"package below the service", "(-120, 'b', 2, 3, 'r', 't', 0)", "(-130, 'c', 2, 3, 'r', 't', 0)",
         "-130|2\n"},
        {"service never gave an id", "", "(-130, 'c', 2, 3, 'r', 't', 0)", "-130|2\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MetaFile live(c.live), imported(c.imported);
        ASSERT_EQ(0, keepLowestVirDbIdOverImport(live.path(), imported.path()));
        EXPECT_EQ(c.rowsAfter, imported.exec("SELECT dbid, status FROM vir_db_record ORDER BY dbid"));
        // Done twice, the file is the same.
        ASSERT_EQ(0, keepLowestVirDbIdOverImport(live.path(), imported.path()));
        EXPECT_EQ(c.rowsAfter, imported.exec("SELECT dbid, status FROM vir_db_record ORDER BY dbid"));
    }
    MetaFile live("(-1, 'z', 2, 3, 'r', 't', 0)");
    EXPECT_EQ(-1, keepLowestVirDbIdOverImport(live.path(), "/tmp/vir_import_ids_no_such_file"));
}

}  // namespace
