#include "server/core/seri_id_gen.h"

#include <time.h>

#include <mutex>

#include "server/core/core_node.h"

namespace {
std::mutex s_seriIdLock;
u32 s_seriIdCounter = 0;
bool s_seriIdCounterSeeded = false;

// Wall-clock microseconds, low 32 bits.
u32 wallMicros()
{
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return (u32)((u64)ts.tv_sec * 1000000ULL + (u64)ts.tv_nsec / 1000ULL);
}

// Local wall-clock seconds: UTC plus the zone's offset at this instant.
u64 localTimeSeconds()
{
    time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr) {
        return (u64)now;
    }
    return (u64)timegm(&local);
}

// The counter never falls behind the wall clock in microseconds: a process
// restarted within the same second starts above every counter its predecessor
// used at up to one id per microsecond, so ids of the same second cannot repeat.
u32 nextCounter()
{
    std::lock_guard<std::mutex> guard(s_seriIdLock);
    u32 clock = wallMicros();
    if (!s_seriIdCounterSeeded) {
        s_seriIdCounter = clock;
        s_seriIdCounterSeeded = true;
    } else if ((s32)(clock - s_seriIdCounter) > 0) {
        s_seriIdCounter = clock;
    }
    return s_seriIdCounter++;
}

}  // namespace

void generateVORNSeriId(VornSeriId *id)
{
    if (id == nullptr) {
        return;
    }
    id->nodeId = vornLocalNodeId();
    id->sid = vornLocalSid();
    id->reserved = 0;
    id->time = (u32)localTimeSeconds();
    id->counter = nextCounter();
}

