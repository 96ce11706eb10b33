// Removal of the consensus logs the databases no longer need: the
// housekeeping thread asks for it every minute, and at once when the NVRAM
// fills up.
#ifndef VORN_SERVER_STORAGE_PAXOS_LOG_REMOVAL_H
#define VORN_SERVER_STORAGE_PAXOS_LOG_REMOVAL_H

#include "platform/types.h"

// Asks the consensus library, for every disk database this node serves (the
// metadata database included), to remove the log files it no longer needs,
// logging each answer. 0, or -1 when the databases could not be listed.
s32 removeAllDiskDbPaxosLogs();

#endif
