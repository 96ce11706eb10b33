/*
 * Reads and installs the publication's table of neighbour functions through VornSubsysTable.
 */
#include "server/publish/pub_env.h"

#include "server/core/subsys_ops.h"

VornPubEnv &vornPubEnv() { return VornSubsysTable<VornPubEnv>::installed(); }

u32 registerVornPubEnv(const VornPubEnv &env) { return VornSubsysTable<VornPubEnv>::install(env); }
