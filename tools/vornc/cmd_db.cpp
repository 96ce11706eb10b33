// vornc commands of databases, tables, writes and scans. A database is named
// by its id or by its name (an open finds the id); a refusal is said in
// words, and where the server gives no precise reason the object
// descriptions tell which table or column the request named wrongly.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <iostream>

#include "server/proto/arch_db_desc.h"
#include "server/proto/vorn_msg_code.h"
#include "tools/vornc/vornc_client.h"
#include "tools/vornc/vornc_command.h"
#include "tools/vornc/vornc_db.h"
#include "tools/vornc/vornc_objects.h"
#include "tools/vornc/vornc_set_input.h"

namespace vornc {
namespace {

// Says why the server may have refused: "" when nothing more is known.
using Hint = std::string (*)(const void *request, s32 code);

void printAnswer(const Reply &r) { printf("%s\n", describeAnswer(r).c_str()); }

// Sends the archive and prints the answer ("ok", or the refusal in words
// and, when a hint knows more, why); an error answer exits 1.
int send(const CommandArgs &a, u64 opcode, ARCHIVE_OBJ_S *archive, void (*print)(const Reply &) = printAnswer,
         Hint hint = nullptr, const void *request = nullptr)
{
    if (archive == nullptr) {
        fprintf(stderr, "vornc: the request cannot be built (a name or value too long for it?)\n");
        return EXIT_FAILED;
    }
    Reply r;
    s32 ret = Client::callArchive(a.node, opcode, archive, a.timeout, &r);
    freeArchiveObj(archive);
    if (ret != 0) {
        return reportCall(ret, a);
    }
    s32 code = 0;
    if (errorOfAnswer(r, &code)) {
        printAnswer(r);
        std::string why = hint != nullptr ? hint(request, code) : "";
        if (!why.empty()) {
            printf("  %s\n", why.c_str());
        }
        return EXIT_FAILED;
    }
    print(r);
    return EXIT_ANSWERED;
}

// Why a request naming table and columns may have been refused without a
// precise code: what the node's object descriptions say about them.
std::string explainRefusal(const std::string &table, const std::vector<std::string> &columns, s32 code)
{
    if (code != VORN_ERR && code != VORN_ERR_NOT_DISK_DB && code != VORN_ERR_REQ_REFUSED) {
        return "";
    }
    std::vector<ObjectType> types;
    if (loadObjectTypes(objectsPath(), &types) != 0) {
        return "";
    }
    return explainTable(types, table, columns);
}

}  // namespace

// A whole number is an id; anything else a name, whose id an open finds.
int resolveDb(const CommandArgs &a, const std::string &text, s32 *dbId)
{
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (!text.empty() && *end == 0) {
        if (v < -2147483647L || v > 2147483647L) {
            fprintf(stderr, "vornc: database id %s is out of range\n", text.c_str());
            return EXIT_FAILED;
        }
        *dbId = static_cast<s32>(v);
        return EXIT_ANSWERED;
    }
    ARCHIVE_OBJ_S *open = openDbDesArch(text.c_str());
    if (open == nullptr) {
        fprintf(stderr, "vornc: bad database name: %s\n", text.c_str());
        return EXIT_FAILED;
    }
    Reply r;
    s32 ret = Client::callArchive(a.node, VORN_OP_OPEN_DB, open, a.timeout, &r);
    freeArchiveObj(open);
    if (ret != 0) {
        return reportCall(ret, a);
    }
    if (!dbIdOfAnswer(r, dbId)) {
        printf("database %s: %s\n", text.c_str(), describeAnswer(r).c_str());
        return EXIT_FAILED;
    }
    return EXIT_ANSWERED;
}

namespace {

// A database name the server takes: [A-Za-z0-9_][A-Za-z0-9_.-]{0,30}, not "."
// or "..".
bool validDbName(const std::string &name)
{
    if (name.empty() || name.size() > 31 || name == "." || name == ".." || name[0] == '.' || name[0] == '-') {
        return false;
    }
    for (char c : name) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') {
            return false;
        }
    }
    return true;
}

std::string createHint(const void *request, s32 code)
{
    const auto &words = *static_cast<const std::vector<std::string> *>(request);
    if (code != VORN_ERR && code != VORN_ERR_REQ_REFUSED) {
        return "";
    }
    if (!validDbName(words[0])) {
        return "a database name has 1 to 31 letters, digits, _ . or - and starts with a letter, digit or _";
    }
    std::vector<ObjectType> types;
    if (loadObjectTypes(objectsPath(), &types) != 0) {
        return "";
    }
    for (const ObjectType &t : types) {
        if (t.name == words[1]) {
            return "";
        }
    }
    return "no database type " + words[1] + "; vornc types lists them";
}

int cmdCreateDb(CommandArgs &a)
{
    const char *text = "createdb NAME TYPE [--memory | --view PARENT --tables T1,T2 | --virtual]";
    std::string parent, tables;
    bool memory = takeFlag(a.args, "--memory");
    // A virtual database lives as tables of a real database of its type.
    bool virtualDb = takeFlag(a.args, "--virtual");
    bool view = takeText(a.args, "--view", &parent);
    bool listed = takeText(a.args, "--tables", &tables);
    // A view copies the listed tables of its parent.
    if (a.args.size() != 2) {
        return refuse("createdb needs a name and a type (vornc types lists the types)", text);
    }
    if ((memory && view) || view != listed) {
        return refuse("--memory and --view exclude each other; --view needs --tables", text);
    }
    if (virtualDb && (memory || view)) {
        return refuse("--virtual excludes --memory and --view", text);
    }
    s32 storeType = view ? 1 : (memory ? 2 : 0);
    return send(a, VORN_OP_CREATE_DB,
                createDbDesArch(a.args[0].c_str(), a.args[1].c_str(), storeType, view ? parent.c_str() : nullptr, 0,
                                view ? tables.c_str() : nullptr, virtualDb ? 1 : 0),
                printAnswer, createHint, &a.args);
}

int cmdDeleteDb(CommandArgs &a)
{
    if (a.args.size() != 1) {
        return refuse("deletedb needs a database name", "deletedb NAME");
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
        return refuse("open needs a database name", "open NAME");
    }
    return send(a, VORN_OP_OPEN_DB, openDbDesArch(a.args[0].c_str()), printOpenAnswer);
}

int dbIdCommand(CommandArgs &a, const char *text, u64 opcode, ARCHIVE_OBJ_S *(*build)(s32))
{
    s32 dbId = 0;
    if (a.args.size() != 1) {
        return refuse("one database (name or id) is needed", text);
    }
    int rc = resolveDb(a, a.args[0], &dbId);
    return rc != EXIT_ANSWERED ? rc : send(a, opcode, build(dbId));
}
int cmdClose(CommandArgs &a) { return dbIdCommand(a, "close DB", VORN_OP_CLOSE_DB, closeDbDesArch); }
int cmdFlush(CommandArgs &a) { return dbIdCommand(a, "flush DB", VORN_OP_FLUSH_VIEW_DB, flushDbDesArch); }

// A table command; maxArgs 3 lets a create name the described object whose
// layout a new table takes.
int tableCommand(CommandArgs &a, const char *text, u64 opcode, size_t maxArgs)
{
    s32 dbId = 0;
    if (a.args.size() < 2 || a.args.size() > maxArgs) {
        return refuse("a database (name or id) and a table are needed", text);
    }
    int rc = resolveDb(a, a.args[0], &dbId);
    if (rc != EXIT_ANSWERED) {
        return rc;
    }
    std::string object = a.args.size() == 3 ? a.args[2] : "";
    return send(a, VORN_OP_SET, buildSetRequest(dbId, {SetOperation{opcode, a.args[1], "", "", "", object}}));
}
int cmdCreateTable(CommandArgs &a) { return tableCommand(a, "createtable DB TABLE [OBJECT]", VORN_OP_CREATE_TABLE, 3); }
int cmdDeleteTable(CommandArgs &a) { return tableCommand(a, "deletetable DB TABLE", VORN_OP_DELETE_TABLE, 2); }

std::string setHint(const void *request, s32 code)
{
    const auto &ops = *static_cast<const std::vector<SetOperation> *>(request);
    std::vector<std::string> columns;
    for (const SetOperation &op : ops) {
        if (!op.column.empty()) {
            columns.push_back(op.column);
        }
    }
    const SetOperation &first = ops.front();
    return explainRefusal(first.object.empty() ? first.table : first.object, columns, code);
}

const char kSetUsage[] = "set DB insert|update TABLE KEY COLUMN VALUE [COLUMN VALUE]... | set DB delete TABLE KEY"
                         "  [--object OBJECT]  |  set DB --stdin";

// Requests from standard input, one a line in the words of one write; each
// answered on a line of its own ("LINE: ok" or the refusal); the exit status
// is the worst.
int setFromStdin(const CommandArgs &a, s32 dbId, const std::string &object)
{
    int worst = EXIT_ANSWERED;
    std::string line;
    for (unsigned number = 1; std::getline(std::cin, line); number++) {
        std::vector<std::string> words;
        std::string why;
        if (!splitWords(line, &words, &why)) {
            printf("%u: %s\n", number, why.c_str());
            worst = std::max(worst, EXIT_FAILED);
            continue;
        }
        if (words.empty()) {
            continue;
        }
        std::vector<SetOperation> ops;
        if (!parseWrite(words, object, false, &ops, &why)) {
            printf("%u: %s\n", number, why.c_str());
            worst = std::max(worst, EXIT_FAILED);
            continue;
        }
        printf("%u: ", number);
        int rc = send(a, VORN_OP_SET, buildSetRequest(dbId, ops), printAnswer, setHint, &ops);
        fflush(stdout);
        worst = std::max(worst, rc);
    }
    return worst;
}

int cmdSet(CommandArgs &a)
{
    std::string object;
    (void)takeText(a.args, "--object", &object);
    bool fromStdin = takeFlag(a.args, "--stdin");
    s32 dbId = 0;
    if (a.args.empty() || (fromStdin && a.args.size() != 1)) {
        return refuse("set needs a database (name or id) and a write, or --stdin", kSetUsage);
    }
    std::vector<std::string> words(a.args.begin() + 1, a.args.end());
    std::vector<SetOperation> ops;
    std::string why;
    if (!fromStdin && !parseWrite(words, object, true, &ops, &why)) {
        return refuse(why, kSetUsage);
    }
    int rc = resolveDb(a, a.args[0], &dbId);
    if (rc != EXIT_ANSWERED) {
        return rc;
    }
    if (fromStdin) {
        return setFromStdin(a, dbId, object);
    }
    return send(a, VORN_OP_SET, buildSetRequest(dbId, ops), printAnswer, setHint, &ops);
}

std::string scanHint(const void *request, s32 code)
{
    const ScanRequest &scan = *static_cast<const ScanRequest *>(request);
    std::vector<std::string> columns = scan.columns;
    for (const ScanCondition &c : scan.conditions) {
        columns.push_back(c.column);
    }
    std::string why = explainRefusal(scan.object.empty() ? scan.table : scan.object, columns, code);
    if (why.empty() && code == VORN_ERR && !scan.freeCondition.empty()) {
        why = "the table and columns are described: is the --condition one read-only condition on its columns?";
    }
    return why;
}

ScanRequest *s_scanShown = nullptr;
void printScanAnswer(const Reply &r)
{
    std::string table;
    if (formatScanResult(r, s_scanShown->limit, &table) == 0) {
        printf("%s", table.c_str());
    } else {
        printAnswer(r);
    }
}

// scan DB TABLE [--columns a,b] [--where COLUMN OP VALUE]... [--condition TEXT]
//      [--limit N] [--offset N] [--object OBJECT]
int cmdScan(CommandArgs &a)
{
    const char *text = "scan DB TABLE [--columns A,B] [--where COLUMN OP VALUE]... [--condition TEXT] "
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
        if (a.args.end() - it < 4) {
            return refuse("--where needs COLUMN OP VALUE", text);
        }
        if (!parseComparison(*(it + 2), &c.comparison)) {
            return refuse("unknown comparison " + *(it + 2) + " (= != < <= > >= contains)", text);
        }
        c.column = *(it + 1);
        c.value = *(it + 3);
        scan.conditions.push_back(c);
        it = a.args.erase(it, it + 4);
    }
    if (a.args.size() != 2) {
        return refuse("scan needs a database (name or id) and a table", text);
    }
    int rc = resolveDb(a, a.args[0], &scan.dbId);
    if (rc != EXIT_ANSWERED) {
        return rc;
    }
    scan.table = a.args[1];
    s_scanShown = &scan;
    return send(a, VORN_OP_SCAN, buildScanRequest(scan), printScanAnswer, scanHint, &scan);
}

const CommandRows s_dbRows{
    {"createdb", "createdb NAME TYPE [--memory | --view PARENT --tables T1,T2 | --virtual]   create a database",
     cmdCreateDb},
    {"deletedb", "deletedb NAME   delete a database", cmdDeleteDb},
    {"open", "open NAME   open a database; prints its id", cmdOpen},
    {"close", "close DB   close a database", cmdClose},
    {"flush", "flush DB   reload a view database from its parent", cmdFlush},
    {"createtable", "createtable DB TABLE [OBJECT]   create a table (a new name takes OBJECT's layout)", cmdCreateTable},
    {"deletetable", "deletetable DB TABLE   delete a table", cmdDeleteTable},
    {"set",
     "set DB insert|update TABLE KEY COLUMN VALUE [COLUMN VALUE]... | set DB delete TABLE KEY  [--object OBJECT]\n"
     "                           write the columns of one row in one request (OBJECT: the described\n"
     "                           object of a table created under a new name); a VALUE @FILE is read\n"
     "                           from FILE, @- from standard input (@@x is the text @x)\n"
     "  set DB --stdin           writes from standard input, one a line in the words above after DB\n"
     "                           (\"double quotes\" keep blanks); one answer line each",
     cmdSet},
    {"scan",
     "scan DB TABLE [--columns A,B] [--where COLUMN OP VALUE]... [--condition TEXT] [--limit N] [--offset N]\n"
     "       [--object OBJECT]   rows as a table (OP: = != < <= > >= contains); without --limit the\n"
     "                           server returns at most 100 rows, and the count line says when a limit cut",
     cmdScan},
};

}  // namespace
}  // namespace vornc
