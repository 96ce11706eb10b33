// Moved to server/proto/arch_query_result.h with the other wire codecs; this header remains
// until the folders that include it by its old path have moved over.
#ifndef VORN_SERVER_CORE_ARCH_QUERY_RESULT_H
#define VORN_SERVER_CORE_ARCH_QUERY_RESULT_H

#include "server/proto/arch_query_result.h"

#endif
