// The composition root of vorn_server: the init table, the start-work flow
// tables, the database-service control flows and the installation of every
// subsystem's records. It alone names every subsystem's folder; it is built
// into vorn_server (and the tests of the composition) and never into a
// subsystem's library.
//
// A subsystem plugs in here: it puts its functions into the rows that carry
// its step names (vorn_compose.cpp) and its builders into the records they
// fill (vorn_install.cpp), and takes its slots off vornWaitingSlots().
#ifndef VORN_SERVER_MAIN_VORN_COMPOSE_H
#define VORN_SERVER_MAIN_VORN_COMPOSE_H

#include <span>
#include <vector>

#include "platform/types.h"
#include "server/core/serv_flow.h"
#include "server/core/serv_flow_step.h"

constexpr u32 VORN_INIT_FLOW_STEP_NUM = 32;
extern const ServFlowStep g_vornServInitFiniFlowable[VORN_INIT_FLOW_STEP_NUM];

extern const ServFlowStep s_vornDiskModeFlow[11];
extern const ServFlowStep s_vornWtModeFlow[22];
extern const ServFlowStep s_vornWbModeFlow[19];
extern const ServFlowStep s_vornWbRenewModeFlow[21];
extern const ServFlowStep s_vornMirrWbModeFlow[11];
extern const ServFlowStep s_vornSeparateStartWorkModeFlow[13];
extern const ServFlowStep s_vornConvertShareToSeparateFlow[8];
extern const ServFlowStep s_vornSeparateRecoverModeFlow[7];
extern const VornStartTypeRow s_vornStartTypeTbl[VORN_START_TYPE_NUM];
extern const ServPriFlowStep g_vornDbServCtrlFlowTbl[11];
extern const ServPriFlowStep g_vornDbServMirrorCtrlFlowTbl[9];
extern const ServPriFlowStep g_vornSeparateRecoverCtrlFlowTbl[6];

// Installs every record the subsystems offer (the core's subsystem tables and
// the records subsystems offer each other), each built whole here from the
// subsystems' builders, and hands the init and flow tables to the core. main
// calls it once, before the init table runs: 0, or -1 when a record was left
// with absent slots other than those of vornWaitingSlots() (each logged).
s32 composeVornServer();

// A record composeVornServer() installs: its type name and the slots its
// installation left absent.
struct VornInstalledRecord {
    const char *name;
    std::vector<u32> &(*absentSlots)();
};
std::span<const VornInstalledRecord> vornInstalledRecords();
// The init and flow tables alone, for tests that run them with their own
// subsystem doubles.
void registerVornServTables();

#endif
