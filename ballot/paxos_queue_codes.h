// The result codes the queue shares with the library's callers: the library's
// own calls answer with them too, so its public header has them without the
// queue itself.
#ifndef VORN_BALLOT_PAXOS_QUEUE_CODES_H
#define VORN_BALLOT_PAXOS_QUEUE_CODES_H

#define PAXOS_ERROR_ARGS_INVALID 100
#define PAXOS_ERROR_QUEUE_FULL 602
#define PAXOS_ERROR_INVALID_QUEUE 604
#define PAXOS_BATCH_END 803

#endif
