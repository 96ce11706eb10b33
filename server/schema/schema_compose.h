// How the schema catalogue plugs into vorn_server: the builders of what it
// offers to storage and to request execution (only the composition root
// installs them), the init-table row "init schema manager" and the
// database-service step "load schema data from db".
#ifndef VORN_SERVER_SCHEMA_SCHEMA_COMPOSE_H
#define VORN_SERVER_SCHEMA_SCHEMA_COMPOSE_H

#include "server/request/request_env.h"
#include "server/schema/schema_catalogue.h"
#include "server/schema/schema_load.h"
#include "server/storage/storage_peers.h"

// The catalogue's slots of storage's peers: descriptions of catalogue
// tables, the adoption of an upgraded table, the reload of a restarted
// database.
void offerSchemaToStoragePeers(VornStoragePeers &peers);
// The catalogue's slots of request execution: stored schemas for the
// upgrade-table check, catalogue tables for the check data, descriptions,
// and the removal of a deleted database's entry.
void offerSchemaToRequest(VornReqEnv &env);

#endif
