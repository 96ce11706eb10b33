// Log lines of the debug console: module 1023, class 0.
#ifndef VORN_PLATFORM_CONSOLE_LOG_H
#define VORN_PLATFORM_CONSOLE_LOG_H

#include "platform/console_msg.h"
#include "platform/log.h"

#define DIAG_LOG(level, ...) DBG_Log(DIAG_MODULE_ID, (level), __FUNCTION__, __LINE__, 0, __VA_ARGS__)

#endif
