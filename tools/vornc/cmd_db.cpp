// vornc commands of databases, tables, writes and scans. A database is named
// by its id or by its name (an open finds the id); a refusal is said in
// words, and where the server gives no precise reason the object
// descriptions tell which table or column the request named wrongly.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <deque>
#include <iostream>
#include <memory>

#include "outside/nodefabric/rpm.h"
#include "platform/db_name.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/server_tables.h"
#include "server/proto/vorn_msg_code.h"
#include "tools/vornc/vornc_client.h"
#include "tools/vornc/vornc_command.h"
#include "tools/vornc/vornc_db.h"
#include "tools/vornc/vornc_follow.h"
#include "tools/vornc/vornc_hints.h"
#include "tools/vornc/vornc_objects.h"
#include "tools/vornc/vornc_set_input.h"
#include "tools/vornc/vornc_window.h"

namespace vornc {
namespace {

// Says why the server may have refused: "" when nothing more is known.
using Hint = std::string (*)(const void *request, s32 code);

void printAnswer(const Reply &r) { printf("%s\n", describeAnswer(r).c_str()); }

// Says an answer: printed by print when it is no refusal; a refusal in
// words and, when a hint knows more, why, after `between` (a new indented
// line, or "; " to keep one line). The exit status.
int sayAnswer(const Reply &r, void (*print)(const Reply &), Hint hint, const void *request, const char *between)
{
    s32 code = 0;
    if (!errorOfAnswer(r, &code)) {
        print(r);
        return EXIT_ANSWERED;
    }
    std::string why = hint != nullptr ? hint(request, code) : "";
    printf("%s%s%s\n", describeAnswer(r).c_str(), why.empty() ? "" : between, why.c_str());
    return EXIT_FAILED;
}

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
    s32 ret = Client::callArchive(a.node(), opcode, archive, a.timeout, &r);
    freeArchiveObj(archive);
    if (ret != 0) {
        return reportCall(ret, a);
    }
    // The first word names the database: one the server keeps for itself
    // is why a request on it was refused when the command knows no better.
    s32 code = 0;
    std::string own = errorOfAnswer(r, &code) && !a.args.empty() ? ownDbRefusalHint(a.args[0], "", code) : "";
    if (!own.empty() && (hint == nullptr || hint(request, code).empty())) {
        printf("%s\n  %s\n", describeAnswer(r).c_str(), own.c_str());
        return EXIT_FAILED;
    }
    return sayAnswer(r, print, hint, request, "\n  ");
}

// Why a request naming table and columns may have been refused without a
// precise code: what the node's object descriptions say about them.
std::string explainRefusal(const std::string &table, const std::vector<std::string> &columns, s32 code)
{
    if (code != VORN_ERR && code != VORN_ERR_NOT_DISK_DB && code != VORN_ERR_REQ_REFUSED &&
        code != VORN_ERR_FIELD_SCHEMA_VERSION) {
        return "";
    }
    // The server's own tables are described by no type: a refusal of one
    // is for what it is, and any other refusal has nothing to do with it.
    if (isServerTableName(table.c_str())) {
        return code == VORN_ERR_REQ_REFUSED ? table + " is one of the server's own tables, which no client request "
                                                      "reads or writes"
                                            : "";
    }
    // Without the node's descriptions nothing is known of any table.
    std::vector<ObjectType> types;
    if (loadObjectTypes(objectsPath(), &types) != 0 || types.empty()) {
        return "";
    }
    return explainTable(types, table, columns);
}

// An open of the name sent to the node, its answer in *r: the call's result;
// *built is false (and nothing sent) when the name makes no request.
s32 callOpen(const CommandArgs &a, const std::string &name, Reply *r, bool *built)
{
    ARCHIVE_OBJ_S *open = openDbDesArch(name.c_str());
    *built = open != nullptr;
    if (open == nullptr) {
        return -1;
    }
    s32 ret = Client::callArchive(a.node(), VORN_OP_OPEN_DB, open, a.timeout, r);
    freeArchiveObj(open);
    return ret;
}

}  // namespace

bool openedDbId(const CommandArgs &a, const std::string &name, s32 *dbId)
{
    Reply r;
    bool built = false;
    return callOpen(a, name, &r, &built) == 0 && dbIdOfAnswer(r, dbId);
}

namespace {

// An open refused for its name says the rule names follow.
std::string openHint(const void *request, s32 code)
{
    const auto &name = *static_cast<const std::string *>(request);
    return (code == VORN_ERR || code == VORN_ERR_REQ_REFUSED) && !vornIsDbName(name.c_str()) ? dbNameRuleWords() : "";
}

}  // namespace

// A whole number is an id; anything else a name, whose id an open finds.
int resolveDb(const CommandArgs &a, const std::string &text, s32 *dbId)
{
    // A request on the database follows: the node is reached now, so the
    // request is built with this process's own sid (a write's serial id
    // names it, and the server takes it only from that sender).
    (void)a.node();
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (!text.empty() && *end == 0) {
        if (v < -2147483647L || v > 2147483647L) {
            fprintf(stderr, "vornc: database id %s is out of range\n", text.c_str());
            return EXIT_FAILED;
        }
        *dbId = static_cast<s32>(v);
        setTableLookupPlace(a.node(), a.timeout, *dbId);
        return EXIT_ANSWERED;
    }
    Reply r;
    bool built = false;
    s32 ret = callOpen(a, text, &r, &built);
    if (!built) {
        fprintf(stderr, "vornc: bad database name: %s\n", text.c_str());
        return EXIT_FAILED;
    }
    if (ret != 0) {
        return reportCall(ret, a);
    }
    if (!dbIdOfAnswer(r, dbId)) {
        s32 code = 0;
        (void)errorOfAnswer(r, &code);
        std::string why = openHint(&text, code);
        printf("database %s: %s%s%s\n", text.c_str(), describeAnswer(r).c_str(), why.empty() ? "" : "\n  ",
               why.c_str());
        return EXIT_FAILED;
    }
    setTableLookupPlace(a.node(), a.timeout, *dbId);
    return EXIT_ANSWERED;
}

namespace {

// A create as asked: name and type, and the parent of a view or whether
// the database is virtual.
struct CreateAsked {
    const std::vector<std::string> &words;
    const std::string &parent;  // empty: no view
    bool virtualDb;
};

// What a refused create got wrong: the name, by the rule the server applies
// (vornIsDbName), or the type, by the object descriptions; else a view's
// parent, or a virtual database's table names.
std::string createHint(const void *request, s32 code)
{
    const auto &asked = *static_cast<const CreateAsked *>(request);
    const std::vector<std::string> &words = asked.words;
    if (code != VORN_ERR && code != VORN_ERR_REQ_REFUSED) {
        return "";
    }
    if (!vornIsDbName(words[0].c_str())) {
        return dbNameRuleWords();
    }
    std::vector<ObjectType> types;
    if (loadObjectTypes(objectsPath(), &types) != 0 || types.empty()) {
        return ownDbRefusalHint(words[0], words[1], code);
    }
    for (const ObjectType &t : types) {
        if (t.name == words[1]) {
            return !asked.parent.empty() ? explainViewParent(asked.parent, words[1])
                   : asked.virtualDb     ? explainVirtualNames(types, words[1])
                                         : ownDbRefusalHint(words[0], words[1], code);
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
    CreateAsked asked{a.args, parent, virtualDb};
    return send(a, VORN_OP_CREATE_DB,
                createDbDesArch(a.args[0].c_str(), a.args[1].c_str(), storeType, view ? parent.c_str() : nullptr, 0,
                                view ? tables.c_str() : nullptr, virtualDb ? 1 : 0),
                printAnswer, createHint, &asked);
}

// A delete of a database is answered busy only while views name it as
// their parent: they hang on it until they are deleted.
std::string deleteHint(const void *request, s32 code)
{
    const auto &name = *static_cast<const std::string *>(request);
    return code == VORN_ERR_DB_BUSY ? "view databases hang on " + name + " (made with --view " + name +
                                          "): delete them first"
                                    : "";
}

int cmdDeleteDb(CommandArgs &a)
{
    if (a.args.size() != 1) {
        return refuse("deletedb needs a database name", "deletedb NAME");
    }
    return send(a, VORN_OP_DELETE_DB, deleteDbDesArch(a.args[0].c_str()), printAnswer, deleteHint, &a.args[0]);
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
    return send(a, VORN_OP_OPEN_DB, openDbDesArch(a.args[0].c_str()), printOpenAnswer, openHint, &a.args[0]);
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
    const std::string &table = first.object.empty() ? first.table : first.object;
    if (code == VORN_ERR_KEY_NOT_EXIST && first.opcode == VORN_OP_DELETE_TABLE) {
        return explainDeleteTable(first.table, first.object);
    }
    std::string why = explainRefusal(table, columns, code);
    if (why.empty() && code == VORN_ERR_NOT_DISK_DB && !isServerTableName(table.c_str())) {
        std::vector<ObjectType> types;
        (void)loadObjectTypes(objectsPath(), &types);
        return explainAbsentTable(types, first.table, true);
    }
    if (!why.empty() || code != VORN_ERR_REQ_REFUSED || isServerTableName(table.c_str())) {
        return why;
    }
    // Every name is described: a key or value longer than its column
    // holds is what did not fit.
    std::vector<ObjectType> types;
    if (loadObjectTypes(objectsPath(), &types) != 0) {
        return "";
    }
    std::vector<WrittenCell> cells;
    std::vector<std::pair<std::string, std::string>> written;
    for (const SetOperation &op : ops) {
        if (!op.column.empty()) {
            cells.push_back({op.column, op.value});
            written.emplace_back(op.column, op.value);
        }
    }
    why = explainTooLong(types, table, first.key, cells, code);
    return why.empty() ? explainServedTooLong(table, first.key, written) : why;
}

// A table command as asked: its one operation and its database.
struct TableCommandAsked {
    std::vector<SetOperation> ops;
    s32 dbId;
};

// A virtual database's tables are its type's; any other refusal is said as
// a write's.
std::string tableCommandHint(const void *request, s32 code)
{
    const auto &asked = *static_cast<const TableCommandAsked *>(request);
    std::string why = code == VORN_ERR_NOT_DISK_DB ? explainVirtualTableCommand(asked.dbId) : "";
    return why.empty() ? setHint(&asked.ops, code) : why;
}

// A table command: DB TABLE and, for a table created under a new name, the
// described object whose layout it has (as a third word or --object).
int tableCommand(CommandArgs &a, const char *text, u64 opcode)
{
    s32 dbId = 0;
    std::string object;
    bool named = takeText(a.args, "--object", &object);
    if (a.args.size() < 2 || a.args.size() > (named ? 2u : 3u)) {
        return refuse("a database (name or id), a table and at most one object are needed", text);
    }
    if (a.args.size() == 3) {
        object = a.args[2];
    }
    int rc = resolveDb(a, a.args[0], &dbId);
    if (rc != EXIT_ANSWERED) {
        return rc;
    }
    TableCommandAsked asked{{SetOperation{opcode, a.args[1], "", "", "", object}}, dbId};
    return send(a, VORN_OP_SET, buildSetRequest(dbId, asked.ops), printAnswer, tableCommandHint, &asked);
}
int cmdCreateTable(CommandArgs &a)
{
    return tableCommand(a, "createtable DB TABLE [OBJECT | --object OBJECT]", VORN_OP_CREATE_TABLE);
}
int cmdDeleteTable(CommandArgs &a)
{
    return tableCommand(a, "deletetable DB TABLE [OBJECT | --object OBJECT]", VORN_OP_DELETE_TABLE);
}

const char kSetUsage[] = "set DB insert|update TABLE KEY COLUMN VALUE [COLUMN VALUE]... | set DB delete TABLE KEY"
                         "  [--object OBJECT]  |  set DB --stdin";

// Writes a stream keeps in flight at once: enough to cover the round trip
// of each, few enough for the server's queues of one database.
constexpr size_t kStdinWritesInFlight = 32;
// How long a stream whose master was lost waits for another to serve: a
// failover takes seconds, longer with many databases.
constexpr u32 kStreamFailoverWaitSec = 60;

// One line of standard input in the window: its number, and its write or
// why it is none.
struct StdinLine {
    unsigned number = 0;
    std::vector<SetOperation> ops;
    std::string why;        // not empty: the line is no write
    std::vector<u8> bytes;  // the request
    u16 sentTo = 0;         // the node it was last sent to
};

// What one write touches: its table and key (keys compared without case,
// as a server may store them).
std::vector<std::string> touchedKeys(const std::vector<SetOperation> &ops)
{
    std::vector<std::string> keys;
    for (const SetOperation &op : ops) {
        std::string k = op.table + '\x1f' + op.key;
        std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return (char)tolower(c); });
        keys.push_back(k);
    }
    return keys;
}

// A line of standard input made a write: its request built, or why not.
StdinLine readLine(unsigned number, const std::string &text, s32 dbId, const std::string &object, bool *blank)
{
    StdinLine line;
    line.number = number;
    std::vector<std::string> words;
    *blank = splitWords(text, &words, &line.why) && words.empty();
    if (*blank) {
        return line;
    }
    if (line.why.empty() && !parseWrite(words, object, false, &line.ops, &line.why)) {
        line.ops.clear();
    }
    if (line.why.empty()) {
        ARCHIVE_OBJ_S *archive = buildSetRequest(dbId, line.ops);
        if (Client::encode(archive, &line.bytes) != 0 || line.bytes.size() > RPM_MAX_MSG_LEN) {
            line.why = "the write cannot be made into a request (a value too long for a message?)";
        }
        freeArchiveObj(archive);
    }
    return line;
}

// Requests from standard input, one a line in the words of one write, kept
// in flight together (a window of them); each answered on one line of its
// own, in input order ("LINE: ok" or the refusal and why); the exit status
// is the worst. The stream follows the master across a failover: the writes
// in flight when it was lost answer "no answer" (each may or may not have
// been applied), and the next one goes to the new master once it serves.
int setFromStdin(const CommandArgs &a, s32 dbId, const std::string &object)
{
    int worst = EXIT_ANSWERED;
    MasterFollower follower(a.node(), followsMaster(), [] {
        fprintf(stderr, "vornc: the master stopped serving; looking for the serving master (at most %u s)\n",
                kStreamFailoverWaitSec);
        return findMasterAgain(kStreamFailoverWaitSec);
    });
    bool gaveUp = false;
    // The lines not yet answered; the first is line index firstLine.
    std::deque<StdinLine> lines;
    size_t firstLine = 0;
    RequestWindow::Hooks hooks;
    hooks.start = [&](size_t index, RequestWindow::Done done) {
        // A write sent again is the same bytes with the same serial id: the
        // server answers a copy of a write it applied with that outcome.
        StdinLine &line = lines[index - firstLine];
        int node = follower.target();
        if (node < 0) {
            gaveUp = true;
            return false;
        }
        line.sentTo = static_cast<u16>(node);
        struct Sent {
            RequestWindow::Done done;
            MasterFollower *follower;
            u16 node;
        };
        auto *context = new Sent{std::move(done), &follower, line.sentTo};
        auto onAck = [](s32 result, void *ackMsg, void *ctx) {
            std::unique_ptr<Sent> sent(static_cast<Sent *>(ctx));
            Outcome o;
            o.result = Client::takeAnswer(result, ackMsg, &o.reply);
            sent->follower->outcome(sent->node, o);
            sent->done(std::move(o));
        };
        if (Client::send(line.sentTo, VORN_OP_SET, line.bytes.data(), (u32)line.bytes.size(), a.timeout, onAck,
                         context) != 0) {
            follower.outcome(line.sentTo, Outcome{});
            delete context;
            return false;
        }
        return true;
    };
    hooks.again = [&](const Outcome &o) {
        s32 code = 0;
        return (o.result == 0 && errorOfAnswer(o.reply, &code) && code == VORN_ERR_IN_PROCESS) || follower.again(o);
    };
    hooks.say = [&](size_t index, const Outcome &o) {
        StdinLine &line = lines[index - firstLine];
        printf("%u: ", line.number);
        int rc = EXIT_FAILED;
        if (!line.why.empty()) {
            printf("%s\n", line.why.c_str());
        } else if (gaveUp && o.result == VORNC_ERROR) {
            printf("not sent: no node serves as master\n");
            rc = EXIT_NO_ANSWER;
        } else if (o.result != 0) {
            rc = reportCallTo(o.result, line.sentTo, a.timeout);
        } else {
            rc = sayAnswer(o.reply, printAnswer, setHint, &line.ops, "; ");
        }
        fflush(stdout);
        worst = std::max(worst, rc);
        lines.pop_front();
        firstLine++;
    };
    RequestWindow window(kStdinWritesInFlight, hooks);
    std::string text;
    for (unsigned number = 1; !gaveUp && std::getline(std::cin, text); number++) {
        bool blank = false;
        StdinLine line = readLine(number, text, dbId, object, &blank);
        if (blank) {
            continue;
        }
        bool write = line.why.empty();
        std::vector<std::string> keys = write ? touchedKeys(line.ops) : std::vector<std::string>{};
        lines.push_back(std::move(line));
        window.add(std::move(keys), write);
    }
    window.finish();
    if (gaveUp) {
        fprintf(stderr, "vornc: the writes stopped: no node served as master within %u s; the lines after the last "
                        "one answered were not sent\n", kStreamFailoverWaitSec);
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
    if (why.empty() && code == VORN_ERR_NOT_DISK_DB) {
        // Answered to a scan only for a table the database's file lacks.
        std::vector<ObjectType> types;
        (void)loadObjectTypes(objectsPath(), &types);
        why = explainAbsentTable(types, scan.table, false);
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
    {"createtable",
     "createtable DB TABLE [OBJECT | --object OBJECT]   create a table (a new name takes OBJECT's layout)",
     cmdCreateTable},
    {"deletetable",
     "deletetable DB TABLE [OBJECT | --object OBJECT]   delete a table (one created under a new name is\n"
     "                           named with the OBJECT it was created from)",
     cmdDeleteTable},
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
