#include "server/replication/paxos_log_start.h"

#include <map>
#include <mutex>
#include <string>

#include "server/core/serv_facts.h"
#include "server/core/serv_state.h"
#include "server/proto/vorn_log.h"
#include "server/replication/repl_env.h"

namespace {

std::mutex s_lock;
std::map<std::string, u64> s_starts;

// The first version a running instance's log holds, or 0.
u64 liveStart(s32 paxosInstId)
{
    u64 first = 0;
    if (paxosInstId < 0 || vornPaxosLib().paxosGetMinVersion(paxosInstId, &first) != 0) {
        return 0;
    }
    return first;
}

void remember(const std::string &name, u64 first)
{
    std::lock_guard<std::mutex> guard(s_lock);
    s_starts[name] = first;
}

}  // namespace

void notePaxosLogStart(s32 paxosInstId)
{
    s32 dbId = vornInstLookup().dbIdOfPaxosInst(paxosInstId);
    char name[64] = {0};
    if (dbId < 0 || vornInstLookup().dbNameById(dbId, name, sizeof(name)) != 0) {
        return;
    }
    // A stopped or failed instance, or an empty log, tells nothing: what was
    // seen last stays.
    u64 first = liveStart(paxosInstId);
    if (first == 0) {
        return;
    }
    remember(name, first);
    VORN_LOG_INFO("VORN_SNAPSHOT_SYNC:log of db(%s) begins at version %llu.", name, (unsigned long long)first);
}

u64 paxosLogStartOf(const char *name)
{
    if (name == nullptr) {
        return 0;
    }
    // Only a serving node's instances run: while it starts work a database's
    // record may still name an instance id that another database took since.
    u16 state = vornServFacts().servState();
    s32 dbId = -1;
    s32 paxosInstId = -1;
    if ((state == VORN_NORMAL_STATE || state == VORN_UPGRADE_STATE) && vornInstLookup().dbIdByName(name, &dbId) == 0 &&
        vornInstLookup().paxosIdByDbId(dbId, &paxosInstId) == 0 && paxosInstId >= 0 &&
        vornInstLookup().dbIdOfPaxosInst(paxosInstId) == dbId) {
        u64 first = liveStart(paxosInstId);
        if (first != 0) {
            return first;
        }
    }
    std::lock_guard<std::mutex> guard(s_lock);
    auto it = s_starts.find(name);
    return it != s_starts.end() ? it->second : 0;
}

void forgetPaxosLogStarts()
{
    std::lock_guard<std::mutex> guard(s_lock);
    s_starts.clear();
}
