// Who may act on a database's instance, and when. Instance commands on one
// database run one at a time on this server: a stop or start runs on the
// management thread and a restart on the monitor client's worker, and side
// by side they would start or stop the same consensus instance twice (the
// second start finding the first one's registration, the first one left
// behind for good). An import or a restore holds a database from the stop it
// orders until its restart or start has ended: a client's command in between
// would stop the copy the import is about to serve, or start the old file.
// A hold that nothing ends (the master lost in the middle) lapses.
#ifndef VORN_SERVER_SCHEMA_INST_CMD_GUARD_H
#define VORN_SERVER_SCHEMA_INST_CMD_GUARD_H

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/types.h"

class InstCmdGuard {
public:
    // How long a hold of the server lasts without a later command of the
    // server on the database: an import orders the restart as soon as every
    // server answered its stop, each within the master's step time-out.
    static constexpr u64 kServerHoldMs = 20000;

    // The database's slot for a client's command: 0 and the slot is the
    // caller's to release, or VORN_ERR_DB_BUSY when another command runs on
    // the database or the server holds it.
    s32 takeForClient(const std::string &name, u64 nowMs);
    // The same for the server's own command, which waits behind a running
    // one, pausing pollMs between looks for at most waitMs in all (the
    // server's hold is its own); VORN_ERR_DB_BUSY when still taken then.
    s32 takeForServer(const std::string &name, const std::function<void(u32 ms)> &pause, u32 pollMs,
                      u32 waitMs);
    void release(const std::string &name);

    void holdForServer(const std::string &name, u64 nowMs);
    void endServerHold(const std::string &name);
    bool heldByServer(const std::string &name, u64 nowMs) const;

private:
    bool tryTake(const std::string &name);

    mutable std::mutex lock_;
    std::set<std::string> running_;
    std::map<std::string, u64> heldSince_;
};

// The server's one guard.
InstCmdGuard &instCmdGuard();

#endif
