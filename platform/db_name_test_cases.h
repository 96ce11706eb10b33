// Names a database may and may not have, as one table for the tests of every
// step that takes a name: admission, the paths and consensus log of the
// database, an import. Each step must take exactly the names vornIsDbName
// takes, so that no admitted create fails later for its name.
#ifndef VORN_PLATFORM_DB_NAME_TEST_CASES_H
#define VORN_PLATFORM_DB_NAME_TEST_CASES_H

namespace db_name_test {

struct DbNameCase {
    const char *name;
    bool ok;
};

inline constexpr DbNameCase kDbNameCases[] = {
    {"cfg1", true},
    {"a.b-c_9", true},
    {"0db", true},
    {"_x", true},
    {"x.", true},
    {"a.b.c", true},
    {"vorn1", true},
    {"abcdefghijabcdefghijabcdefghij1", true},  // 31 characters
    // A ".." anywhere: the consensus log's file name would hold it.
    {"a..b", false},
    {"x..", false},
    {"..", false},
    {".", false},
    {"../../x", false},
    // Characters a name may not hold, or may not begin with.
    {"a/b", false},
    {"a\\b", false},
    {"a b", false},
    {"x'", false},
    {"a\"b", false},
    {"caf\xc3\xa9", false},
    {"\xff\xfe", false},
    {"-a", false},
    {".a", false},
    {"", false},
    {"abcdefghijabcdefghijabcdefghij12", false},  // 32 characters
    // Names later steps read as all databases, or as the serial-number file
    // of an export package.
    {"vorn", false},
    {"VORN_DB_DEFAULT_NAME", false},
    {"ExportProductSN.ini", false},
};

}  // namespace db_name_test

#endif
