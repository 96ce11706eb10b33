// Public header of libballot, the consensus library: see ballot/paxos.h.
#ifndef VORN_BALLOT_BALLOT_H
#define VORN_BALLOT_BALLOT_H

#include "ballot/paxos.h"

#endif
