#include "ballot/store/paxos_db_manage_ops.h"

namespace {

PAXOS_DB_MANAGE_OPS_S &installed()
{
    static PAXOS_DB_MANAGE_OPS_S s_ops{};
    return s_ops;
}

// Slot takes given, or keeps the absent answer it holds when given is null.
template <typename Fn>
void take(Fn *slot, Fn given, uint32_t *absent)
{
    if (given != nullptr) {
        *slot = given;
    } else {
        (*absent)++;
    }
}

}  // namespace

const PAXOS_DB_MANAGE_OPS_S &paxosDbManage()
{
    return installed();
}

uint32_t paxosDbInstallManage(const PAXOS_DB_MANAGE_OPS_S &ops)
{
    // A slot added to the record is taken here too: the count of slots below
    // must follow the record.
    static_assert(sizeof(PAXOS_DB_MANAGE_OPS_S) == 7 * sizeof(void (*)()), "every slot is taken below");
    PAXOS_DB_MANAGE_OPS_S merged{};
    uint32_t absent = 0;
    take(&merged.openMembers, ops.openMembers, &absent);
    take(&merged.startSet, ops.startSet, &absent);
    take(&merged.rotate, ops.rotate, &absent);
    take(&merged.startHistory, ops.startHistory, &absent);
    take(&merged.skipsLearnt, ops.skipsLearnt, &absent);
    take(&merged.fileCommit, ops.fileCommit, &absent);
    take(&merged.releaseMembers, ops.releaseMembers, &absent);
    installed() = merged;
    return absent;
}
