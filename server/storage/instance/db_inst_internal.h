// Internals shared by the registry's files: the lock guards, the name search
// and the one way a single field of a record is written.
#ifndef VORN_SERVER_STORAGE_DB_INST_INTERNAL_H
#define VORN_SERVER_STORAGE_DB_INST_INTERNAL_H

#include <mutex>
#include <shared_mutex>

#include "server/storage/instance/db_inst.h"
#include "server/storage/storage_log.h"

namespace db_inst_detail {

using ReadGuard = std::shared_lock<std::shared_mutex>;
using WriteGuard = std::unique_lock<std::shared_mutex>;

// The listed element with the name; the registry's lock is held by the caller.
DbInstElement *findElementByName(const char *name);

// Writes one field of the metadata database's record (id 0) and then of the
// listed record with the id, under the write lock.
template <typename T, typename Done>
s32 setInstField(s32 dbId, T DbInstInfo::*field, T value, Done done)
{
    if (dbId == 0) {
        g_cfgDbInst.*field = value;
    }
    WriteGuard guard(g_businessInstList.lock);
    DbInstInfo *info = findListedDbInstById(dbId);
    if (info == nullptr) {
        if (dbId == 0) {
            return 0;
        }
        VORN_LOG_WARN("find db instance fail, there is no db with id(%d) in memory.", dbId);
        return -1;
    }
    info->*field = value;
    done(*info);
    return 0;
}

}  // namespace db_inst_detail

#endif
