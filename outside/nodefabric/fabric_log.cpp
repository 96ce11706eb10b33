#include "outside/nodefabric/fabric_log.h"

#include <cstdarg>
#include <cstdio>

#include "platform/log.h"

// The platform logger is optional: a weak reference is null when the program
// does not link the platform layer.
#pragma weak DBG_Log

void fabricLog(u32 level, const char *function, int line, const char *format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    if (&DBG_Log != nullptr) {
        DBG_Log(FABRIC_LOG_PID, level, function, line, 0, "%s", text);
        return;
    }
    if (level <= DBG_LOG_WARNING) {
        fprintf(stderr, "nodefabric[%u] %s:%d %s\n", level, function, line, text);
    }
}
