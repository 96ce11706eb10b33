// The message codecs this subsystem uses beyond the core's forwarding
// headers, wherever the tree keeps them while they move from the server core
// into their own library.
#ifndef VORN_SERVER_REQUEST_REQUEST_CODECS_H
#define VORN_SERVER_REQUEST_REQUEST_CODECS_H

#if __has_include("server/proto/arch_schema_upgrade.h")
#include "server/proto/arch_schema_upgrade.h"
#include "server/proto/vorn_mem.h"
#else
#include "server/core/arch_schema_upgrade.h"
#include "server/core/vorn_context.h"
#endif

#endif
