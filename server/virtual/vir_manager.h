// The virtual-database manager's control: its init table (run once at
// process start), its recover flow (a step of each start-work flow: load the
// registry, load the check index, open the manager) and its start flow (a
// later step: the metadata database, the real databases, the resumption of
// unfinished virtual databases).
#ifndef VORN_SERVER_VIRTUAL_VIR_MANAGER_H
#define VORN_SERVER_VIRTUAL_VIR_MANAGER_H

#include "platform/types.h"
#include "server/core/serv_flow_step.h"

s32 initVirManagerModule();
s32 exitVirManagerModule();
s32 initVirDbCtrlModule();
s32 exitVirDbCtrlModule();

s32 startVirManagerRecover();
s32 startVirManagerSeparateRecover();
s32 stopVirManagerRecover();
s32 startVirManagerModule();
s32 stopVirManagerModule();
s32 startVirDbFeature();
s32 setVornVirManagerStartRactics();

s32 startLoadVirDbHash();
s32 stopLoadVirDbHash();
// On the master, after an import restarted the databases it brought: the
// registry is loaded again from the metadata database now served, and the
// check tables of the virtual databases again into their real databases'
// units (a restart builds those from the real database's own tables only).
// Elsewhere nothing. 0, or the first failure.
s32 reloadVirDbAfterImport();
// The third start step: every unfinished virtual database is resumed; the
// start waits a while for them, then goes on and names each one still
// unfinished in an error line.
s32 startRecoverVirDb();

// The start flow chosen by the last start (null when none), for tests.
const ServFlowStep *chosenVirStartFlow(u32 *steps);

#endif
