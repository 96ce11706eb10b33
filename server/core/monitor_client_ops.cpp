#include "server/core/monitor_client_ops.h"

#include "server/core/core_log.h"

s32 absentVornInitClsMonCli()
{
    VORN_LOG_WARN("cluster monitor client library absent, operations not registered.");
    return 0;
}
