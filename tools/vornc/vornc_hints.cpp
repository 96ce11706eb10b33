/*
 * Turns the code of a server's answer, and where it matters the answer's opcode and the names
 * asked for, into sentences for the user. Fixed tables hold the words that depend on the code
 * alone or on a code with a command or option; the other texts are put together around database,
 * table and column names. The functions keep no state between calls. Apart from importOutcome()
 * and virtualNotExported(), they return an empty string or null when they have nothing to add to
 * the code's general words.
 */
#include "tools/vornc/vornc_hints.h"

#include "server/proto/vorn_msg_code.h"

namespace vornc {
namespace {

// "the database NAME" or, for every database of a package, "the databases".
std::string theDatabase(const ImportAsked &asked)
{
    return asked.all ? "the databases" : "the database " + asked.name;
}

// Tests the same flag as theDatabase(), so that subject and verb agree: "the databases are", "the
// database cfg1 is".
std::string isOrAre(const ImportAsked &asked) { return asked.all ? " are" : " is"; }

// Why an import that ran its steps failed, by its code; the database is as
// it was before for each of them.
struct FailedImportRow {
    s32 code;
    // Appended after ": " in the middle of a sentence, so it starts in lower case and ends without
    // a full stop.
    const char *why;
};
// VORN_ERR_IN_PROCESS has no row because importOutcome() returns before it gets here: after that
// code the database may have changed, and these reasons follow the word "unchanged".
constexpr FailedImportRow kFailedImport[] = {
    {VORN_ERR_DB_BUSY, "a server did not answer a step in time or could not be reached (a node restarting or "
                       "leaving?): try again once every node serves"},
    {VORN_ERR, "a server could not fetch, unpack, check or copy the package (one made by export on this system?); "
               "the master's and the servers' logs name the step"},
    {VORN_ERR_REQ_REFUSED, "a step was refused: a package of several databases is imported under one name only "
                           "when it holds a database of that name (the master's log names the step and the "
                           "databases the package holds)"},
};

}  // namespace

// The order of the tests carries the meaning: success first, then a refusal before any step, then
// a failure that could not be taken back, and only then the failures that left the database as it
// was. Moving a later case up would claim "unchanged" where that is not known.
std::string importOutcome(u64 answerOpcode, s32 code, const ImportAsked &asked, const std::string &busyDb)
{
    if (code == 0) {
        if (asked.all) {
            return "each database of the package replaced the cluster's database of its name (its rows are now the "
                   "package's), or was added where the cluster had none";
        }
        // The answer does not tell a replacement from an addition, so the choice rests on
        // asked.existed, which has to describe the cluster as it was before the import ran.
        return asked.existed ? asked.name + " existed: the import replaced it, its rows are now the package's"
                             : asked.name + " was new to the cluster: the import added it";
    }
    // The opcode decides how a code reads. VORN_ERR_IN_PROCESS under another opcode means that a
    // different import holds the servers and this one did nothing; under VORN_OP_IMPORT it means
    // that this import broke off part-way.
    if (answerOpcode != VORN_OP_IMPORT) {
        // Refused before any step ran.
        return code == VORN_ERR_IN_PROCESS ? "another import or restore runs: nothing was imported; try again when "
                                             "it has ended"
                                           : "nothing was imported: " + theDatabase(asked) + isOrAre(asked) +
                                                 " unchanged";
    }
    // Has to return before the text below is built, since either set of rows may be in place here.
    if (code == VORN_ERR_IN_PROCESS) {
        return "the import failed part-way and could not be taken back: the servers keep its copies, which the "
               "records may name; once the cluster has configured every node again " +
               theDatabase(asked) + (asked.all ? " hold" : " holds") +
               " either the rows from before or the package's (the master's log names the failed step)";
    }
    std::string text = "the import failed and " + theDatabase(asked) + isOrAre(asked) + " unchanged";
    // With an empty busyDb the same code falls through to its row in kFailedImport, which blames a
    // server that did not answer. With "cfg7" the servers did answer, and the advice is to wait
    // for that database instead.
    if (code == VORN_ERR_DB_BUSY && !busyDb.empty()) {
        // Every server answered: one of them could not stop or restart this
        // database in time.
        return text + ": the database " + busyDb +
               " was busy on a server (its writes in flight were not answered within 5 s, or a stop, start or "
               "restart of it was running): try again once its writers pause or that command has ended";
    }
    // The loop does not stop at a match, so each code should keep a single row; a second one would
    // be appended as well. A code without a row leaves the sentence without a reason.
    for (const FailedImportRow &r : kFailedImport) {
        if (r.code == code) {
            text += std::string(": ") + r.why;
        }
    }
    return text;
}

std::string exportRefusalHint(const std::string &name, s32 code)
{
    if (code != VORN_ERR_NOT_DISK_DB) {
        return "";
    }
    return name + " is no disk database: this kind of database (in-memory or view) is not exported; an export of "
                  "all databases (--all) packs every disk database whose type allows it";
}

std::string virtualNotExported(const std::string &name)
{
    return name + " is a virtual database: this kind of database is not exported by name; an export of all "
                  "databases (--all) carries every virtual database with the real databases that hold it";
}

namespace {

struct OwnWordsRow {
    ManageCommand command;
    u64 answerOpcode;  // 0: whatever opcode the answer came with
    s32 code;
    const char *words;
};

// A restore is refused at once (an error answer) when the master's process
// recorded no backup; once its steps ran, a server without configuration
// databases ends it with the same code in the task's answer.
constexpr OwnWordsRow kOwnWords[] = {
    {ManageCommand::BACKUP_CFG, 0, VORN_ERR_DB_NOT_EXIST, "no configuration database to back up"},
    {ManageCommand::RESTORE_CFG, VORN_OP_ERROR, VORN_ERR_DB_NOT_EXIST,
     "the master's process has recorded no configuration-database backup (backupcfg makes one)"},
    {ManageCommand::RESTORE_CFG, VORN_OP_IMPORT, VORN_ERR_DB_BUSY,
     "a server did not answer a step in time or could not be reached (a node restarting or leaving?): nothing was "
     "restored, the configuration databases are unchanged"},
    {ManageCommand::RESTORE_CFG, VORN_OP_IMPORT, VORN_ERR_IN_PROCESS,
     "the restore failed once the records named the restored copies: once the cluster has configured every node "
     "again, the configuration databases hold either their rows from before or the backup's (the master's log "
     "names the failed step)"},
    {ManageCommand::RESTORE_CFG, VORN_OP_IMPORT, VORN_ERR_DB_NOT_EXIST,
     "no configuration database to restore on a server"},
};

// Both fields must match exactly. Option 0 is a real value here, one named database, and not a
// wildcard like opcode 0 in OwnWordsRow.
struct InstanceRow {
    u32 option;
    s32 code;
    const char *why;
};

constexpr InstanceRow kInstanceHints[] = {
    {1, VORN_ERR_REQ_REFUSED,
     "the option is not supported: the servers stop, start and restart one named database at a time, never every "
     "database at once"},
    {0, VORN_ERR_REQ_REFUSED,
     "the database is one the server keeps for itself (vorn_metadata.db, vorn_vir_metadb, the real databases of "
     "the virtual ones), which a client may not stop, start or restart; or the node could not read the command"},
    {0, VORN_ERR, "the node has no database of that name it can stop or start (an in-memory, view or virtual "
                  "database has no instance of its own), or the step failed: its log says which"},
    {0, VORN_ERR_NOT_MASTER,
     "stopdb and restartdb act on the master's copy only: on another node the copy is a member of the database's "
     "consensus, which would hold the master's writes; to take a node's copies down, take the node out "
     "(scripts/cluster kill N; restart N brings it back and copies it)"},
    {0, VORN_ERR_DB_BUSY,
     "the database is busy: another stop, start or restart of it is running, an import or restore holds it, or "
     "the writes in flight were not answered within 5 s; try again once that has ended"},
};

}  // namespace

const char *manageOwnWords(ManageCommand command, u64 answerOpcode, s32 code)
{
    // The first matching row wins, so a row with opcode 0 placed above a specific one for the same
    // command and code would hide it. The words are string literals: the caller may keep the
    // pointer and must not free it.
    for (const OwnWordsRow &r : kOwnWords) {
        if (r.command == command && r.code == code && (r.answerOpcode == 0 || r.answerOpcode == answerOpcode)) {
            return r.words;
        }
    }
    return nullptr;
}

std::string instanceRefusalHint(u32 option, s32 code)
{
    for (const InstanceRow &r : kInstanceHints) {
        if (r.option == option && r.code == code) {
            return r.why;
        }
    }
    return "";
}

std::string ownDbRefusalHint(const std::string &dbName, const std::string &createdType, s32 code)
{
    if (code != VORN_ERR_REQ_REFUSED) {
        return "";
    }
    static const char *const kOwnNames[] = {"vorn_metadata.db", "vorn_vir_metadb"};
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // "realdb_vir_real_database_0" passes, "my_realdb_1" does not.
    bool own = dbName.rfind("realdb_", 0) == 0;
    for (const char *n : kOwnNames) {
        own = own || dbName == n;
    }
    // The name is judged before the type, so a create that uses one of the server's own names is
    // told about the name, whatever type it gave.
    if (own) {
        return dbName + " is a database the server keeps for itself (vorn_metadata.db, vorn_vir_metadb, the "
                        "realdb_* databases holding the virtual ones): a client may open it, but never creates, "
                        "deletes, writes, reads or subscribes to it; a virtual database is reached by its own name";
    }
    if (!createdType.empty()) {
        return "only the server makes databases of type " + createdType +
               " (vorn_metadata and vorn_vir_metadata are its own; a type that holds virtual databases takes "
               "--virtual)";
    }
    return "";
}

namespace {

// For example, "column value", 256, "value" and 286 give "column value holds 256 bytes; the value
// is 286 bytes".
std::string tooLong(const std::string &what, u64 holds, const char *written, u64 got)
{
    return what + " holds " + std::to_string(holds) + " bytes; the " + written + " is " + std::to_string(got) +
           " bytes";
}

}  // namespace

// Looks the table up by name across all types; the first table of that name decides and the search
// ends there, even when nothing in it is too long.
std::string explainTooLong(const std::vector<ObjectType> &types, const std::string &table, const std::string &key,
                           const std::vector<WrittenCell> &cells, s32 code)
{
    if (code != VORN_ERR_REQ_REFUSED) {
        return "";
    }
    for (const ObjectType &type : types) {
        for (const ObjectTable &t : type.tables) {
            if (t.name != table) {
                continue;
            }
            std::string why;
            // A size of 0 means that no bound is known, so it is skipped and not read as "holds
            // nothing". The comparison is strict: a 32-byte key fits a 32-byte column.
            if (t.keyBytes != 0 && key.size() > t.keyBytes) {
                why = tooLong("key column " + t.key, t.keyBytes, "key", key.size());
            }
            for (const WrittenCell &cell : cells) {
                // columns and columnBytes are parallel lists matched by index; stopping at the
                // shorter one keeps both accesses in range. A cell whose column is not listed adds
                // nothing.
                for (size_t i = 0; i < t.columns.size() && i < t.columnBytes.size(); i++) {
                    if (t.columns[i] == cell.column && t.columnBytes[i] != 0 &&
                        cell.value.size() > t.columnBytes[i]) {
                        // The separator goes in only when something was already found, so a key of
                        // 33 bytes and a value of 257 are both reported, joined by "; ".
                        why += (why.empty() ? "" : "; ") + tooLong("column " + cell.column, t.columnBytes[i],
                                                                   "value", cell.value.size());
                    }
                }
            }
            return why;
        }
    }
    return "";
}

}  // namespace vornc
