// How the backup service plugs into vorn_server: its slots of the upgrade
// table the core calls (the backup listing, the monitor's backup order, the
// configuration-database backup and its record). Its init-table row and
// start-work step are backup_service.h's.
#ifndef VORN_SERVER_SCHEMA_BACKUP_COMPOSE_H
#define VORN_SERVER_SCHEMA_BACKUP_COMPOSE_H

#include "server/core/upgrade_ops.h"

void offerBackupToUpgrade(VornUpgradeOps &ops);

#endif
