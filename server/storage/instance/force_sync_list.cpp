/*
 * Keeps two lists of database names, one for forced copies still wanted and one for those
 * completed, each guarding its vector with its own reader-writer lock. Names enter either list
 * singly and are refused when already there. filterForceSyncList joins the two: it takes the
 * completed names out of the need list, then empties the completed list.
 */
#include "server/storage/instance/force_sync_list.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "server/proto/vorn_log.h"

namespace {

// A list of database names, each at most once, with its own lock.
struct ForceSyncList {
    std::shared_mutex lock;
    std::vector<std::string> names;

    s32 add(const char *name)
    {
        if (name == nullptr || name[0] == '\0') {
            VORN_LOG_WARN("set force sync name is NULL.");
            return -1;
        }
        // The search and the insertion share one exclusive hold, so two threads adding the same
        // name cannot both succeed.
        std::unique_lock<std::shared_mutex> guard(lock);
        if (std::find(names.begin(), names.end(), name) != names.end()) {
            VORN_LOG_DBG("db:%s is alreay in force sync list!", name);
            return -1;
        }
        names.emplace_back(name);
        return 0;
    }
    s32 del(const char *name)
    {
        std::unique_lock<std::shared_mutex> guard(lock);
        // A null name counts as not listed, because comparing a std::string with a null pointer is
        // undefined.
        auto it = name != nullptr ? std::find(names.begin(), names.end(), name) : names.end();
        if (it == names.end()) {
            return -1;
        }
        names.erase(it);
        return 0;
    }
    bool contains(const char *name)
    {
        std::shared_lock<std::shared_mutex> guard(lock);
        return name != nullptr && std::find(names.begin(), names.end(), name) != names.end();
    }
    void clear()
    {
        std::unique_lock<std::shared_mutex> guard(lock);
        names.clear();
    }
};

ForceSyncList g_NeedForceSync;
ForceSyncList g_CompleteForceSync;

}  // namespace

s32 addForceSyncList(const char *name) { return g_NeedForceSync.add(name); }
s32 delForceSyncDBName(const char *name) { return g_NeedForceSync.del(name); }
bool isInForceSyncList(const char *name) { return g_NeedForceSync.contains(name); }

std::vector<std::string> getNeedForceSyncList()
{
    // The return value is copied before the guard is released, so callers iterate without the lock
    // over a list that may already be out of date.
    std::shared_lock<std::shared_mutex> guard(g_NeedForceSync.lock);
    return g_NeedForceSync.names;
}

void clearForceSyncList()
{
    g_NeedForceSync.clear();
    g_CompleteForceSync.clear();
}

s32 addCompleteForceSyncList(const char *name) { return g_CompleteForceSync.add(name); }
bool isInCompleteForceSyncList(const char *name) { return g_CompleteForceSync.contains(name); }

void filterForceSyncList()
{
    // The complete list's lock first, then the need list's: always that order.
    std::unique_lock<std::shared_mutex> complete(g_CompleteForceSync.lock);
    for (const std::string &name : g_CompleteForceSync.names) {
        if (g_NeedForceSync.del(name.c_str()) != 0) {
            VORN_LOG_WARN("VORN_SNAPSHOT_SYNC:delete db:%s from need sync snapshot failed.", name.c_str());
        }
    }
    // Still under the lock taken at the top, so a name completed meanwhile waits and is not wiped
    // unfiltered.
    g_CompleteForceSync.names.clear();
}
