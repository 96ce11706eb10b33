/*
 * Reads and installs the subsystem's single environment table, held by VornSubsysTable.
 */
#include "server/request/request_env.h"

#include "server/core/subsys_ops.h"

const VornReqEnv &vornReqEnv() { return VornSubsysTable<VornReqEnv>::installed(); }

u32 installVornReqEnv(const VornReqEnv &env) { return VornSubsysTable<VornReqEnv>::install(env); }
