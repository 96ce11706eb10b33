// The online upgrade as the server sees it: the three upgrade events of the
// event service. Event 53 starts an online upgrade (normal state 3 becomes 6,
// in which the request checks refuse what an upgrade does not allow); event
// 54 with status 2 or 3 ends it (status 2 also starts the features that wait
// for its end and raises the service schema version); event 108 says the
// system side finished. The row "init upgrade" connects to the event service,
// registers them and sets up the degraded-database list.
#ifndef VORN_SERVER_SCHEMA_UPGRADE_EVENTS_H
#define VORN_SERVER_SCHEMA_UPGRADE_EVENTS_H

#include "platform/types.h"

void processUpgradeBitMap(u32 eventId, void *param, u32 paramLen);
void processUpgradeState(u32 eventId, void *param, u32 paramLen);
void processSysNotifyUpgradeFini(u32 eventId, void *param, u32 paramLen);

s32 registerUpgradeEvent();
s32 unRegisterUpgradeEvent();

// The init-table row "init upgrade".
s32 initVornUpgradeHandle();
s32 exitVornUpgradeHandle();

#endif
