// Where each database's consensus log begins on this node. A member whose
// copy ends below it cannot be caught up from this node's log, only by a
// copy of the database; the master learns that before it starts its
// consensus instances, when they are not running.
#ifndef VORN_SERVER_REPLICATION_PAXOS_LOG_START_H
#define VORN_SERVER_REPLICATION_PAXOS_LOG_START_H

#include "platform/types.h"

// Remembers where the log of the database of a running instance begins;
// called before the instance stops, as its log stays as it is until it
// runs again (the start-work steps that replace a copy run before).
void notePaxosLogStart(s32 paxosInstId);
// The first version the log of a database holds here: read from its
// running instance, else the last one remembered; 0 when not known.
u64 paxosLogStartOf(const char *name);
// Forgets every remembered start (for tests).
void forgetPaxosLogStarts();

#endif
