// Process start-up: the single-instance lock, process limits and the init table
// that brings up every module of the server in a fixed order.
#ifndef VORN_SERVER_CORE_SERV_INIT_H
#define VORN_SERVER_CORE_SERV_INIT_H

#include "platform/types.h"
#include "server/core/serv_flow_step.h"

#define VORN_LOCK_FILE "/ORX/data/Infrastructure/vorn/tmp/vorn_runing_lock_file"
#define VORN_STORE_DIR "/ORX/vorn/store"
#define VORN_CACHE_DIR "/ORX/vorn/cache"
#define VORN_ROOT_DIR "/ORX/vorn"
#define VORN_SERV_VERSION "VORN-2014-12-26-001"
constexpr u64 VORN_SERV_SCHEMA_VERSION = 20170937;
constexpr u32 VORN_MEM_RELEASE_TICKS = 18000;
constexpr long long VORN_SQLITE_SOFT_HEAP_LIMIT = 8388608;

// The init table, owned by the composition and registered once before
// initVornServ runs; without one the init fails.
void registerVornServInitTable(const ServFlowStep *table, u32 rowNum);

s32 initServProcess();
s32 initVornServ();
// Runs an init table: rows in order, a null init passed over; a failing row
// undoes the rows before it, nearest first, skipping null fini functions.
s32 runVornServInitTable(const ServFlowStep *table, u32 rowNum);
bool isVornRunning(const char *lockFile);
s32 initVornUlimit();
s32 initVornServDir();
s32 exitVornServDir();

// Everything main does before its memory-release loop: 0 when the server is
// initialised and waits for the monitor, -1 on any start-up failure.
s32 vornServStartUp();

#endif
