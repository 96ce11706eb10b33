/*
 * Keeps two lists of database names in memory: those that need a forced sync and those whose
 * forced sync is complete. Names are added to each list separately, and filterForceSyncList later
 * takes the completed ones off the need list and empties the complete list. Each list has its own
 * reader-writer lock, and neither holds a name twice.
 */
#include "server/replication/force_sync_list.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "server/proto/vorn_log.h"

namespace {
std::shared_mutex s_forceSyncLock;
std::vector<std::string> g_NeedForceSync;
std::shared_mutex s_completeSyncLock;
std::vector<std::string> g_CompleteForceSync;
}  // namespace

s32 addForceSyncList(const char *name)
{
    if (name == nullptr || name[0] == '\0') {
        return -1;
    }
    std::unique_lock<std::shared_mutex> guard(s_forceSyncLock);
    if (std::find(g_NeedForceSync.begin(), g_NeedForceSync.end(), name) != g_NeedForceSync.end()) {
        VORN_LOG_WARN("db:%s is alreay in force sync list!", name);
        return -1;
    }
    g_NeedForceSync.emplace_back(name);
    return 0;
}

// Erasing one match is enough because addForceSyncList refuses duplicates. A name that is not
// listed gives -1.
s32 delForceSyncDBName(const char *name)
{
    if (name == nullptr) {
        return -1;
    }
    std::unique_lock<std::shared_mutex> guard(s_forceSyncLock);
    auto it = std::find(g_NeedForceSync.begin(), g_NeedForceSync.end(), name);
    if (it == g_NeedForceSync.end()) {
        return -1;
    }
    g_NeedForceSync.erase(it);
    return 0;
}

bool isInForceSyncList(const char *name)
{
    std::shared_lock<std::shared_mutex> guard(s_forceSyncLock);
    return name != nullptr && std::find(g_NeedForceSync.begin(), g_NeedForceSync.end(), name) != g_NeedForceSync.end();
}

// Returns a copy made under the lock, so the caller can walk it while others change the list.
std::vector<std::string> getNeedForceSyncList()
{
    std::shared_lock<std::shared_mutex> guard(s_forceSyncLock);
    return g_NeedForceSync;
}

void clearForceSyncList()
{
    {
        std::unique_lock<std::shared_mutex> guard(s_forceSyncLock);
        g_NeedForceSync.clear();
    }
    // The first lock is already released here, so the two are not nested and cannot clash with the
    // order in filterForceSyncList.
    std::unique_lock<std::shared_mutex> guard(s_completeSyncLock);
    g_CompleteForceSync.clear();
}

s32 addCompleteForceSyncList(const char *name)
{
    if (name == nullptr || name[0] == '\0') {
        return -1;
    }
    std::unique_lock<std::shared_mutex> guard(s_completeSyncLock);
    if (std::find(g_CompleteForceSync.begin(), g_CompleteForceSync.end(), name) != g_CompleteForceSync.end()) {
        VORN_LOG_DBG("db:%s is alreay in force sync list!", name);
        return -1;
    }
    g_CompleteForceSync.emplace_back(name);
    return 0;
}

bool isInCompleteForceSyncList(const char *name)
{
    std::shared_lock<std::shared_mutex> guard(s_completeSyncLock);
    return name != nullptr &&
           std::find(g_CompleteForceSync.begin(), g_CompleteForceSync.end(), name) != g_CompleteForceSync.end();
}

void filterForceSyncList()
{
    // The complete list's lock first, then the need list's: always that order.
    std::unique_lock<std::shared_mutex> complete(s_completeSyncLock);
    for (const std::string &name : g_CompleteForceSync) {
        // Takes the need list's lock anew for each name. A name no longer on that list only logs a
        // warning and is still dropped from the complete list below.
        if (delForceSyncDBName(name.c_str()) != 0) {
            VORN_LOG_WARN("VORN_SNAPSHOT_SYNC:delete db:%s from need sync snapshot failed.", name.c_str());
        }
    }
    g_CompleteForceSync.clear();
}
