// Writing one log line: the levels and the calls that write. Kept apart from
// the logging service's records (platform/log.h) so that code which only
// writes lines reaches no thread or lock header.
#ifndef VORN_PLATFORM_LOG_LINE_H
#define VORN_PLATFORM_LOG_LINE_H

#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum tagDBG_LOG_TYPE {
    DBG_LOG_EMERG = 1,
    DBG_LOG_ERROR = 2,
    DBG_LOG_WARNING = 3,
    DBG_LOG_EVENT = 4,
    DBG_LOG_INFO = 4,
    DBG_LOG_TRACE = 5,
    DBG_LOG_DEBUG = 5,
    DBG_LOG_BUTT = 6,
} DBG_LOG_TYPE;

void DBG_Log(u32 pid, u32 level, const char *function, int line, u32 msgClass, const char *format, ...)
    __attribute__((format(printf, 6, 7)));
// 1 when a message of this level from this module would be written (its level,
// or the shared default); callers that build costly text ask first.
int DBG_LogEnabled(u32 pid, u32 level);
void ZULT_log(u32 pid, u32 level, const char *function, int line, u32 msgClass, const char *format, ...)
    __attribute__((format(printf, 6, 7)));

#ifdef __cplusplus
}
#endif

#endif
