/*
 * Keeps two separate records under one mutex: the names with a command running, and when each
 * server hold began. A client's command must pass both, while the server's looks only at the
 * first.
 */
#include "server/schema/inst_cmd_guard.h"

#include "server/proto/vorn_msg_code.h"

bool InstCmdGuard::tryTake(const std::string &name)
{
    std::lock_guard<std::mutex> guard(lock_);
    return running_.insert(name).second;
}

s32 InstCmdGuard::takeForClient(const std::string &name, u64 nowMs)
{
    if (heldByServer(name, nowMs)) {
        return VORN_ERR_DB_BUSY;
    }
    return tryTake(name) ? 0 : VORN_ERR_DB_BUSY;
}

s32 InstCmdGuard::takeForServer(const std::string &name, const std::function<void(u32 ms)> &pause, u32 pollMs,
                                u32 waitMs)
{
    // With pollMs 50 and waitMs 200 it tries five times around four pauses; waitMs 0 means one
    // try. The lock is free during a pause, so release can get in.
    for (u32 waited = 0; !tryTake(name); waited += pollMs) {
        if (waited >= waitMs) {
            return VORN_ERR_DB_BUSY;
        }
        pause(pollMs);
    }
    return 0;
}

void InstCmdGuard::release(const std::string &name)
{
    std::lock_guard<std::mutex> guard(lock_);
    running_.erase(name);
}

void InstCmdGuard::holdForServer(const std::string &name, u64 nowMs)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Holding again restarts the time.
    heldSince_[name] = nowMs;
}

void InstCmdGuard::endServerHold(const std::string &name)
{
    std::lock_guard<std::mutex> guard(lock_);
    heldSince_.erase(name);
}

bool InstCmdGuard::heldByServer(const std::string &name, u64 nowMs) const
{
    std::lock_guard<std::mutex> guard(lock_);
    auto it = heldSince_.find(name);
    // A hold begun at 1000 ends at 21000 exactly.
    return it != heldSince_.end() && nowMs < it->second + kServerHoldMs;
}

InstCmdGuard &instCmdGuard()
{
    static InstCmdGuard guard;
    return guard;
}
