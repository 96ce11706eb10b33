/*
 * Moves whole groups of database records from one state to the next while holding the registry's
 * write lock. The recover and ready steps share one walk and differ in the state they set and the
 * instances they pick; the undo has its own walk, which looks at neither priority nor start mark.
 */
#include "server/storage/instance/db_inst_state.h"

#include <mutex>

#include "server/storage/instance/db_inst.h"
#include "server/storage/storage_log.h"

namespace {

// Sets the state of the chosen instances of a priority. The fields change
// under the registry's write lock, held for the walk only.
template <typename Pick>
void setPriorityState(u8 priority, DbInstState state, const char *format, Pick pick)
{
    std::unique_lock<std::shared_mutex> guard(g_businessInstList.lock);
    if (g_cfgDbInst.startPriority == priority) {
        g_cfgDbInst.instState = state;
    }
    for (DbInstElement *e = g_businessInstList.list.first; e != nullptr; e = e->next) {
        DbInstInfo &info = e->info;
        // The metadata database also has a list element with id 0; it is skipped because
        // g_cfgDbInst, handled above, holds its state.
        if (info.dbId == 0 || info.startPriority != priority || !pick(info)) {
            continue;
        }
        // A database in the middle of its own start keeps its state.
        if (info.isStarting == 1) {
            VORN_LOG_WARN("Db id:%d,name%s is starting.", info.dbId, info.dbName);
            continue;
        }
        info.instState = state;
        VORN_LOG_INFO(format, info.dbName);
    }
}

}  // namespace

s32 setAllDbInstRecover(u8 priority)
{
    setPriorityState(priority, DB_INST_RECOVERING, "db(%s) is recovering.",
                     [](const DbInstInfo &i) { return i.storeType == DB_STORE_DISK; });
    return 0;
}

s32 setAllDbInstReady(u8 priority)
{
    setPriorityState(priority, DB_INST_READY, "db(%s) is ready.", [](const DbInstInfo &) { return true; });
    return 0;
}

// Clears isStarting as well; otherwise a later recover or ready step would pass over those
// instances.
s32 setAllDbInstNotReady()
{
    std::unique_lock<std::shared_mutex> guard(g_businessInstList.lock);
    g_cfgDbInst.instState = DB_INST_NOT_READY;
    for (DbInstElement *e = g_businessInstList.list.first; e != nullptr; e = e->next) {
        e->info.instState = DB_INST_NOT_READY;
        e->info.isStarting = 0;
    }
    return 0;
}
