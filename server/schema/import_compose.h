// How import plugs into the database-management service: its handlers of
// the management queue, installed by the composition root.
#ifndef VORN_SERVER_SCHEMA_IMPORT_COMPOSE_H
#define VORN_SERVER_SCHEMA_IMPORT_COMPOSE_H

#include "server/schema/manage_service.h"

void offerImportToManage(VornManageImportOps &ops);

#endif
