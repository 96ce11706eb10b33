/*
 * Packs each serial id into two 64-bit words and keeps, per database, a set for lookup beside a
 * queue in order of arrival, both under one mutex. An id added past the limit pushes the oldest
 * one out of both.
 */
#include "server/request/applied_seri.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>


namespace {

// Node, sid and reserved bytes; time and counter. The padding is never read.
using SeriKey = std::pair<u64, u64>;

SeriKey keyOf(const VornSeriId &id)
{
    return {(u64)id.nodeId << 32 | (u64)id.sid << 16 | id.reserved, (u64)id.time << 32 | id.counter};
}

struct AppliedIds {
    std::deque<SeriKey> order;
    std::set<SeriKey> known;
};

std::mutex s_lock;
std::map<s32, AppliedIds> s_applied;

}  // namespace

void noteAppliedSeriId(s32 dbId, const VornSeriId &id)
{
    SeriKey key = keyOf(id);
    std::lock_guard<std::mutex> guard(s_lock);
    AppliedIds &ids = s_applied[dbId];
    // A repeated id keeps its old place in the queue and is not made recent again, so set and
    // queue hold the same ids.
    if (!ids.known.insert(key).second) {
        return;
    }
    ids.order.push_back(key);
    if (ids.order.size() > VORN_APPLIED_SERI_LEN) {
        ids.known.erase(ids.order.front());
        ids.order.pop_front();
    }
}

bool isSeriIdApplied(s32 dbId, const VornSeriId &id)
{
    std::lock_guard<std::mutex> guard(s_lock);
    auto it = s_applied.find(dbId);
    return it != s_applied.end() && it->second.known.count(keyOf(id)) != 0;
}

void clearAppliedSeriIds()
{
    std::lock_guard<std::mutex> guard(s_lock);
    s_applied.clear();
}
