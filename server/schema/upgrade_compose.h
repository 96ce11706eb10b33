// How the online upgrade, the schema-version upgrade of database files and
// the degraded databases plug into vorn_server: the builders of what they
// offer to the core, storage and request execution (only the composition
// root installs them). The rows "init upgrade" and "check schema upgrade"
// name their functions in the composition's tables.
#ifndef VORN_SERVER_SCHEMA_UPGRADE_COMPOSE_H
#define VORN_SERVER_SCHEMA_UPGRADE_COMPOSE_H

#include "server/core/storage_ops.h"
#include "server/core/upgrade_ops.h"
#include "server/request/request_env.h"
#include "server/schema/upgrade_db.h"
#include "server/schema/upgrade_events.h"
#include "server/storage/storage_peers.h"

// The service schema version the monitor's operations set.
void offerUpgradeToCore(VornUpgradeOps &ops);
// The degraded-database pass of the housekeeping thread.
void offerDegradeToStorageOps(VornStorageOps &ops);
// The degraded records of the instance loaders, and the file upgrades at
// start of work and after an import.
void offerUpgradeToStoragePeers(VornStoragePeers &peers);
// The service schema version admission stores in each request.
void offerUpgradeToRequest(VornReqEnv &env);

#endif
