/*
 * Keeps one atomic errno slot per instance, so threads share it without a lock and a newer error
 * replaces the older.
 */
#include "ballot/logfile/paxos_io_error.h"

#include <atomic>

#include "ballot/store/paxos_db_types.h"

namespace {

std::atomic<int> s_lastIoError[PAXOS_DB_MAX_INSTANCE];

bool valid(int32_t id)
{
    // The cast turns -1 into 4294967295, so one comparison rejects ids below and above the range.
    return static_cast<uint32_t>(id) < PAXOS_DB_MAX_INSTANCE;
}

}  // namespace

extern "C" void paxosIoRecordError(int32_t id, int err)
{
    if (valid(id) && err != 0) {
        s_lastIoError[id].store(err);
    }
}

extern "C" int paxosIoLastError(int32_t id)
{
    return valid(id) ? s_lastIoError[id].load() : 0;
}

extern "C" void paxosIoClearError(int32_t id)
{
    if (valid(id)) {
        s_lastIoError[id].store(0);
    }
}

extern "C" int32_t paxosGetLastLogError(int32_t paxosInstanceId)
{
    return paxosIoLastError(paxosInstanceId);
}
