#include "server/publish/pub_env.h"

#include <time.h>

#include "server/core/subsys_ops.h"

VornPubEnv &vornPubEnv() { return VornSubsysTable<VornPubEnv>::installed(); }

u32 registerVornPubEnv(const VornPubEnv &env) { return VornSubsysTable<VornPubEnv>::install(env); }

u64 vornPubRealNowNs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec;
}
