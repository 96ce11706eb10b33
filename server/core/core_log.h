// Moved to server/proto/vorn_log.h with the codecs that log too; this header
// remains until the folders that include it by its old path have moved over.
#ifndef VORN_SERVER_CORE_CORE_LOG_H
#define VORN_SERVER_CORE_CORE_LOG_H

#include "server/proto/vorn_log.h"

#endif
