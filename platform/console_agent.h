// Debug console agent and command API: a process registers diagnostic commands;
// an operator attached through the console server runs them on one of four
// command threads, sees their output and answers their prompts.
#ifndef VORN_PLATFORM_CONSOLE_AGENT_H
#define VORN_PLATFORM_CONSOLE_AGENT_H

#include "platform/option.h"
#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DBG_CMD_NAME_LEN 20
#define DBG_CMD_DESC_LEN 68
#define DBG_MAX_CMD_NUM 256u
#define DBG_PRINT_MEM_MAX_LEN 4160u

// The registration record; DBG_RegCmd copies it.
typedef struct DbgCmdRegInfo {
    char pszCmd[DBG_CMD_NAME_LEN];        // 2 to 19 letters, digits and "_"
    char description[DBG_CMD_DESC_LEN];   // one line shown by help
    void (*fnCmd)(int argc, char **argv); // argv[0]: the name in lower case
    void (*help)(const char *name, int verbose);  // optional usage text
} DbgCmdRegInfo;

// Starts the console server (once per process) and this process's agent; later
// calls only count. 0 or -1.
int DBG_DiagnoseAgentInit(u32 agentId, const char *agentName);
// Undoes one successful init; the last one takes the agent down. 0 or -1.
int DBG_DiagnoseAgentDestroy(u32 ignored);

int DBG_RegCmd(const DbgCmdRegInfo *info);
void DBG_UnRegCmd(const char *name);
int DBG_RegCmdToCLI(const DbgCmdRegInfo *info);
void DBG_UnRegCmdToCLI(const char *name);

// Output and input; only in a command handler (on a command thread).
void DBG_Print(const char *format, ...) __attribute__((format(printf, 1, 2)));
void DBG_PrintBuf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void DBG_SendBuf(const void *data, int length);
void DBG_ShowUsageAndErrMsg(const char *format, ...) __attribute__((format(printf, 1, 2)));
int DBG_GetInput(const char *prompt, char *input, u32 length);
void DBG_AgtSyncStatus(void);
void DBG_PrintMemContext(const void *address, u32 length);

// Helpers for command handlers (DBG_GetOpt is in platform/option.h).
void DBG_SetOpt(u32 *mask, int letter);
u32 DBG_TestOpt(u32 mask, int letter);
int DBG_GetParamU64(const char *text, u64 *value);
int DBG_GetParamU32(const char *text, u32 *value);
int DBG_GetParamPointer(const char *text, void **pointer);

#ifdef __cplusplus
}
#endif

#endif
