// vornc commands of databases, tables, writes and scans.
#include <stdio.h>

#include "server/proto/arch_db_desc.h"
#include "server/proto/vorn_msg_code.h"
#include "tools/vornc/vornc_client.h"
#include "tools/vornc/vornc_command.h"
#include "tools/vornc/vornc_db.h"

namespace vornc {
namespace {

int usage(const char *text)
{
    printf("usage: vornc %s\n", text);
    return EXIT_FAILED;
}

void printAnswer(const Reply &r) { printf("%s\n", describeAnswer(r).c_str()); }

// Rows as a table when the answer is a scan result, else the answer.
void printScanAnswer(const Reply &r)
{
    std::string table;
    if (r.opcode != VORN_OP_ERROR && formatScanResult(r, &table) == 0) {
        printf("%s", table.c_str());
    } else {
        printAnswer(r);
    }
}

// Sends the archive and prints the answer ("ok" or the error by name
// unless a printer is given).
int send(const CommandArgs &a, u64 opcode, ARCHIVE_OBJ_S *archive, void (*print)(const Reply &) = printAnswer)
{
    if (archive == nullptr) {
        printf("cannot build the request\n");
        return EXIT_FAILED;
    }
    Reply r;
    s32 ret = Client::callArchive(a.node, opcode, archive, a.timeout, &r);
    freeArchiveObj(archive);
    if (ret != 0) {
        return reportCall(ret);
    }
    print(r);
    return EXIT_ANSWERED;
}

bool toDbId(const std::string &text, s32 *dbId)
{
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != 0 || v < -2147483647L || v > 2147483647L) {
        printf("bad database id: %s\n", text.c_str());
        return false;
    }
    *dbId = static_cast<s32>(v);
    return true;
}

int cmdCreateDb(CommandArgs &a)
{
    std::string parent, tables;
    bool memory = takeFlag(a.args, "--memory");
    bool view = takeText(a.args, "--view", &parent);
    bool listed = takeText(a.args, "--tables", &tables);
    // A view copies the listed tables of its parent.
    if (a.args.size() != 2 || (memory && view) || view != listed) {
        return usage("createdb NAME TYPE [--memory | --view PARENT --tables T1,T2]");
    }
    s32 storeType = view ? 1 : (memory ? 2 : 0);
    return send(a, VORN_OP_CREATE_DB,
                createDbDesArch(a.args[0].c_str(), a.args[1].c_str(), storeType, view ? parent.c_str() : nullptr, 0,
                                view ? tables.c_str() : nullptr, 0));
}

int cmdDeleteDb(CommandArgs &a)
{
    if (a.args.size() != 1) {
        return usage("deletedb NAME");
    }
    return send(a, VORN_OP_DELETE_DB, deleteDbDesArch(a.args[0].c_str()));
}

// "ok dbid N": the id the other commands take.
void printOpenAnswer(const Reply &r)
{
    s32 dbId = 0;
    std::string text = describeAnswer(r);
    if (text == "ok" && dbIdOfAnswer(r, &dbId)) {
        text += " dbid " + std::to_string(dbId);
    }
    printf("%s\n", text.c_str());
}

int cmdOpen(CommandArgs &a)
{
    if (a.args.size() != 1) {
        return usage("open NAME");
    }
    return send(a, VORN_OP_OPEN_DB, openDbDesArch(a.args[0].c_str()), printOpenAnswer);
}

int dbIdCommand(CommandArgs &a, const char *text, u64 opcode, ARCHIVE_OBJ_S *(*build)(s32))
{
    s32 dbId = 0;
    if (a.args.size() != 1) {
        return usage(text);
    }
    return toDbId(a.args[0], &dbId) ? send(a, opcode, build(dbId)) : EXIT_FAILED;
}
int cmdClose(CommandArgs &a) { return dbIdCommand(a, "close DBID", VORN_OP_CLOSE_DB, closeDbDesArch); }
int cmdFlush(CommandArgs &a) { return dbIdCommand(a, "flush DBID", VORN_OP_FLUSH_VIEW_DB, flushDbDesArch); }

// A table command; maxArgs 3 lets a create name the described object whose
// layout a new table takes.
int tableCommand(CommandArgs &a, const char *text, u64 opcode, size_t maxArgs)
{
    s32 dbId = 0;
    if (a.args.size() < 2 || a.args.size() > maxArgs) {
        return usage(text);
    }
    if (!toDbId(a.args[0], &dbId)) {
        return EXIT_FAILED;
    }
    std::string object = a.args.size() == 3 ? a.args[2] : "";
    return send(a, VORN_OP_SET, buildSetRequest(dbId, {SetOperation{opcode, a.args[1], "", "", "", object}}));
}
int cmdCreateTable(CommandArgs &a)
{
    return tableCommand(a, "createtable DBID TABLE [OBJECT]", VORN_OP_CREATE_TABLE, 3);
}
int cmdDeleteTable(CommandArgs &a) { return tableCommand(a, "deletetable DBID TABLE", VORN_OP_DELETE_TABLE, 2); }

// set DBID insert|update TABLE KEY COLUMN VALUE, or set DBID delete TABLE KEY;
// --object OBJECT names the described object of a table created under a new
// name (its layout is the object's).
int cmdSet(CommandArgs &a)
{
    const char *text = "set DBID insert|update TABLE KEY COLUMN VALUE | set DBID delete TABLE KEY  [--object OBJECT]";
    struct Kind {
        const char *word;
        u64 opcode;
        size_t args;
    };
    static const Kind kinds[] = {{"insert", VORN_OP_INSERT, 6}, {"update", VORN_OP_UPDATE, 6},
                                 {"delete", VORN_OP_DELETE, 4}};
    std::string object;
    (void)takeText(a.args, "--object", &object);
    s32 dbId = 0;
    if (a.args.size() < 4 || !toDbId(a.args[0], &dbId)) {
        return usage(text);
    }
    for (const Kind &k : kinds) {
        if (a.args[1] == k.word && a.args.size() == k.args) {
            SetOperation op{k.opcode,
                            a.args[2],
                            a.args[3],
                            k.args == 6 ? a.args[4] : "",
                            k.args == 6 ? a.args[5] : "",
                            object};
            return send(a, VORN_OP_SET, buildSetRequest(dbId, {op}));
        }
    }
    return usage(text);
}

// scan DBID TABLE [--columns a,b] [--where COLUMN OP VALUE]... [--condition TEXT]
//      [--limit N] [--offset N] [--object OBJECT]
int cmdScan(CommandArgs &a)
{
    const char *text = "scan DBID TABLE [--columns A,B] [--where COLUMN OP VALUE]... [--condition TEXT] "
                       "[--limit N] [--offset N] [--object OBJECT]";
    ScanRequest scan;
    std::string columns;
    if (takeText(a.args, "--columns", &columns)) {
        for (size_t start = 0; start <= columns.size();) {
            size_t comma = columns.find(',', start);
            std::string name = columns.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (!name.empty()) {
                scan.columns.push_back(name);
            }
            start = comma == std::string::npos ? columns.size() + 1 : comma + 1;
        }
    }
    (void)takeText(a.args, "--condition", &scan.freeCondition);
    (void)takeText(a.args, "--object", &scan.object);
    unsigned long long limit = 0, offset = 0;
    if (takeOption(a.args, "--limit", 1, 100000, &limit)) {
        scan.limit = limit;
    }
    if (takeOption(a.args, "--offset", 0, 0xffffffffULL, &offset)) {
        scan.offset = offset;
    }
    for (auto it = a.args.begin(); it != a.args.end();) {
        if (*it != "--where") {
            ++it;
            continue;
        }
        ScanCondition c;
        if (a.args.end() - it < 4 || !parseComparison(*(it + 2), &c.comparison)) {
            return usage(text);
        }
        c.column = *(it + 1);
        c.value = *(it + 3);
        scan.conditions.push_back(c);
        it = a.args.erase(it, it + 4);
    }
    if (a.args.size() != 2 || !toDbId(a.args[0], &scan.dbId)) {
        return usage(text);
    }
    scan.table = a.args[1];
    return send(a, VORN_OP_SCAN, buildScanRequest(scan), printScanAnswer);
}

const CommandRows s_dbRows{
    {"createdb", "createdb NAME TYPE [--memory | --view PARENT --tables T1,T2]   create a database", cmdCreateDb},
    {"deletedb", "deletedb NAME   delete a database", cmdDeleteDb},
    {"open", "open NAME   open a database", cmdOpen},
    {"close", "close DBID   close a database", cmdClose},
    {"flush", "flush DBID   reload a view database from its parent", cmdFlush},
    {"createtable", "createtable DBID TABLE [OBJECT]   create a table (a new name takes OBJECT's layout)", cmdCreateTable},
    {"deletetable", "deletetable DBID TABLE   delete a table", cmdDeleteTable},
    {"set",
     "set DBID insert|update TABLE KEY COLUMN VALUE | set DBID delete TABLE KEY  [--object OBJECT]   write (OBJECT: "
     "the described object of a table created under a new name)",
     cmdSet},
    {"scan",
     "scan DBID TABLE [--columns A,B] [--where COLUMN OP VALUE]... [--condition TEXT] [--limit N] [--offset N]"
     " [--object OBJECT]   rows as a table (OP: = != < <= > >= contains)",
     cmdScan},
};

}  // namespace
}  // namespace vornc
