/*
 * Deletes store directories whose database has no record in the instance registry. The sweep reads
 * the store root in full, turns each entry into a database name, and looks that name up under the
 * registry's read lock before removing the tree. It keeps no state of its own, so the registry
 * must be loaded first: with an empty one, each directory that passes the form check would go,
 * except the metadata database's.
 */
#include "server/storage/instance/db_dir_sweep.h"

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include <vector>

#include "platform/db_name.h"
#include "server/core/vorn_file_util.h"
#include "server/proto/vorn_log.h"
#include "server/storage/copies/db_path.h"
#include "server/storage/instance/db_inst.h"
#include "server/storage/storage_env.h"

namespace {

bool isDir(const std::string &path)
{
    // lstat does not follow links, so a symbolic link to a directory is not taken for a database
    // directory.
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

bool isListed(const std::string &name)
{
    // The 1 ends the walk and becomes its result; a full walk without a match gives 0.
    return forEachDbInstRead([&](const DbInstInfo &i) { return name == i.dbName ? 1 : 0; }) != 0;
}

}  // namespace

std::string dbNameOfStoreDir(const std::string &root, const std::string &entry)
{
    // Cutting at the last underscore keeps underscores inside names: "vorn_metadata.db_0" gives
    // "vorn_metadata.db", while "odd_x" fails the digit test and "notes" has no cut.
    size_t cut = entry.rfind('_');
    if (cut == std::string::npos || cut == 0 || cut + 1 == entry.size() ||
        entry.find_first_not_of("0123456789", cut + 1) != std::string::npos) {
        return "";
    }
    std::string name = entry.substr(0, cut);
    std::string dir = root + "/" + entry;
    if (!vornIsDbName(name.c_str()) || !isDir(dir) ||
        !(exists(dir + "/" + name) || exists(dir + "/" VORN_PAXOS_LOG_PREFIX + name))) {
        return "";
    }
    return name;
}

u32 removeDirsOfUnlistedDbs()
{
    char fixed[VORN_PATH_LEN] = {};
    getDbRunPath(DB_MEDIA_STORE, "", fixed, sizeof(fixed));
    if (fixed[0] == '\0') {
        return 0;
    }
    std::string root = storagePath(fixed);
    // Names are collected before anything is deleted, so the directory is not changed while it is
    // being read. If it cannot be opened the list stays empty and the result is 0.
    std::vector<std::string> entries;
    if (DIR *d = opendir(root.c_str())) {
        while (struct dirent *e = readdir(d)) {
            entries.emplace_back(e->d_name);
        }
        closedir(d);
    }
    u32 removed = 0;
    for (const std::string &entry : entries) {
        std::string name = dbNameOfStoreDir(root, entry);
        if (name.empty() || name == VORN_CFG_DB_NAME || isListed(name)) {
            continue;
        }
        std::string dir = root + "/" + entry;
        VORN_LOG_WARN("VORN server delete dir(%s) of db(%s), which the metadata no longer lists.", dir.c_str(),
                      name.c_str());
        // A failed removal is not counted and does not stop the remaining entries.
        removed += vornRemoveTree(dir.c_str()) == 0 ? 1 : 0;
    }
    return removed;
}
