#include "server/request/applied_seri.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "server/proto/arch_set_op.h"
#include "server/proto/vorn_msg_code.h"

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

bool seriIdOfSetRequest(ARCHIVE_OBJ_S *archive, VornSeriId *id)
{
    u32 count = 0;
    if (archive == nullptr || getArchiveObjOperNum(archive, &count) != 0 || mvArchiveObjFristOperPos(archive) != 0) {
        return false;
    }
    for (u32 i = 0; i < count; i++) {
        u64 code = 0;
        if (IArchiveStartObjOper(archive, &code) != 0) {
            return false;
        }
        if (code == VORN_OP_SET_SERI_ID) {
            bool present = false;
            return getSetSeriIdFromArch(archive, id, &present) == 0 && present;
        }
    }
    return false;
}
