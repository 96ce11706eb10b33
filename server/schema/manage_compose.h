// How the database-management service plugs into vorn_server: its slots of
// the core's upgrade table (the management queue, the coordination reply,
// the restart the monitor client runs) and of request execution (the view
// flush queue). Only the composition root installs them.
#ifndef VORN_SERVER_SCHEMA_MANAGE_COMPOSE_H
#define VORN_SERVER_SCHEMA_MANAGE_COMPOSE_H

#include "server/core/upgrade_ops.h"
#include "server/request/request_env.h"
#include "server/schema/manage_service.h"

void offerManageToCore(VornUpgradeOps &ops);
void offerManageToRequest(VornReqEnv &env);

#endif
