/*
 * Brings the tables of virtual databases to the current schema and, after an import, writes this
 * node's real database ids into the imported metadata. For the schema,
 * startCheckVirDbSchemaUpgrade() starts one thread per real database; a thread that finds an older
 * version reads the upgrade file, builds the statements for the real database and its members, and
 * hands them to the installed seam, which must be filled beforehand. The server's seam runs them
 * in one transaction per copy. The threads share one UpgradeWait, and new versions are recorded
 * only after it shows that no job failed.
 */
#include "server/virtual/vir_schema_upgrade.h"

#include <ctype.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "outside/objdesc/objdesc.h"
#include "outside/sysfacts/sysfacts.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/sql_name.h"
#include "platform/thread.h"
#include "server/core/core_seam.h"
#include "server/core/serv_facts.h"
#include "server/core/serv_state.h"
#include "server/proto/vorn_log.h"
#include "server/schema/upgrade_file.h"
#include "server/schema/upgrade_sql.h"
#include "server/schema/upgrade_version.h"
#include "server/storage/copies/cache_query.h"
#include "server/storage/exec/db_exec.h"
#include "server/storage/copies/db_path.h"
#include "server/storage/instance/db_inst_query.h"
#include "server/virtual/vir_db_oper.h"
#include "server/virtual/vir_import_ids.h"
#include "server/virtual/vir_meta_db.h"
#include "server/virtual/vir_sqlite_file.h"

namespace {

constexpr u32 kChangeSchemaVersion = 20170508;
constexpr u32 kTypeLenOfDb = 128;
constexpr const char *kChangeSchemaType = "cmr_db";
constexpr u16 kWriteThrough = 2;

const VirUpgradeSeam &upgradeSeam() { return VornSubsysTable<VirUpgradeSeam>::installed(); }

// The jobs of one recover step: each reports once; any failure fails all.
struct UpgradeWait {
    std::mutex mu;
    std::condition_variable cv;
    // Reports still owed. It is set to the number of jobs before the first thread starts; counting
    // up while threads run could let it touch 0 early and end wait() too soon.
    u32 pending = 0;
    s32 result = 0;

    void report(s32 r)
    {
        std::lock_guard<std::mutex> g(mu);
        if (r != 0) {
            result = -1;
        }
        pending--;
        // The notify stays under the lock because the waiting thread holds this object on its
        // stack: it can leave wait() only once the lock is released, so cv is not destroyed while
        // notify_all() still runs.
        cv.notify_all();
    }
    s32 wait()
    {
        std::unique_lock<std::mutex> g(mu);
        cv.wait(g, [this] { return pending == 0; });
        return result;
    }
};

// One thread's work order. Its pointers borrow from the frame of startCheckVirDbSchemaUpgrade(),
// which keeps the lists until wait() returns; the job itself is on the heap and belongs to the
// thread once that has been created.
struct UpgradeJob {
    UpgradeWait *wait;
    const RealDbNode *realDb;
    const DbInstList *insts;
    bool changeSchema;
};

bool isNameChar(char c) { return isalnum((unsigned char)c) || c == '_' || c == '$'; }

bool sameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && isSameSqlName(a.data(), b.data(), a.size());
}

// Ignores case, leading blanks and the width of blank runs; words must itself be upper case with
// single blanks. For CREATE INDEX, 12 characters long, the text "create   index i" is normalised
// as far as "CREATE INDEX " and the loop stops at 13, so a long statement is not copied whole.
bool startsWithWords(std::string_view sql, const char *words)
{
    std::string norm;
    for (char c : sql) {
        if (isspace((unsigned char)c)) {
            if (!norm.empty() && norm.back() != ' ') {
                norm += ' ';
            }
        } else {
            norm += (char)toupper((unsigned char)c);
        }
        if (norm.size() > strlen(words)) {
            break;
        }
    }
    return norm.compare(0, strlen(words), words) == 0;
}

// The statement with the table's names replaced, one name at a time.
class SqlRewriter {
public:
    SqlRewriter(std::string_view sql, std::string_view table, std::string mapped, bool createIndex)
        : sql_(sql), table_(table), mapped_(std::move(mapped)), createIndex_(createIndex)
    {
    }

    // Scans left to right and copies everything but names unchanged, so a literal that equals the
    // table's name stays. For table t mapped to m, UPDATE t SET a='t' becomes UPDATE m SET a='t'.
    // After a false return result() may hold part of a statement and must not be used.
    bool run()
    {
        size_t i = 0;
        while (i < sql_.size()) {
            char c = sql_[i];
            if (c == '\'') {
                size_t end = literalEnd(i, '\'');
                if (end == std::string_view::npos) {
                    return refuse("an unterminated literal");
                }
                out_.append(sql_.substr(i, end - i));
                i = end;
            } else if (c == '"') {
                size_t end = literalEnd(i, '"');
                if (end == std::string_view::npos) {
                    return refuse("an unterminated quoted name");
                }
                // end is one past the closing quote, so the text inside has end - i - 2
                // characters: for "ab" at 0, end is 4 and the length is 2. Doubled quotes stay
                // doubled, and emit() puts the outer pair back.
                std::string_view inner = sql_.substr(i + 1, end - i - 2);
                if (!name(inner, true)) {
                    return false;
                }
                i = end;
            } else if (c == '[' || c == '`') {
                return refuse("a name quoted with [ or `");
            } else if (isdigit((unsigned char)c)) {
                // A number takes its trailing letters with it, so the x1F of 0x1F or the e5 of 1e5
                // is not examined as a name.
                size_t end = i;
                while (end < sql_.size() && isNameChar(sql_[end])) {
                    end++;
                }
                out_.append(sql_.substr(i, end - i));
                i = end;
            } else if (isNameChar(c)) {
                size_t end = i;
                while (end < sql_.size() && isNameChar(sql_[end])) {
                    end++;
                }
                if (!name(sql_.substr(i, end - i), false)) {
                    return false;
                }
                i = end;
            } else {
                out_ += c;
                i++;
            }
        }
        // Without a mapped table name the statement would still aim at the unmapped tables and
        // would run on them again for each member.
        if (tableSeen_ == 0) {
            return refuse("the table does not occur as a name");
        }
        // An index name left as it was would be the same for every member, and index names are
        // unique within an SQLite database, so only one member could get its index.
        if (createIndex_ && indexMapped_ == 0) {
            return refuse("the index name does not join the table with '_'");
        }
        return true;
    }
    const std::string &result() const { return out_; }

private:
    bool refuse(const char *why)
    {
        VORN_LOG_ERR("VORN_VIR:split sqlstatement(%.*s) tableSchema(%.*s)failed: %s.", (int)sql_.size(), sql_.data(),
                     (int)table_.size(), table_.data(), why);
        return false;
    }

    // The position after a quoted run that starts at i (doubled quotes
    // inside are part of it), or npos.
    size_t literalEnd(size_t i, char quote) const
    {
        // With 'it''s' starting at 0, the pair at 3 and 4 is stepped over and the quote at 6 ends
        // the run, giving 7.
        size_t p = i + 1;
        while (p < sql_.size()) {
            if (sql_[p] == quote) {
                if (p + 1 < sql_.size() && sql_[p + 1] == quote) {
                    p += 2;
                    continue;
                }
                return p + 1;
            }
            p++;
        }
        return std::string_view::npos;
    }

    void emit(const std::string &text, bool quoted) { out_ += quoted ? "\"" + text + "\"" : text; }

    // Appends one name, mapped when it is the table itself or, in an index creation, when '_'
    // joins it to the table. With t mapped to m, t_a becomes m_a and i_t becomes i_m, while ta
    // stays as it is. The two counters let run() refuse a statement in which nothing was mapped.
    bool name(std::string_view n, bool quoted)
    {
        if (sameName(n, table_)) {
            tableSeen_++;
            emit(mapped_, quoted);
            return true;
        }
        // An index name joined to the table by '_', at either end.
        if (createIndex_ && n.size() > table_.size() + 1) {
            size_t t = table_.size();
            if (sameName(n.substr(0, t), table_) && n[t] == '_') {
                indexMapped_++;
                emit(mapped_ + std::string(n.substr(t)), quoted);
                return true;
            }
            if (sameName(n.substr(n.size() - t), table_) && n[n.size() - t - 1] == '_') {
                indexMapped_++;
                emit(std::string(n.substr(0, n.size() - t)) + mapped_, quoted);
                return true;
            }
        }
        std::string text(n);
        emit(text, quoted);
        return true;
    }

    std::string_view sql_;
    std::string_view table_;
    std::string mapped_;
    bool createIndex_;
    std::string out_;
    u32 tableSeen_ = 0;
    u32 indexMapped_ = 0;
};

std::string_view trimmedTable(const char *table)
{
    std::string_view t(table);
    if (!t.empty() && t.back() == '\n') {
        t.remove_suffix(1);
    }
    if (!t.empty() && t.back() == '\r') {
        t.remove_suffix(1);
    }
    return t;
}

// One line on one real database: the statement as it is, then, for a line
// with a table field, once per member with the table's mapped name, added
// to the real database's statements. A line without a table field runs
// once: a statement that is not repeatable (an insert, an update) must not
// run again on the same tables.
s32 procUpgradeSqlOfVirDb(const UpgradeSqlLine &line, const RealDbNode &real, std::vector<std::string> *out)
{
    // With three members, a line with a table field adds four statements, this one first. A
    // failure can leave some of them in the list; the caller then runs none.
    out->emplace_back(line.sql);
    if (line.table == nullptr) {
        VORN_LOG_INFO("VORN_VIR:tableSchema is null, upgrade sqlstatement (%s).", line.sql);
        return 0;
    }
    std::vector<char> mapped(VORN_VIR_SQL_LEN, '\0');
    for (const VirDbNode &m : real.members) {
        if (createUpgradeSqlStatement(line.sql, line.table, m.virDbId, m.sn, mapped.data()) != 0) {
            VORN_LOG_ERR("VORN_VIR:upgrade  virdbid:%d %s sn:%d,realdbid:%d %s failed.", m.virDbId, m.virDbName,
                         (s32)m.sn, real.realDbId, real.realDbName);
            return -1;
        }
        out->emplace_back(mapped.data());
        VORN_LOG_INFO("VORN_VIR:upgrade virdbid:%d %s sn:%d,realdbid:%d %s success.", m.virDbId, m.virDbName,
                      (s32)m.sn, real.realDbId, real.realDbName);
    }
    return 0;
}

// The processor modes whose copies of the real database take the upgrade:
// the cache copy when it has one, else the disk copy; both when the disk
// copy is written beside the NVRAM one (write-through on a node that keeps
// copies).
std::vector<u32> upgradeModesOf(s32 dbId, const char *dbType)
{
    if (getDbIsSupportCacheOfDbInst(dbId) != 1) {
        return {0};
    }
    const VornServFacts &facts = vornServFacts();
    if (facts.featureNvram() && isDbObjSupportWriteCache(dbType) && facts.clsWriteMode() == kWriteThrough &&
        facts.role() != VORN_STANDBY_ROLE) {
        return {1, 0};
    }
    return {1};
}

// Every statement of one real database on one copy, in one transaction on
// one held connection: a statement SQLite refuses alike on every copy (a
// column that already exists) is logged and passed; an error of the node
// (I/O, disk full, busy) takes the whole upgrade of this copy back. One
// commit for all of them, where a commit per statement costs a sync each
// and several hundred statements run for a type filled with virtual
// databases.
s32 runInOneTransaction(s32 dbId, u32 mode, const std::vector<std::string> &sqls)
{
    DbProcReqContext *context = createDbProcReqContext(static_cast<u32>(dbId), mode);
    if (context == nullptr) {
        VORN_LOG_ERR("VORN_VIR:get db %d instance info fail processorMode %u, create read req context fail.", dbId,
                     mode);
        return -1;
    }
    sqlite3 *conn = context->conn;
    // IMMEDIATE takes the write lock now, so a database busy with another writer fails here,
    // before any upgrade statement has run, and the loop is skipped.
    s32 ret = sqlite3_exec(conn, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : -1;
    for (size_t i = 0; ret == 0 && i < sqls.size(); i++) {
        s32 rc = sqlite3_exec(conn, sqls[i].c_str(), nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) {
            continue;
        }
        VORN_LOG_WARN("Exec upgrade sql statement failed,  sqlStatement(%s): %s.", sqls[i].c_str(), sqlite3_errmsg(conn));
        // For a refusal that every copy would give, ret stays 0 and the loop goes on: the refused
        // statement alone is undone, and those before it still reach the COMMIT.
        if (!isDeterministicSqlError(rc)) {
            VORN_LOG_ERR("VORN_VIR:upgrade of realdbid:%d stops: sqlite error %d (%s) is the node's; nothing of it "
                         "is kept.",
                         dbId, rc, sqlite3_errstr(rc));
            ret = -1;
        }
    }
    if (ret == 0 && sqlite3_exec(conn, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        VORN_LOG_ERR("VORN_VIR:upgrade of realdbid:%d cannot commit: %s.", dbId, sqlite3_errmsg(conn));
        ret = -1;
    }
    // Autocommit is off only while a transaction is open. BEGIN may have failed, or SQLite may
    // have rolled back by itself after an error such as a full disk, and a ROLLBACK would then
    // only raise another error.
    if (ret != 0 && sqlite3_get_autocommit(conn) == 0) {
        (void)sqlite3_exec(conn, "ROLLBACK;", nullptr, nullptr, nullptr);
    }
    (void)destoryDbProcReqContext(context);
    return ret;
}

// The server's way: every statement of one real database in one transaction
// per copy.
s32 runStatementsOfServer(s32 dbId, const char *dbType, const std::vector<std::string> *sqls)
{
    for (u32 mode : upgradeModesOf(dbId, dbType)) {
        if (runInOneTransaction(dbId, mode, *sqls) != 0) {
            return -1;
        }
    }
    return 0;
}

s32 runUpgradeStatements(const RealDbNode &real, const std::vector<std::string> &sqls)
{
    return upgradeSeam().runStatements(real.realDbId, real.dbType, &sqls);
}

// Gives the version to upgrade from. With changeSchema set, a real database of kChangeSchemaType
// gets the fixed version without a look at its instance; otherwise the version comes from the
// instance list. *ret tells a failed lookup apart from a version, which the number alone cannot
// do.
u32 currentVersionOf(const UpgradeJob &job, s32 *ret)
{
    *ret = 0;
    if (job.changeSchema && strcmp(job.realDb->dbType, kChangeSchemaType) == 0) {
        return kChangeSchemaVersion;
    }
    u32 version = 0;
    // A real database this node has no copy of cannot be upgraded here; its
    // virtual databases stay unfinished and are named by the start, which
    // one of them must not stop.
    bool present = false;
    for (const DbInstElement *e = job.insts->first; e != nullptr && !present; e = e->next) {
        present = e->info.dbId == job.realDb->realDbId;
    }
    if (!present) {
        VORN_LOG_ERR("VORN_VIR:upgrade realdbid:%d %s has no instance here, its virdbs are not upgraded.",
                     job.realDb->realDbId, job.realDb->realDbName);
        // The current version makes startVirDbSchemaUpgrade() return 0 without work, so this job
        // counts as a success and the other databases' versions can still be recorded. This id is
        // not in the instance list, so no version is recorded for it.
        return VORN_CUR_SCHEMA_VERSION;
    }
    if (getDbSchemaByDbId(job.insts, job.realDb->realDbId, &version) != 0) {
        VORN_LOG_ERR("VORN_VIR:upgrade realdbid:%d %s get schema failed.", job.realDb->realDbId,
                     job.realDb->realDbName);
        *ret = -1;
    }
    return version;
}

s32 startVirDbSchemaUpgrade(const UpgradeJob &job)
{
    s32 ret = 0;
    u32 version = currentVersionOf(job, &ret);
    if (ret != 0 || version >= VORN_CUR_SCHEMA_VERSION) {
        return ret;
    }
    VORN_LOG_INFO("VORN_VIR:Check dbid(%d) schema version(%d) is smaller than current version(%d), do upgrade now.",
                  job.realDb->realDbId, (s32)version, (s32)VORN_CUR_SCHEMA_VERSION);
    u64 start = ZULT_GetNanoSecond();
    ret = processVirDatabaseUpgrade(version, *job.realDb);
    if (ret != 0) {
        VORN_LOG_ERR("VORN upgrade schema failed dbid(%d) ret(%d).", job.realDb->realDbId, ret);
        return -1;
    }
    VORN_LOG_INFO("VORN_VIR:upgrade  realdbid:%d %s cost time %lu ns.", job.realDb->realDbId, job.realDb->realDbName,
                  (unsigned long)(ZULT_GetNanoSecond() - start));
    return 0;
}

void *upgradeThread(void *arg)
{
    auto *job = static_cast<UpgradeJob *>(arg);
    s32 ret = startVirDbSchemaUpgrade(*job);
    // wait is read out before the job is deleted, and the report comes last: once it is in, the
    // starting thread may free the lists and leave the frame that holds wait.
    UpgradeWait *wait = job->wait;
    delete job;
    wait->report(ret);
    return nullptr;
}

}  // namespace

void offerServerToVirUpgrade(VirUpgradeSeam &seam)
{
    seam.runStatements = runStatementsOfServer;
    seam.recordVersion = execUpdateSchemaVersion;
}

// True only while a cluster upgrade is running whose source version starts with one of the two
// prefixes. A failed query counts as no, and the real database's own version is then used.
bool checkIsNeedChangeSchema()
{
    bool upgrading = false;
    if (getClusterOnlineAndOfflineUpgradeState(&upgrading) != 0 || !upgrading) {
        return false;
    }
    char src[129] = {};
    if (getClusterUpgradeSrcVersion(src, sizeof(src)) != 0) {
        return false;
    }
    if (strncmp(src, "M300E006P00", 11) != 0 && strncmp(src, "M300E006P01", 11) != 0) {
        return false;
    }
    VORN_LOG_INFO("VORN_VIR: need change schema to 20170508.");
    return true;
}

// Rewrites one statement for one virtual database. out is written only on success and then holds
// at most VORN_VIR_SQL_LEN - 1 characters and the terminator; a longer result is refused, not cut.
s32 createUpgradeSqlStatement(const char *sql, const char *table, s32 virDbId, u32 sn, char out[VORN_VIR_SQL_LEN])
{
    if (sql == nullptr || table == nullptr) {
        return -1;
    }
    std::string_view t = trimmedTable(table);
    if (t.empty() || t.size() >= 128) {
        VORN_LOG_ERR("VORN_VIR: upgrade table name (%s) is empty or too long.", table);
        return -1;
    }
    char mapped[128] = {};
    memcpy(mapped, t.data(), t.size());
    if (makeVirDbName(mapped, virDbId, sn) != 0) {
        return -1;
    }
    SqlRewriter rewriter(sql, t, mapped, startsWithWords(sql, "CREATE INDEX") ||
                                             startsWithWords(sql, "CREATE UNIQUE INDEX"));
    if (!rewriter.run()) {
        return -1;
    }
    if (rewriter.result().size() >= VORN_VIR_SQL_LEN) {
        VORN_LOG_ERR("VORN_VIR:upgrade sqlstatement of virdb %d does not fit %u bytes.", virDbId, VORN_VIR_SQL_LEN);
        return -1;
    }
    memcpy(out, rewriter.result().c_str(), rewriter.result().size() + 1);
    VORN_LOG_INFO("VORN_VIR:upgrade sqlstatementout (%s).", out);
    return 0;
}

s32 processVirDatabaseUpgrade(u32 currentVersion, const RealDbNode &realDb)
{
    char name[256];
    snprintf(name, sizeof(name), "%s/%s", VORN_UPGRADE_FILE_DIR, VORN_UPGRADE_FILE_NAME);
    std::string path = vornSeamPath(name);
    s32 fd = ZULT_open(path.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        VORN_LOG_ERR("VORN_VIR: Fail to open upgrade file (%s).", name);
        return -1;
    }
    // Every statement is built before any runs: a line that cannot be
    // mapped changes nothing.
    std::vector<char> line(VORN_UPGRADE_LINE_LEN, '\0');
    std::vector<std::string> sqls;
    s32 ret = 0;
    while (ret == 0 && ZULT_readline(fd, line.data(), (s32)line.size()) != nullptr) {
        UpgradeSqlLine l {};
        if (!parseUpgradeSqlLine(line.data(), &l) || !isUpgradeLineForDb(l, currentVersion, realDb.dbType, kTypeLenOfDb)) {
            continue;
        }
        ret = procUpgradeSqlOfVirDb(l, realDb, &sqls);
        if (ret != 0) {
            VORN_LOG_ERR("VORN_VIR:upgrade fail ret:%d.", ret);
        }
    }
    (void)ZULT_close(fd);
    // Nothing runs if a line failed to map. An empty list is a success, as when no line in the
    // file applies to this type and version.
    return ret == 0 && !sqls.empty() ? runUpgradeStatements(realDb, sqls) : ret;
}

s32 updateAllRealDbSchemaVersion(const DbInstList *list)
{
    for (const DbInstElement *e = list->first; e != nullptr; e = e->next) {
        s32 id = e->info.dbId;
        // The version is recorded before the instance in memory is changed, so a failed record
        // does not leave the instance claiming the new one. A failure ends the walk, and databases
        // already passed keep the new version.
        if (upgradeSeam().recordVersion(id) != 0) {
            VORN_LOG_ERR("VORN_VIR:upgrade realdbid:%d  schema failed.", id);
            return -1;
        }
        if (updateDbInstSchemaById(id, VORN_CUR_SCHEMA_VERSION) != 0) {
            VORN_LOG_ERR("VORN_VIR:upgrade realdbid:%d  inst schema failed.", id);
            return -1;
        }
        VORN_LOG_INFO("VORN_VIR:upgrade realdbid:%d  schema success.", id);
    }
    return 0;
}

s32 startCheckVirDbSchemaUpgrade()
{
    bool changeSchema = checkIsNeedChangeSchema();
    RealDbList reals;
    s32 ret = getAllRealDbOfExistVirDb(&reals);
    if (ret != 0) {
        VORN_LOG_ERR("VORN_VIR:get realdb list failed,ret%d.", ret);
        return -1;
    }
    DbInstList insts {};
    ret = getRealDBInsts(&insts);
    if (ret != 0) {
        VORN_LOG_ERR("VORN_VIR:get realdb inst failed,ret%d.", ret);
        return -1;
    }
    UpgradeWait wait;
    wait.pending = (u32)reals.size();
    VORN_LOG_INFO("VORN_VIR:upgrade  realdb num %d.", (s32)reals.size());
    for (const RealDbNode &real : reals) {
        auto *job = new (std::nothrow) UpgradeJob {&wait, &real, &insts, changeSchema};
        u64 tid = 0;
        if (job == nullptr || (ret = ZULT_CreateThread(upgradeThread, job, &tid)) != 0) {
            VORN_LOG_ERR("VORN_VIR:upgrade  realdbid:%d %s failed.ret:%d", real.realDbId, real.realDbName, ret);
            // No thread took this job over, so it is deleted here and its failure reported here;
            // without that report pending would never reach 0 and wait() would hang.
            delete job;
            wait.report(-1);
        }
    }
    // The jobs point into both lists, so nothing is freed until the last one has reported, even
    // after a failure. With no real databases pending is 0 and this returns at once.
    ret = wait.wait();
    // One failed job keeps this step from recording any version, so databases whose own job
    // succeeded are still taken as old by a later start.
    if (ret == 0) {
        ret = updateAllRealDbSchemaVersion(&insts);
        if (ret != 0) {
            VORN_LOG_ERR("VORN_VIR:upgrade realdbid schema failed.");
        }
    }
    freeInstElementList(&insts);
    freeRealDbList(&reals);
    return ret == 0 ? 0 : -1;
}

// Sets realDbId in the rows of the file at path whose realDbName is this instance's name. No
// matching row is a success too, since SQLite ends an UPDATE of zero rows with SQLITE_DONE.
s32 updateVirMetaDB(const DbInstInfo &realDb, const char *path)
{
    VirSqliteFile c;
    if (!c.open(path, SQLITE_OPEN_READWRITE)) {
        return -1;
    }
    // The name and id are bound, never formatted into the statement.
    const char *sql = "UPDATE " VORN_VIR_META_TABLE " SET realDbId=?1 WHERE realDbName=?2;";
    VORN_LOG_INFO("VORN_VIR:update metaDb(%s), sqlStr(%s) with %u and %s.", path, sql, (u32)realDb.dbId,
                  realDb.dbName);
    if (!c.prepare(sql)) {
        return -1;
    }
    sqlite3_bind_int64(c.stmt, 1, (sqlite3_int64)(u32)realDb.dbId);
    sqlite3_bind_text(c.stmt, 2, realDb.dbName, -1, SQLITE_TRANSIENT);
    s32 rc = sqlite3_step(c.stmt);
    if (rc != SQLITE_DONE) {
        VORN_LOG_ERR("sqlite step sql fail(return code=%d, error msg is:%s).", rc, sqlite3_errmsg(c.db));
        return -1;
    }
    return 0;
}

// Fits the metadata file under dir to this node, with the real database's name as the key: if a
// row holds id 5 for a name that this node has under id 8, the row ends with 8. The first failed
// update ends the loop, and rows updated before it keep their new ids.
s32 startCheckVirDbImportUpdate(const char *dir)
{
    if (dir == nullptr) {
        return -1;
    }
    DbInstList insts {};
    s32 ret = getRealDBInsts(&insts);
    if (ret != 0) {
        VORN_LOG_ERR("VORN_VIR:get realdb inst failed,ret%d.", ret);
        return ret;
    }
    std::string path = std::string(dir) + "/" + VORN_VIR_METADB_NAME;
    for (const DbInstElement *e = insts.first; ret == 0 && e != nullptr; e = e->next) {
        const DbInstInfo &i = e->info;
        VORN_LOG_INFO("VORN_VIR:start update metaDb, realdb(name:%s dbid:%u).", i.dbName, (u32)i.dbId);
        ret = updateVirMetaDB(i, path.c_str());
        if (ret != 0) {
            VORN_LOG_ERR("VORN_VIR: update metaDb fail, realdb(name:%s dbid:%u).", i.dbName, (u32)i.dbId);
        } else {
            VORN_LOG_INFO("VORN_VIR:start update metaDb success, realdb(name:%s dbid:%u).", i.dbName, (u32)i.dbId);
        }
    }
    freeInstElementList(&insts);
    // The ids the service gave stay given: the package may lack the rows
    // that hold the lowest of them.
    DbInstInfo live {};
    char livePath[VORN_PATH_LEN] = {};
    // Runs only after all the updates worked. If the live metadata database or its file path
    // cannot be found, the step is skipped and ret stays 0; otherwise its result becomes the
    // function's.
    if (ret == 0 && dumpVornInstByDbName(VORN_VIR_METADB_NAME, &live) == 0 &&
        getDbFilePathOfInst(live.mediaType, &live, livePath) == 0) {
        ret = keepLowestVirDbIdOverImport(livePath, path.c_str());
    }
    return ret;
}
