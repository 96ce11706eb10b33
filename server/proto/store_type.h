// A database's store type: as a create request carries it, as the instance
// lookups answer it and as storage keeps it. Every folder writes it by these
// names.
#ifndef VORN_SERVER_PROTO_STORE_TYPE_H
#define VORN_SERVER_PROTO_STORE_TYPE_H

#include "platform/types.h"

constexpr s32 VORN_INST_STORE_DISK = 0;
constexpr s32 VORN_INST_STORE_VIEW = 1;
constexpr s32 VORN_INST_STORE_MEMORY = 2;
constexpr s32 VORN_INST_STORE_UNKNOWN = 3;

#endif
