// Helpers of the server core's unit tests for the subsystem tables: the
// installed tables, writable slot by slot, and their reset to the absent
// subsystems.
#ifndef VORN_SERVER_CORE_SUBSYS_TEST_SUPPORT_H
#define VORN_SERVER_CORE_SUBSYS_TEST_SUPPORT_H

#include "server/core/monitor_client_ops.h"
#include "server/core/outside_test_support.h"
#include "server/core/replication_ops.h"
#include "server/core/request_ops.h"
#include "server/core/storage_ops.h"
#include "server/core/upgrade_ops.h"
#include "server/core/virtual_ops.h"

namespace core_test {

inline VornStorageOps &storage() { return VornStorageTable::installed(); }
inline VornRequestOps &request() { return VornRequestTable::installed(); }
inline VornReplicationOps &replication() { return VornReplicationTable::installed(); }
inline VornUpgradeOps &upgrade() { return VornUpgradeTable::installed(); }
inline VornVirtualOps &virtualDb() { return VornVirtualTable::installed(); }
inline VornMonitorClientOps &monitorClient() { return VornMonitorClientTable::installed(); }

// Every subsystem absent and the outside libraries' seams back to their real paths.
inline void resetSubsysTables()
{
    resetOutsideSeams();
    (void)registerVornStorageOps(VornStorageOps {});
    (void)registerVornRequestOps(VornRequestOps {});
    (void)registerVornReplicationOps(VornReplicationOps {});
    (void)registerVornUpgradeOps(VornUpgradeOps {});
    (void)registerVornVirtualOps(VornVirtualOps {});
    (void)registerVornMonitorClientOps(VornMonitorClientOps {});
}

}  // namespace core_test

#endif
