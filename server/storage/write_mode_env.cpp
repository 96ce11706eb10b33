/*
 * Holds one process-wide table of function pointers through which callers reach the server core,
 * replaceable as a whole at run time.
 */
#include "server/storage/write_mode_env.h"

#include <mutex>

#include "server/core/cls_info.h"
#include "server/core/dirty_flag.h"
#include "server/core/request_ops.h"
#include "server/core/serv_flow.h"
#include "server/core/serv_state.h"

namespace {

std::mutex s_envLock;
VornWriteModeEnv s_env = defaultWriteModeEnv();

}  // namespace

VornWriteModeEnv defaultWriteModeEnv()
{
    VornWriteModeEnv env;
    env.setStartFlowRunMode = [](u32 mode) { (void)setVornServerStartFlow(mode); };
    env.setRunMode = setVornServRunMode;
    env.setClsWriteMode = setVornClsFruStatus;
    // The request table is looked up at each call, not when this table is built during static
    // initialization.
    env.hangAllDbProcessor = [] { return vornRequest().hangAllDbProcessor(); };
    env.wakeupAllDbProcessor = [] { return vornRequest().wakeupAllDbProcessor(); };
    // Reports success without suspending anything.
    env.hangDbProcessor = [](s32) { return 0; };
    env.wakeupDbProcessor = [](s32) { return 0; };
    env.setLocalDirtyFlag = setLocalVornDirtyFalg;
    return env;
}

const VornWriteModeEnv &writeModeEnv() { return s_env; }

void setWriteModeEnv(const VornWriteModeEnv *env)
{
    std::lock_guard<std::mutex> guard(s_envLock);
    // Members are not merged: one left null in the caller's table stays null here.
    s_env = env != nullptr ? *env : defaultWriteModeEnv();
}
