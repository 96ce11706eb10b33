/*
 * Turns numbers from the server's answers into text for the user. Result codes, server states and
 * log statuses each have a constant table that is searched row by row, and a number without a row
 * still gets a sentence that shows it or says it is unknown. Times go through the C library's
 * local-time conversion, with the bare seconds as the way out when that fails. Nothing here keeps
 * state between calls, and the functions that return a plain pointer hand out string literals,
 * which the caller must not free.
 */
#include "tools/vornc/vornc_result.h"

#include <time.h>

#include "server/proto/vorn_msg_code.h"

namespace vornc {
namespace {

// name repeats the spelling of the constant in code as text, so a renamed constant needs both
// changed.
struct CodeRow {
    s32 code;
    const char *name;
    const char *words;
};

// Code 14 is answered by a flush of a database that is no view database; it
// is written as a number here.
constexpr CodeRow kCodes[] = {
    {VORN_OK, "VORN_OK", "success"},
    {VORN_ERR, "VORN_ERR", "refused without a more precise reason"},
    {VORN_ERR_DB_WRITE, "VORN_ERR_DB_WRITE",
     "the database file reported an error (SQLite, applying a write or running a read)"},
    {VORN_ERR_DB_EXIST, "VORN_ERR_DB_EXIST", "a database of that name already exists"},
    {VORN_ERR_DB_NOT_EXIST, "VORN_ERR_DB_NOT_EXIST", "no such database"},
    {VORN_ERR_DB_BUSY, "VORN_ERR_DB_BUSY", "the database is busy or not ready; try again later"},
    {VORN_ERR_KEY_EXIST, "VORN_ERR_KEY_EXIST", "the key (or table) already exists"},
    {VORN_ERR_KEY_NOT_EXIST, "VORN_ERR_KEY_NOT_EXIST", "no row has that key (or, deleting a table, no such table)"},
    {VORN_ERR_DB_CLOSE, "VORN_ERR_DB_CLOSE", "the database could not be closed"},
    {VORN_ERR_VERSION_MISMATCH, "VORN_ERR_VERSION_MISMATCH", "the record version does not match"},
    {VORN_ERR_SUB_VIR_DB_NOT_EXIST, "VORN_ERR_SUB_VIR_DB_NOT_EXIST",
     "the virtual database of the subscription does not exist"},
    {VORN_ERR_SUB_REGISTERED, "VORN_ERR_SUB_REGISTERED", "the subscription is already registered"},
    {VORN_ERR_NOT_DISK_DB, "VORN_ERR_NOT_DISK_DB",
     "not a disk database, or the table does not exist there or may not be modified"},
    {VORN_ERR_PARENT_DB_NOT_EXIST, "VORN_ERR_PARENT_DB_NOT_EXIST", "the parent of the view database does not exist"},
    {VORN_ERR_NOT_VIEW_DB, "VORN_ERR_NOT_VIEW_DB", "the database is not a view database"},
    {VORN_ERR_DEL_SUB_VIR_DB_NOT_EXIST, "VORN_ERR_DEL_SUB_VIR_DB_NOT_EXIST",
     "the virtual database of the cancelled subscription does not exist"},
    {VORN_ERR_VIR_DB_MAX, "VORN_ERR_VIR_DB_MAX", "the type has reached its number of virtual databases"},
    {VORN_ERR_UPGRADE_SRC_VERSION, "VORN_ERR_UPGRADE_SRC_VERSION",
     "upgrading the table is not allowed from the running version"},
    {VORN_ERR_TABLE_SCHEMA_VERSION, "VORN_ERR_TABLE_SCHEMA_VERSION", "the table's schema version check failed"},
    {VORN_ERR_FIELD_SCHEMA_VERSION, "VORN_ERR_FIELD_SCHEMA_VERSION",
     "the table has no such column, or the column is newer than the service schema version"},
    {VORN_ERR_REQ_REFUSED, "VORN_ERR_REQ_REFUSED",
     "the server does not accept the request as asked: a name, store type, key or value that does not fit its "
     "rules or the described column, an option it does not support, or what a client may not reach (a server "
     "table, a function outside the allowed list, a query inside a condition)"},
    {VORN_ERR_DB_MAX, "VORN_ERR_DB_MAX", "no room for one more disk database (consensus instances used up)"},
    {VORN_ERR_QUERY_LIMIT, "VORN_ERR_QUERY_LIMIT", "the scan ran past the time or memory bound of one statement"},
    {VORN_ERR_NOT_WORKING, "VORN_ERR_NOT_WORKING", "the server is not serving (neither normal nor upgrading)"},
    {VORN_ERR_UNKNOWN_OPCODE, "VORN_ERR_UNKNOWN_OPCODE", "the server knows or serves no such request"},
    {VORN_ERR_NOT_MASTER, "VORN_ERR_NOT_MASTER", "this node is not the master; only the master serves requests"},
    {VORN_ERR_IN_PROCESS, "VORN_ERR_IN_PROCESS", "the target is still being processed; try again"},
    {VORN_ERR_ON_UPGRADE, "VORN_ERR_ON_UPGRADE", "not allowed while the system is being upgraded"},
    {VORN_ERR_SUB_LAG, "VORN_ERR_SUB_LAG", "the subscriber lags too far behind"},
    {VORN_ERR_ALREADY_DONE, "VORN_ERR_ALREADY_DONE", "already done"},
    {VORN_ERR_SESSION_EPOCH, "VORN_ERR_SESSION_EPOCH", "the client session epoch does not match"},
    {VORN_ERR_EXPORT_TRANSFER, "VORN_ERR_EXPORT_TRANSFER", "the export file could not be sent to the client"},
};

// Returns a pointer into the constant table, valid for the whole run, or null for a code without a
// row; callers must test for null. The search stops at the first match, so a second row with the
// same code would never be seen.
const CodeRow *rowOf(s32 code)
{
    for (const CodeRow &r : kCodes) {
        if (r.code == code) {
            return &r;
        }
    }
    return nullptr;
}

// The words follow the number directly in the finished text, so they are written to read on from
// "state 3".
struct StateRow {
    u16 state;
    const char *words;
};

// The status query is answered with the server's state only by the serving
// master; every other node answers 4.
constexpr StateRow kStates[] = {
    {1, "initialising"},
    {2, "ready (not serving)"},
    {3, "normal (serving master)"},
    {4, "not serving as master (every node but the serving master answers 4, whatever its own state; "
        "vorn_cluster status shows each node's own state)"},
    {5, "configuring (master, not serving yet)"},
    {6, "upgrade (serving master)"},
};

}  // namespace

// State 2 gives "state 2 ready (not serving)"; a number without a row, such as 9, gives "state 9
// unknown". The master search message puts this text inside its own parentheses.
std::string describeStatusAnswer(u16 state)
{
    for (const StateRow &r : kStates) {
        if (r.state == state) {
            return "state " + std::to_string(state) + " " + r.words;
        }
    }
    return "state " + std::to_string(state) + " unknown";
}

std::string describeTime(u64 seconds)
{
    // localtime_r takes a time_t, so the unsigned count is converted here; the texts below print
    // the original seconds, not the converted value.
    time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    // Date, time and the spaces take 20 characters for a four-digit year, which leaves 43 for the
    // zone name and one for the terminator.
    char text[64] = "";
    // The order matters: strftime may read the broken-down time only after localtime_r has filled
    // it. strftime returns 0 when the result does not fit, and the contents of text are then not
    // to be used, so both failures fall back to the seconds alone.
    if (localtime_r(&t, &local) == nullptr || strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S %Z", &local) == 0) {
        return std::to_string(seconds) + " s since 1970";
    }
    return std::string(text) + " (" + std::to_string(seconds) + " s since 1970)";
}

// The two numbers are independent: version is printed as it is, and seconds goes through
// describeTime and so shares its fallback.
std::string describeSchemaVersion(u32 version, u64 seconds)
{
    return "schema version " + std::to_string(version) + ", server time " + describeTime(seconds);
}

namespace {

// status is signed like the parameter it is compared with, so a negative answer is compared and
// printed as such.
struct LogStatusRow {
    s32 status;
    const char *words;
};

// Every node but master and slave holds no consensus copies and answers 1.
constexpr LogStatusRow kLogStatus[] = {
    {1, "every database has applied all its agreed writes (its snapshot version equals its consensus version; a "
        "node that is neither master nor slave always answers so)"},
    {0, "some database has not applied all its agreed writes yet (its snapshot version differs from its consensus "
        "version): asked again it may agree; vornc versions shows each database's"},
};

}  // namespace

// Only 1 and 0 have rows. Another value, say 7, is not folded into "not applied yet" but printed
// with the remark that its meaning is not known.
std::string describeLogStatus(s32 status)
{
    for (const LogStatusRow &r : kLogStatus) {
        if (r.status == status) {
            return "log status " + std::to_string(status) + ": " + r.words;
        }
    }
    return "log status " + std::to_string(status) + ": no meaning is known for this status";
}

// The fallback is a word and not null, so the result can be joined to a string or printed without
// a test.
const char *resultCodeName(s32 code)
{
    const CodeRow *r = rowOf(code);
    return r != nullptr ? r->name : "unknown";
}

const char *resultCodeWords(s32 code)
{
    const CodeRow *r = rowOf(code);
    return r != nullptr ? r->words : "no meaning is known for this code";
}

// Looks the code up twice, once for the name and once for the words. Both lookups have their own
// fallback, so a code without a row reads "error unknown (N): no meaning is known for this code",
// with the number kept for the reader.
std::string describeResultCode(s32 code)
{
    // The first literal is made a std::string because two plain character pointers cannot be
    // joined with +.
    return std::string("error ") + resultCodeName(code) + " (" + std::to_string(code) + "): " + resultCodeWords(code);
}

// This is text only: no name is checked here, so a change of the rule itself has to be carried
// over into these words by hand.
const char *dbNameRuleWords()
{
    return "a database name has 1 to 31 letters, digits, _ . or - and starts with a letter, digit or _; it holds "
           "no .. and is none of vorn, VORN_DB_DEFAULT_NAME and ExportProductSN.ini";
}

}  // namespace vornc
