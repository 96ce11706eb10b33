// The database-server plug-in's start and registration (initVornMon,
// regVornMonOperSet, ... of sentinel.h).
#ifndef VORN_SENTINEL_MON_CLI_VORN_INIT_H
#define VORN_SENTINEL_MON_CLI_VORN_INIT_H

#include "platform/types.h"
#include "sentinel/sentinel.h"

constexpr u16 MON_VORN_MAX_SERV_PID = 2047;
// Nodes with an id below this report heartbeats.
constexpr u16 MON_VORN_HB_NODE_LIMIT = 8;

s32 isRegParamValid(u16 servPid, const MON_VORN_OPER_SET_S *set);
bool isVornMonInitialized();

#endif
