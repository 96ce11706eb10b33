// Log lines of the messaging library. They go to the platform logger when the
// program links it and to standard error otherwise, so the library also works
// in small tools and tests that do not carry the platform layer.
#ifndef VORN_OUTSIDE_NODEFABRIC_FABRIC_LOG_H
#define VORN_OUTSIDE_NODEFABRIC_FABRIC_LOG_H

#include "platform/types.h"

// Module id under which the library logs.
#define FABRIC_LOG_PID 620u

void fabricLog(u32 level, const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

#define FABRIC_LOG(level, ...) fabricLog((level), __func__, __LINE__, __VA_ARGS__)

#endif
