// The server's place on the local debug console: agent 18 "vorn" and its one
// command "vorn".
#include <string.h>

#include "platform/console_agent.h"
#include "server/proto/vorn_log.h"
#include "server/core/serv_console_cmd.h"

namespace {
// Adapts the command handler to the console's void signature; its result is dropped.
void vornDiagCmdEntry(int argc, char **argv) { (void)vornDiagCmdHanle(argc, argv); }
void vornDiagHelpEntry(const char *name, int verbose) { vornDiagCmdHelp(name, (u32)verbose); }

DbgCmdRegInfo makeRegInfo()
{
    DbgCmdRegInfo info;
    // Zeroing first, and copying one byte less than each field holds, keeps both texts terminated.
    memset(&info, 0, sizeof(info));
    strncpy(info.pszCmd, "vorn", sizeof(info.pszCmd) - 1);
    strncpy(info.description, "vorn process diagnose command", sizeof(info.description) - 1);
    info.fnCmd = vornDiagCmdEntry;
    info.help = vornDiagHelpEntry;
    return info;
}
}  // namespace

void vornDiagSendToConsole(const char *text) { DBG_Print("%s", text); }

s32 vornDiagInit()
{
    int ret = DBG_DiagnoseAgentInit(VORN_DIAG_AGENT_ID, "vorn");
    if (ret != 0) {
        VORN_LOG_ERR("VORN_DEBUG_FRAME: init diagnose agent fail(%d)", ret);
    }
    return ret;
}

// The console command is registered first, so a failure leaves the sub-command list untouched. The
// list is then emptied, since rows left from an earlier call would be refused as duplicates. The 2
// is the row count of s_dbgCmdFrmTbl.
s32 vornDiagReg()
{
    DbgCmdRegInfo info = makeRegInfo();
    vornDiagClearBuf();
    int ret = DBG_RegCmd(&info);
    if (ret != 0) {
        VORN_LOG_ERR("VORN_DEBUG_FRAME: register diagnose cmd fail(%d)", ret);
        return ret;
    }
    vornDiagClearCmdList();
    return vornDiagCmdReg(s_dbgCmdFrmTbl, 2);
}

// Registration is tried only when the agent came up.
s32 vornDbgInit()
{
    if (vornDiagInit() != 0 || vornDiagReg() != 0) {
        return -1;
    }
    return 0;
}

s32 vornDbgExit()
{
    DBG_UnRegCmd("vorn");
    return 0;
}
