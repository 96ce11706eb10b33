// The numbers cycle request control reads for one database: how far its copy
// has come, where the control cycle began and how many versions it may take
// in one cycle.
#ifndef VORN_SERVER_STORAGE_CYCLE_CTRL_NUMBERS_H
#define VORN_SERVER_STORAGE_CYCLE_CTRL_NUMBERS_H

#include "platform/types.h"

// Versions a database may take in one cycle: fewer for one whose writes or
// consensus log go to the NVRAM write cache, which fills sooner.
constexpr u16 VORN_CYCLE_ALLOWANCE_WRITE_CACHE = 200;
constexpr u16 VORN_CYCLE_ALLOWANCE_DISK = 1000;

// 0 with the database's real version (its cache copy's when it has one,
// else its disk copy's), the cycle start recorded for it and its allowance;
// -1 when the database is not known or is not a disk database.
s32 getDbCycleReqCtrlInfo(s32 dbId, u64 *curVersion, u64 *cycleStart, u16 *allowance);

#endif
