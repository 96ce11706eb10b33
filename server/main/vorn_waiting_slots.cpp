#include "server/main/vorn_waiting_slots.h"

#include <string.h>

#include <vector>

#include "server/core/monitor_client_ops.h"
#include "server/core/replication_ops.h"
#include "server/core/request_ops.h"
#include "server/core/storage_ops.h"
#include "server/core/upgrade_ops.h"
#include "server/core/virtual_ops.h"
#include "server/publish/pub_env.h"
#include "server/replication/repl_env.h"
#include "server/request/request_env.h"
#include "server/schema/manage_service.h"
#include "server/storage/paxos_binding.h"
#include "server/storage/storage_peers.h"
#include "server/storage/write_mode/write_mode_env.h"

namespace {

#define VORN_WAITING(Ops, member, waitsFor) {#Ops, VORN_SLOT_OF(Ops, member), #member, waitsFor}

// The database manager: schema catalogue, upgrades, backups, imports and the
// degraded-database records.
constexpr const char *kSchema = "schema, upgrade, backup and import";
constexpr const char *kVirtual = "virtual and view databases";

// One row per slot left at its absent answer on purpose, as
// VORN_WAITING(Record, member, waitsFor); none waits now.
const std::vector<VornWaitingSlot> &waitingRows()
{
    static const std::vector<VornWaitingSlot> rows = {};
    return rows;
}

#undef VORN_WAITING

}  // namespace

std::span<const VornWaitingSlot> vornWaitingSlots() { return waitingRows(); }

u32 vornWaitingSlotCount(const char *record)
{
    u32 n = 0;
    for (const VornWaitingSlot &w : waitingRows()) {
        n += strcmp(w.record, record) == 0 ? 1 : 0;
    }
    return n;
}
