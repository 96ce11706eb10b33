/*
 * Keeps one process-wide set of instance ids behind a mutex; marking an id twice leaves one entry,
 * so a single clear removes it, and clearing an unmarked id does nothing.
 */
#include "server/replication/paxos_stop_marks.h"

#include <mutex>
#include <unordered_set>

namespace {

struct Marks {
    std::mutex mu;
    std::unordered_set<s32> ids;
};

Marks &marks()
{
    static Marks s;
    return s;
}

}  // namespace

void markPaxosInstStopping(s32 paxosInstId)
{
    Marks &m = marks();
    std::lock_guard<std::mutex> guard(m.mu);
    m.ids.insert(paxosInstId);
}

void clearPaxosInstStopping(s32 paxosInstId)
{
    Marks &m = marks();
    std::lock_guard<std::mutex> guard(m.mu);
    m.ids.erase(paxosInstId);
}

bool isPaxosInstStopping(s32 paxosInstId)
{
    Marks &m = marks();
    std::lock_guard<std::mutex> guard(m.mu);
    return m.ids.count(paxosInstId) != 0;
}
