// Log lines of the consensus library go out under module id 605 with the
// process id as the message number.
#ifndef VORN_BALLOT_PAXOS_DB_LOG_H
#define VORN_BALLOT_PAXOS_DB_LOG_H

#include <unistd.h>

#include "platform/log_line.h"

#define PAXOS_LOG_MODULE_ID 605U

#define PAXOS_DB_LOG(level, fmt, ...) \
    DBG_Log(PAXOS_LOG_MODULE_ID, (level), __FUNCTION__, __LINE__, (u32)getpid(), fmt, ##__VA_ARGS__)

#endif
