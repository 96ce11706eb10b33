// Default instance table, library mutex and start-print test, used until the
// consensus engine's own definitions are linked into the library (they are weak
// so that the engine's take precedence).
#include "ballot/paxos_instance.h"

#include <atomic>

namespace {

std::atomic<PAXOS_INSTANCE_S *> g_defaultInstances[PAXOS_DB_MAX_INSTANCE];
pthread_mutex_t g_defaultMutex = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

extern "C" __attribute__((weak)) PAXOS_INSTANCE_S *paxosGetInstanceByInstanceId(int32_t id)
{
    if (id < 0 || id >= PAXOS_DB_MAX_INSTANCE) {
        return nullptr;
    }
    return g_defaultInstances[id].load();
}

extern "C" __attribute__((weak)) void paxosSetInstanceByInstanceId(int32_t id, PAXOS_INSTANCE_S *instance)
{
    if (id >= 0 && id < PAXOS_DB_MAX_INSTANCE) {
        g_defaultInstances[id].store(instance);
    }
}

extern "C" __attribute__((weak)) pthread_mutex_t *paxosGetGlobalMutex(void)
{
    return &g_defaultMutex;
}

extern "C" __attribute__((weak)) bool isPaxosStartWorkCanPrint(int32_t)
{
    return false;
}
