// A table described by the schema catalogue (an upgrade added it) against the
// same layout described by the registry, in one run: a set (the row check on
// the table's description, then the row statement) and a point scan (its
// result columns typed from the description). The catalogue's description
// is built afresh at every use; the registry's is looked up. Each case runs
// both sides in turn several times and prints the best time per operation
// and the ratio (catalogue / registry).
//
//   bench_schema_desc [directory] [rounds]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "outside/objdesc/objdesc.h"
#include "server/proto/arch_cell_value.h"
#include "server/storage/sql/check_fields.h"
#include "server/storage/sql/table_desc.h"
#include "server/schema/schema_catalogue.h"
#include "server/schema/schema_compose.h"
#include "server/storage/sql/column_lookup.h"
#include "server/storage/sql/sql_exec.h"
#include "server/storage/sql/sqlite_pool.h"
#include "server/storage/storage_peers.h"

namespace {

constexpr s32 kDbId = 1;

double nowSec()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// The registered layout of disk_item, and the same fields as a catalogue
// table under another name.
std::string createSql(const char *table)
{
    return std::string("CREATE TABLE IF NOT EXISTS \"") + table +
           "\"(\"item_key\" TEXT PRIMARY KEY  DEFAULT '',\"amount\" INTEGER DEFAULT 0,\"flags\" INTEGER DEFAULT "
           "0,\"vorn_resverved_version\" INTEGER DEFAULT 1);";
}

void addCatalogueTable(const char *table)
{
    SchemaTableInfo *t = generateSchemaTableInfo();
    snprintf(t->tableName, sizeof(t->tableName), "%s", table);
    snprintf(t->keyName, sizeof(t->keyName), "item_key");
    t->extendAttr = 1;  // keys compare with case, as disk_item's
    const struct {
        const char *name;
        u16 type;
        u32 size;
    } fields[] = {{"item_key", 8, 128}, {"amount", 2, 4}, {"flags", 4, 1}};
    for (const auto &f : fields) {
        auto *field = static_cast<SchemaFieldInfo *>(calloc(1, sizeof(SchemaFieldInfo)));
        snprintf(field->name, sizeof(field->name), "%s", f.name);
        field->type = f.type;
        field->size = f.size;
        appendSchemaField(t, field);
    }
    if (adoptSchemaTable(kDbId, t) != 0) {
        fprintf(stderr, "cannot add %s to the catalogue\n", table);
        exit(1);
    }
}

struct Side {
    const char *table;
    sqlite3 *conn;
    SqlExecContext *ctx;
    u64 nextKey = 0;
};

Side openSide(const std::string &file, const char *table)
{
    unlink(file.c_str());
    unlink((file + "-wal").c_str());
    unlink((file + "-shm").c_str());
    // A context of no registered database; the catalogue is asked by its id.
    Side s{table, createSqliteConn(file.c_str()), createSqlExecContext(-1, 0)};
    if (s.conn == nullptr || s.ctx == nullptr ||
        sqlite3_exec(s.conn, createSql(table).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        fprintf(stderr, "cannot open %s\n", file.c_str());
        exit(1);
    }
    s.ctx->conn = s.conn;
    s.ctx->dbId = kDbId;
    return s;
}

void closeSide(Side &s)
{
    s.ctx->conn = nullptr;
    destorySqlExecContext(s.ctx);
    destorySqliteConn(s.conn);
}

char g_keyBuf[64];
char g_amount[] = "amount";

// One insert as execution runs it: the row checked against the table's
// description, then the row statement.
void setRow(Side &s)
{
    snprintf(g_keyBuf, sizeof(g_keyBuf), "key%08llu", (unsigned long long)s.nextKey++);
    SqlExecContext *c = s.ctx;
    RowOperation op{};
    op.tableName = const_cast<char *>(s.table);
    op.tableNameLen = (u16)strlen(s.table);
    op.schemaTableName = op.tableName;
    op.key = g_keyBuf;
    op.keyLen = (u16)strlen(g_keyBuf);
    op.columnName = g_amount;
    op.columnNameLen = (u16)strlen(g_amount);
    op.value.type = VORN_CELL_S32;
    op.value.value.s = (s64)s.nextKey;
    {
        VornTableDesc desc(kDbId, s.table, storagePeers().schemaPlovObj, storagePeers().freeSchemaPlovObj);
        if (checkRowOpFields(desc.get(), op, VORN_OP_INSERT, nullptr, 0) != 0) {
            fprintf(stderr, "row check failed on %s\n", s.table);
            exit(1);
        }
    }
    c->setKind = 8;
    c->pendingRowOp = op;
    snprintf(c->keyColumn, sizeof(c->keyColumn), "item_key");
    c->setColumns = {"amount"};
    c->setValues.clear();
    c->setValues.emplace_back(op.value);
    if (execSqliteCmd(SQL_SET, nullptr, c) != 0) {
        fprintf(stderr, "insert failed on %s\n", s.table);
        exit(1);
    }
}

void execTx(Side &s, u64 cmd)
{
    if (execSqliteCmd(cmd, nullptr, s.ctx) != 0) {
        fprintf(stderr, "transaction command failed\n");
        exit(1);
    }
}

void scanRow(Side &s, u64 key)
{
    SqlExecContext *c = s.ctx;
    c->scanTables = {ScanTableName{s.table, s.table}};
    snprintf(c->columnText, sizeof(c->columnText), "\"%s\".item_key,\"%s\".amount,\"%s\".flags", s.table, s.table,
             s.table);
    c->columnCount = 3;
    snprintf(c->whereText, sizeof(c->whereText), "WHERE \"%s\".item_key = ?", s.table);
    snprintf(c->limitText, sizeof(c->limitText), "LIMIT 1");
    c->rowLimit = 1;
    c->tableCount = 0;
    c->scanValues.clear();
    snprintf(g_keyBuf, sizeof(g_keyBuf), "key%08llu", (unsigned long long)key);
    VornValue v{};
    setVornValueString(&v, g_keyBuf);
    c->scanValues.emplace_back(v);
    if (execSqliteCmd(SQL_SCAN, nullptr, c) != 0 || c->result == nullptr) {
        fprintf(stderr, "scan failed on %s\n", s.table);
        exit(1);
    }
    freeArchiveObj(static_cast<ARCHIVE_OBJ_S *>(c->result));
    c->result = nullptr;
}

struct Pair {
    double registry;
    double catalogue;
};

// Best seconds per operation of each side; the sides take turns in every
// round, so a busy machine slows both alike.
Pair best(int rounds, int ops, const std::function<void(Side &)> &body, Side &registry, Side &catalogue)
{
    Pair out{1e30, 1e30};
    for (int r = 0; r < rounds; ++r) {
        for (int side = 0; side < 2; ++side) {
            Side &s = side == 0 ? registry : catalogue;
            double t0 = nowSec();
            for (int i = 0; i < ops; ++i) {
                body(s);
            }
            double t = (nowSec() - t0) / ops;
            double &slot = side == 0 ? out.registry : out.catalogue;
            slot = t < slot ? t : slot;
        }
    }
    return out;
}

void print(const char *name, const Pair &p)
{
    printf("%-34s registry %8.2f us  catalogue %8.2f us  ratio %.2fx\n", name, p.registry * 1e6, p.catalogue * 1e6,
           p.catalogue / p.registry);
}

}  // namespace

int main(int argc, char **argv)
{
    std::string dir = argc > 1 ? argv[1] : "/tmp";
    int rounds = argc > 2 ? atoi(argv[2]) : 40;
    if (initPLOVManagerFromFile(VORN_OBJDESC_FIXTURE) != 0 || initVornSchemaManager() != 0) {
        fprintf(stderr, "cannot load the object descriptions\n");
        return 1;
    }
    (void)setVornColumnLookup(storageColumnLookup());
    VornStoragePeers peers = storagePeers();
    offerSchemaToStoragePeers(peers);
    setStoragePeers(&peers);
    addCatalogueTable("cat_item");

    Side registry = openSide(dir + "/bench_schema_registry.db", "disk_item");
    Side catalogue = openSide(dir + "/bench_schema_catalogue.db", "cat_item");
    // Short turns, many of them: the best turn of each side is the one the
    // machine disturbed least.
    constexpr int kRows = 250;
    // Sets in transactions of 30, as a package of the request processors.
    Pair set = best(rounds, kRows,
                    [](Side &s) {
                        if (s.nextKey % 30 == 0) {
                            execTx(s, SQL_BEGIN);
                        }
                        setRow(s);
                        if (s.nextKey % 30 == 0) {
                            execTx(s, SQL_COMMIT);
                        }
                    },
                    registry, catalogue);
    for (Side *s : {&registry, &catalogue}) {
        if (s->nextKey % 30 != 0) {
            execTx(*s, SQL_COMMIT);
        }
    }
    u64 probe = 0;
    Pair scan = best(rounds, kRows, [&probe](Side &s) { scanRow(s, probe++ % 1000); }, registry, catalogue);
    // The description alone: built from the catalogue, or the registry's
    // found after the catalogue said it has none.
    Pair desc = best(rounds, kRows * 10,
                     [](Side &s) {
                         VornTableDesc d(kDbId, s.table, storagePeers().schemaPlovObj,
                                         storagePeers().freeSchemaPlovObj);
                         if (d.get() == nullptr) {
                             exit(1);
                         }
                     },
                     registry, catalogue);
    print("set (row check + statement)", set);
    print("point scan (3 typed columns)", scan);
    print("description only", desc);
    closeSide(registry);
    closeSide(catalogue);
    (void)finiVornSchemaManager();
    return 0;
}
