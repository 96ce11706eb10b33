/*
 * Lets startup go on without the library, leaving a warning.
 */
#include "server/core/monitor_client_ops.h"

#include "server/proto/vorn_log.h"

s32 absentVornInitClsMonCli()
{
    VORN_LOG_WARN("cluster monitor client library absent, operations not registered.");
    return 0;
}
