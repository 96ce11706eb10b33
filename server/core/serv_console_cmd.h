// The server's console command "vorn" on the local debug console: a small
// registry of sub-commands, an output buffer sent to the console in whole
// lines, and the simulated online upgrade switch.
#ifndef VORN_SERVER_CORE_SERV_CONSOLE_CMD_H
#define VORN_SERVER_CORE_SERV_CONSOLE_CMD_H

#include "platform/types.h"

constexpr u32 VORN_DIAG_AGENT_ID = 18;
constexpr u32 VORN_DIAG_BUF_LEN = 1000;
constexpr u32 VORN_DBG_CMD_NAME_LEN = 31;
constexpr u32 VORN_DBG_CMD_HELP_LEN = 255;

typedef int (*VornDbgCmdFunc)(int argc, char **argv);
struct VornDbgCmdFrm {
    const char *name;
    VornDbgCmdFunc handler;
    u64 enabled;
    const char *help;
};
extern const VornDbgCmdFrm s_dbgCmdFrmTbl[2];

s32 vornDbgInit();
s32 vornDbgExit();
s32 vornDiagInit();
s32 vornDiagReg();
s32 vornDiagCmdReg(const VornDbgCmdFrm *rows, u16 count);
s32 vornDiagCmdUnreg(const VornDbgCmdFrm *rows, u16 count);
void vornDiagPrint(const char *format, ...) __attribute__((format(printf, 1, 2)));
void vornDiagFlush();
int vornDiagCmdHanle(int argc, char **argv);
void vornDiagCmdHelp(const char *name, u32 verbose);
int vornDiagCmdShowHelp(int argc, char **argv);
int vornDiagCmdSimulateOnlineUpgrade(int argc, char **argv);
bool isSimulateOnlineUpgrade();
s32 setSimulateOnlineUpgradeSrcVer(char *buffer, u32 size);
s32 regVornServTp();
s32 unRegVornServTp();
// Drops pending output without sending it / every registered sub-command.
void vornDiagClearBuf();
void vornDiagClearCmdList();
// Number of registered sub-commands.
u32 getVornDiagCmdNum();

#endif
