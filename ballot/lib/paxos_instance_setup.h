// An instance set up before it starts: the server's callbacks, its node map
// and its log store's settings. The API does it to an instance of the
// process's table, under the library mutex; a simulator does the same to its
// own instances.
#ifndef VORN_BALLOT_PAXOS_INSTANCE_SETUP_H
#define VORN_BALLOT_PAXOS_INSTANCE_SETUP_H

#include "ballot/worker/paxos_instance_manage.h"

// The server's slots, and the ones the log store calls.
void paxosInstanceSetCallbacks(PAXOS_ENGINE_INSTANCE_S *inst, const PAXOS_CALLBACK_S &callback);
// The map in force becomes a copy of param; 0, 100 (no map, or too many
// nodes) or 101.
int32_t paxosInstanceConf(PAXOS_ENGINE_INSTANCE_S *inst, const PAXOS_INIT_PARAM_S &param);
// The settings within their ranges, and the log store set up for the
// instance's id (opened only at its start); 0 or 200.
int32_t paxosInstanceInitStore(PAXOS_ENGINE_INSTANCE_S *inst, const PAXOS_INIT_SET_PARAM_S &param);

#endif
