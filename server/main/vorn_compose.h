// The composition of vorn_server: the init table, the start-work flow tables,
// the database-service control flows and the registration of every
// subsystem's table. It is the one core file that names the subsystems'
// folders; it is built into vorn_server (and the tests of the tables) and
// never into the server core library.
//
// A subsystem plugs in by editing vorn_compose.cpp only: it puts its functions
// into the rows that carry its step names and adds one registration call to
// composeVornServer().
#ifndef VORN_SERVER_MAIN_VORN_COMPOSE_H
#define VORN_SERVER_MAIN_VORN_COMPOSE_H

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

// Registers every subsystem's table and hands the init and flow tables to
// the core. main calls it once, before the init table runs.
void composeVornServer();
// The init and flow tables alone, for tests that run them with their own
// subsystem doubles.
void registerVornServTables();

#endif
