// What vornc says beside the server's answers: the outcome of an import, why
// an export or an instance command was refused, the backup commands' own
// words, the bytes a key or column holds, and the answers of the schema
// version and log status queries in words.
#include "tools/vornc/vornc_hints.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "server/proto/vorn_msg_code.h"
#include "tools/vornc/vornc_objects.h"
#include "tools/vornc/vornc_result.h"

namespace vornc {
namespace {

// The rows check only the telling part of a long sentence, so wording elsewhere can change freely.
// An empty part is found in any text, so a row's "never" must not be empty or its check would
// fail.
bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Each row gives an answer as opcode, code and request, with a phrase the text must hold and one
// it must not. The forbidden phrase usually belongs to a neighbouring branch of importOutcome(),
// so a row fails when the tests there are reordered.
TEST(VorncHints, AnImportSaysWhatItDidToTheDatabase)
{
    const ImportAsked existing {false, "cfg1", true};
    const ImportAsked fresh {false, "cfg2", false};
    // The name is filled in although all is set; the texts for every database must speak of "the
    // databases" and leave it out.
    const ImportAsked all {true, "VORN_DB_DEFAULT_NAME", false};
    struct Row {
        const char *what;
        u64 opcode;
        s32 code;
        ImportAsked asked;
        std::string says;
        std::string never;  // what this answer must not claim
        // The default lets the other rows leave the field out, which also tests the path where no
        // database is named as busy.
        std::string busyDb = "";  // the database the answer names as busy
    } rows[] = {
        {"into an existing database", VORN_OP_IMPORT, 0, existing,
         "cfg1 existed: the import replaced it, its rows are now the package's", "added"},
        {"a database new to the cluster", VORN_OP_IMPORT, 0, fresh, "cfg2 was new to the cluster: the import added it",
         "replaced it"},
        {"every database", VORN_OP_IMPORT, 0, all, "replaced the cluster's database of its name", "unchanged"},
        {"a step not answered, taken back", VORN_OP_IMPORT, VORN_ERR_DB_BUSY, existing,
         "the import failed and the database cfg1 is unchanged: a server did not answer a step in time", "replaced"},
        {"a server answered a database busy: every server answered", VORN_OP_IMPORT, VORN_ERR_DB_BUSY, all,
         "the import failed and the databases are unchanged: the database cfg7 was busy on a server (its writes in "
         "flight were not answered within 5 s",
         "did not answer", "cfg7"},
        {"a fetch failed, taken back", VORN_OP_IMPORT, VORN_ERR, existing,
         "the import failed and the database cfg1 is unchanged: a server could not fetch", "replaced"},
        {"a refused records' write, taken back", VORN_OP_IMPORT, VORN_ERR_REQ_REFUSED, all,
         "the import failed and the databases are unchanged", "could not be taken back"},
        {"not taken back", VORN_OP_IMPORT, VORN_ERR_IN_PROCESS, existing,
         "the import failed part-way and could not be taken back", "unchanged"},
        {"refused before any step", VORN_OP_ERROR, VORN_ERR_DB_BUSY, existing,
         "nothing was imported: the database cfg1 is unchanged", "failed part-way"},
        {"another import runs", VORN_OP_ERROR, VORN_ERR_IN_PROCESS, existing, "another import or restore runs",
         "failed part-way"},
    };
    // In the row with cfg7, "did not answer" must be absent: it comes from the table's reason for
    // the same VORN_ERR_DB_BUSY, which may be used only when no busy database is named.
    for (const Row &r : rows) {
        std::string text = importOutcome(r.opcode, r.code, r.asked, r.busyDb);
        EXPECT_TRUE(has(text, r.says)) << r.what << ": " << text;
        EXPECT_FALSE(has(text, r.never)) << r.what << ": " << text;
    }
}

// The full sentence is compared once, for the one code that gets a hint. The loop then checks that
// the hint stays empty for other failures, where calling the database "no disk database" would
// mislead.
TEST(VorncHints, AnExportOfADatabaseThatIsNotExportedSaysSo)
{
    EXPECT_EQ(exportRefusalHint("m1", VORN_ERR_NOT_DISK_DB),
              "m1 is no disk database: this kind of database (in-memory or view) is not exported; an export of all "
              "databases (--all) packs every disk database whose type allows it");
    EXPECT_TRUE(has(virtualNotExported("v1"), "v1 is a virtual database: this kind of database is not exported"));
    // Other codes say enough by themselves.
    for (s32 code : {VORN_ERR_DB_NOT_EXIST, VORN_ERR_DB_BUSY, VORN_ERR, VORN_ERR_EXPORT_TRANSFER}) {
        EXPECT_EQ(exportRefusalHint("d1", code), "") << code;
    }
}

// VORN_ERR_DB_NOT_EXIST appears three times with three different texts, which shows that the
// command and the opcode are both part of the lookup. The backup row passes VORN_OP_ERROR although
// its table entry has opcode 0, so it also covers the wildcard.
TEST(VorncHints, TheBackupCommandsSayWhatTheirCodesMeanThere)
{
    struct Row {
        ManageCommand command;
        u64 opcode;
        s32 code;
        const char *words;  // null: the code's general words hold
    } rows[] = {
        {ManageCommand::BACKUP_CFG, VORN_OP_ERROR, VORN_ERR_DB_NOT_EXIST, "no configuration database to back up"},
        {ManageCommand::RESTORE_CFG, VORN_OP_ERROR, VORN_ERR_DB_NOT_EXIST,
         "the master's process has recorded no configuration-database backup (backupcfg makes one)"},
        {ManageCommand::RESTORE_CFG, VORN_OP_IMPORT, VORN_ERR_DB_NOT_EXIST,
         "no configuration database to restore on a server"},
        // A restore a server did not answer changed nothing; one that failed
        // once the records were written may have left either rows.
        {ManageCommand::RESTORE_CFG, VORN_OP_IMPORT, VORN_ERR_DB_BUSY,
         "a server did not answer a step in time or could not be reached (a node restarting or leaving?): nothing "
         "was restored, the configuration databases are unchanged"},
        {ManageCommand::RESTORE_CFG, VORN_OP_IMPORT, VORN_ERR_IN_PROCESS,
         "the restore failed once the records named the restored copies: once the cluster has configured every "
         "node again, the configuration databases hold either their rows from before or the backup's (the "
         "master's log names the failed step)"},
        // The code that means "already exists" is never read as "none".
        {ManageCommand::BACKUP_CFG, VORN_OP_ERROR, VORN_ERR_DB_EXIST, nullptr},
        {ManageCommand::BACKUP_CFG, VORN_OP_ERROR, VORN_ERR, nullptr},
    };
    for (const Row &r : rows) {
        const char *got = manageOwnWords(r.command, r.opcode, r.code);
        // Null is a result of its own here: it tells the caller to fall back on the general words,
        // so the rows that expect it check for it directly.
        if (r.words == nullptr) {
            EXPECT_EQ(got, nullptr) << r.code;
        } else {
            // Ends the test at a missing row, before the pointer is compared as a string.
            ASSERT_NE(got, nullptr) << r.code;
            EXPECT_STREQ(got, r.words);
        }
    }
    // The general words of the code agree with the command's own.
    EXPECT_TRUE(has(resultCodeWords(VORN_ERR_DB_NOT_EXIST), "no such database"));
}

// Covers both lookups that explain a refused request: by option and code for stop, start and
// restart, and by database name and type for requests naming a database.
TEST(VorncHints, AnInstanceCommandRefusedForItsOptionSaysTheOptionIsNotSupported)
{
    EXPECT_TRUE(has(instanceRefusalHint(1, VORN_ERR_REQ_REFUSED), "the option is not supported"));
    EXPECT_FALSE(has(instanceRefusalHint(1, VORN_ERR_REQ_REFUSED), "value"));
    EXPECT_TRUE(has(instanceRefusalHint(0, VORN_ERR_REQ_REFUSED), "keeps for itself"));
    // The server's own databases and types, refused to a client's requests.
    for (const char *name : {"vorn_metadata.db", "vorn_vir_metadb", "realdb_vir_real_database_0"}) {
        EXPECT_TRUE(has(ownDbRefusalHint(name, "", VORN_ERR_REQ_REFUSED), "keeps for itself")) << name;
        // The name alone is not enough: with any code but VORN_ERR_REQ_REFUSED the hint stays
        // empty, even for the server's own databases.
        EXPECT_EQ("", ownDbRefusalHint(name, "", VORN_ERR)) << name;
    }
    // An ordinary name without a type gives nothing; the next check adds a type to the same name,
    // so the words there can come only from the type.
    EXPECT_EQ("", ownDbRefusalHint("d1", "", VORN_ERR_REQ_REFUSED));
    EXPECT_TRUE(has(ownDbRefusalHint("d1", "vir_real_database", VORN_ERR_REQ_REFUSED), "--virtual"));
    EXPECT_TRUE(has(instanceRefusalHint(0, VORN_ERR_REQ_REFUSED), "could not read the command"));
    // VORN_ERR_DB_BUSY has a row for option 0 only, so this fails if the option is dropped from
    // the comparison.
    EXPECT_EQ(instanceRefusalHint(1, VORN_ERR_DB_BUSY), "");
    // A stop or restart refused on a node that is not the master says how a
    // node's copies are taken down; a busy one what it waits for.
    EXPECT_TRUE(has(instanceRefusalHint(0, VORN_ERR_NOT_MASTER), "master's copy only"));
    EXPECT_TRUE(has(instanceRefusalHint(0, VORN_ERR_NOT_MASTER), "scripts/cluster kill N"));
    EXPECT_TRUE(has(instanceRefusalHint(0, VORN_ERR_DB_BUSY), "an import or restore holds it"));
    // The general words of 20 name an option not supported beside names,
    // keys and values.
    EXPECT_TRUE(has(resultCodeWords(VORN_ERR_REQ_REFUSED), "an option it does not support"));
}

// The lengths sit on both sides of each bound: 256 bytes fit the value column and 257 do not, and
// a key of 33 bytes is one too many for 32.
TEST(VorncHints, AKeyOrValueLongerThanItsColumnIsToldWithTheBytesTheColumnHolds)
{
    ObjectTable param;
    param.name = "cfg_param";
    param.key = "name";
    param.keyBytes = 32;
    param.columns = {"name", "value", "count"};
    // Matched by position with columns above: name holds 32 bytes, value 256, and the 0 for count
    // means no bound, so its 300 digits must pass without a word.
    param.columnBytes = {32, 256, 0};
    const std::vector<ObjectType> types {{"cfg_database", {param}}};
    const std::string v286(286, 'x');
    struct Row {
        const char *what;
        std::string key;
        std::vector<WrittenCell> cells;
        s32 code;
        std::string says;
    } rows[] = {
        {"a value too long", "k", {{"value", v286}}, VORN_ERR_REQ_REFUSED,
         "column value holds 256 bytes; the value is 286 bytes"},
        {"a key too long", std::string(40, 'k'), {{"value", "a"}}, VORN_ERR_REQ_REFUSED,
         "key column name holds 32 bytes; the key is 40 bytes"},
        {"both", std::string(33, 'k'), {{"value", std::string(257, 'v')}}, VORN_ERR_REQ_REFUSED,
         "key column name holds 32 bytes; the key is 33 bytes; column value holds 256 bytes; the value is 257 "
         "bytes"},
        {"a value that fits exactly", "k", {{"value", std::string(256, 'v')}}, VORN_ERR_REQ_REFUSED, ""},
        {"an integer column has no byte bound here", "k", {{"count", std::string(300, '9')}}, VORN_ERR_REQ_REFUSED,
         ""},
        {"another code", "k", {{"value", v286}}, VORN_ERR_KEY_EXIST, ""},
        {"a table not described", "k", {{"value", v286}}, VORN_ERR_REQ_REFUSED, ""},
    };
    for (const Row &r : rows) {
        // The row is recognised by its label, so the two strings must stay the same. If the label
        // changed in one place only, the lookup would find cfg_param and report the 286-byte value
        // where the row expects an empty text.
        const std::string table = std::string(r.what) == "a table not described" ? "other" : "cfg_param";
        // The whole text is compared, not a part of it, so the order (key before cells) and the ";
        // " between two findings are fixed here too.
        EXPECT_EQ(explainTooLong(types, table, r.key, r.cells, r.code), r.says) << r.what;
    }
}

// Writes a small description to a temporary file and loads it, to check where the bounds that
// explainTooLong() relies on come from.
TEST(VorncHints, TheDescriptionsGiveTheBytesOfTextColumnsOnly)
{
    // mkstemp() writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal; afterwards it holds the path that is loaded and unlinked.
    char tmpl[] = "/tmp/vornc_objects.XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // The last number of an attr line is expected as the bound for t_key (64) and t_text (256),
    // while the 4 of t_count must come out as 0, meaning no bound.
    const std::string desc = "type t_database priority 3 export 1\n"
                             "table t_item key t_key case 1\n"
                             "attr t_key 8 64\n"
                             "attr t_count 2 4\n"
                             "attr t_text 8 256\n";
    ASSERT_EQ(write(fd, desc.data(), desc.size()), (ssize_t)desc.size());
    close(fd);
    std::vector<ObjectType> types;
    ASSERT_EQ(loadObjectTypes(tmpl, &types), 0);
    // Removed before the checks below, as a failing ASSERT there leaves the test at once.
    unlink(tmpl);
    ASSERT_EQ(types.size(), 1u);
    ASSERT_EQ(types[0].tables.size(), 1u);
    const ObjectTable &t = types[0].tables[0];
    // The table line only names t_key as its key; the 64 comes from the attr line of that column.
    EXPECT_EQ(t.keyBytes, 64u);
    EXPECT_EQ(t.columns, (std::vector<std::string> {"t_key", "t_count", "t_text"}));
    EXPECT_EQ(t.columnBytes, (std::vector<u64> {64, 0, 256}));
}

// The version text holds a time of day, so the time zone is fixed to UTC while it is checked and
// put back afterwards for the tests that run later in this process.
TEST(VorncHints, TheSchemaVersionAndLogStatusAreSaidInWords)
{
    const char *tz = getenv("TZ");
    // Copied because the setenv() below may invalidate the string getenv() returned. Later the
    // pointer is only compared with null, never read.
    std::string saved = tz != nullptr ? tz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(describeSchemaVersion(20170937, 1797537394),
              "schema version 20170937, server time 2026-12-17 19:56:34 UTC (1797537394 s since 1970)");
    // An unset TZ and an empty one are different settings, so a variable that was not there is
    // removed again and not set to "".
    if (tz != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    // Changing the variable alone is not enough: tzset() makes the C library take up the restored
    // zone.
    tzset();
    struct Row {
        s32 status;
        const char *starts;
        const char *says;
    } rows[] = {
        {1, "log status 1: ", "every database has applied all its agreed writes"},
        {0, "log status 0: ", "some database has not applied all its agreed writes yet"},
        {7, "log status 7: ", "no meaning is known"},
    };
    for (const Row &r : rows) {
        std::string text = describeLogStatus(r.status);
        // Position 0 makes this a prefix check: the number must open the text, also for 7, which
        // has no known meaning but still has to be shown to the user.
        EXPECT_EQ(text.rfind(r.starts, 0), 0u) << text;
        EXPECT_TRUE(has(text, r.says)) << text;
    }
}

}  // namespace
}  // namespace vornc
