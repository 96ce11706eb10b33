// The engine's library mutex held for one scope. The log store takes it only
// to swap a member's file object (and in removal's in-use test), so readers on
// API threads never see a released object; its callers must not hold it.
#ifndef VORN_BALLOT_PAXOS_DB_LOCK_H
#define VORN_BALLOT_PAXOS_DB_LOCK_H

#include <pthread.h>

// The engine's library mutex (g_paxosMutex).
extern "C" pthread_mutex_t *paxosGetGlobalMutex(void);

namespace paxos_db {

class GlobalLock {
public:
    GlobalLock() { pthread_mutex_lock(paxosGetGlobalMutex()); }
    ~GlobalLock() { pthread_mutex_unlock(paxosGetGlobalMutex()); }
    GlobalLock(const GlobalLock &) = delete;
    GlobalLock &operator=(const GlobalLock &) = delete;
};

}  // namespace paxos_db

#endif
