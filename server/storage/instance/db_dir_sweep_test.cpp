#include "server/storage/instance/db_dir_sweep.h"

#include <filesystem>
#include <fstream>

#include "server/storage/storage_test_support.h"

namespace {

using storage_test::StorageTest;

class DirSweep : public StorageTest {
protected:
    std::string store() const { return root_.path() + "/ORX/vorn/store"; }
    // A database directory holding its file (and its consensus log).
    void makeDbDir(const std::string &entry, const std::string &file) const
    {
        std::filesystem::create_directories(store() + "/" + entry);
        std::ofstream(store() + "/" + entry + "/" + file) << "x";
    }
    bool has(const std::string &entry) const { return std::filesystem::exists(store() + "/" + entry); }
};

// After the load, the directories of databases the metadata no longer lists
// go; those of listed databases (any import sequence), the metadata
// database's own and anything that is not a database directory stay.
TEST_F(DirSweep, OnlyTheDirectoriesOfUnlistedDatabasesGo)
{
    listDb(5, "disk_database", "kept");
    listDb(6, "cfg_database", "cfg2", DB_STORE_DISK, 7);
    struct Entry {
        const char *entry;
        const char *file;
        bool stays;
    } entries[] = {
        {"kept_0", "kept", true},
        {"cfg2_7", "cfg2", true},
        {"cfg2_6", "cfg2", true},
        {"vorn_metadata.db_0", "vorn_metadata.db", true},
        {"dd1_0", "dd1", false},
        {"gone_3", "paxos_gone", false},
        {"notes", "notes", true},
        {"odd_x", "odd", true},
        {"empty_0", "other", true},
    };
    for (const Entry &e : entries) {
        makeDbDir(e.entry, e.file);
    }
    EXPECT_EQ(2u, removeDirsOfUnlistedDbs());
    for (const Entry &e : entries) {
        EXPECT_EQ(e.stays, has(e.entry)) << e.entry;
    }
    EXPECT_EQ(0u, removeDirsOfUnlistedDbs());
}

}  // namespace
