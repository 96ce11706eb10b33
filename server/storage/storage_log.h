// Log lines of storage go to the server's log module.
#ifndef VORN_SERVER_STORAGE_STORAGE_LOG_H
#define VORN_SERVER_STORAGE_STORAGE_LOG_H

#include "server/core/serv_facts.h"
#include "server/proto/vorn_log.h"

// Progress lines of the start-work flows (only while printing is on).
#define STORAGE_LOG_PRINT(...)                      \
    do {                                            \
        if (vornServFacts().startWorkCanPrint()) {     \
            VORN_LOG_INFO(__VA_ARGS__);             \
        }                                           \
    } while (0)

// Logs one of two fixed lines by a result, and gives the result.
#define STORAGE_LOG_OUTCOME(ret, okLine, failLine, ...)  \
    ((ret) == 0 ? VORN_LOG_INFO(okLine, ##__VA_ARGS__) : VORN_LOG_WARN(failLine, ##__VA_ARGS__), (ret))

#endif
