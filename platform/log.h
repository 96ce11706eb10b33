// Logging service: DBG_Log writes one line to the system log when the module's
// level and rate-limit group let the message through.
#ifndef VORN_PLATFORM_LOG_H
#define VORN_PLATFORM_LOG_H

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
void ZULT_log(u32 pid, u32 level, const char *function, int line, u32 msgClass, const char *format, ...)
    __attribute__((format(printf, 6, 7)));

#ifdef __cplusplus
}
#endif

#endif
