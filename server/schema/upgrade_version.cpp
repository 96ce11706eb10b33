/*
 * Holds the process's service schema version, 0 until it is first set, behind a reader-writer
 * lock.
 */
#include "server/schema/upgrade_version.h"

#include <mutex>
#include <shared_mutex>

#include "server/proto/vorn_log.h"

namespace {
std::shared_mutex g_vornServiceVersionlock;
u32 s_serviceVersion = 0;
}  // namespace

u32 getServiceSchemaVersion()
{
    std::shared_lock<std::shared_mutex> guard(g_vornServiceVersionlock);
    return s_serviceVersion;
}

s32 setServiceSchemaVersion(u32 version)
{
    std::unique_lock<std::shared_mutex> guard(g_vornServiceVersionlock);
    // The check and the store share one exclusive lock, so two setters cannot lower the value
    // between them; an equal version is accepted.
    if (version < s_serviceVersion) {
        VORN_LOG_ERR("Set service schema version failed.service_schema:%u,set_sechema:%u", s_serviceVersion, version);
        return -1;
    }
    s_serviceVersion = version;
    VORN_LOG_INFO("Set new service schema version (%u) success.", version);
    return 0;
}
