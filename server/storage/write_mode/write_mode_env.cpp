/*
 * Forwards the switch's outside effects to the server core, and keeps the environment record in
 * the shared subsystem table, from which the steps fetch it again at each use, so a newly
 * installed record takes effect at the next step.
 */
#include "server/storage/write_mode/write_mode_env.h"

#include "server/core/cls_info.h"
#include "server/core/dirty_flag.h"
#include "server/core/serv_flow.h"
#include "server/core/serv_state.h"

void coreSetStartFlowRunMode(u32 mode) { (void)setVornServerStartFlow(mode); }
void coreSetRunMode(u32 mode) { setVornServRunMode(mode); }
void coreSetClsWriteMode(u16 mode) { setVornClsFruStatus(mode); }
s32 coreSetLocalDirtyFlag(u8 nodeFlag, u8 nvramFlag, u8 recoverableFlag)
{
    return setLocalVornDirtyFalg(nodeFlag, nvramFlag, recoverableFlag);
}

VornWriteModeEnv defaultWriteModeEnv() { return VornWriteModeEnv {}; }

const VornWriteModeEnv &writeModeEnv() { return VornSubsysTable<VornWriteModeEnv>::installed(); }

u32 setWriteModeEnv(const VornWriteModeEnv *env)
{
    return VornSubsysTable<VornWriteModeEnv>::install(env != nullptr ? *env : VornWriteModeEnv {});
}
