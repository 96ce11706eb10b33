// Thread watchdog: the server's long-running workers bracket each unit of work
// so that the hang watch can report a unit that stays open too long.
#ifndef VORN_SERVER_CORE_SERV_WATCHDOG_H
#define VORN_SERVER_CORE_SERV_WATCHDOG_H

#include "platform/console_server.h"
#include "platform/types.h"

typedef enum {
    VORN_CHECK_THREAD_ID = 0,
    VORN_DBMGR_REQ_THREAD_ID = 1,
    VORN_DB_REQ_PKG_THREAD_ID = 2,
    VORN_MANAGE_MSG_THREAD_ID = 3,
    VORN_MANAGE_CONFLICT_THREAD_ID = 4,
    VORN_RESOLUTION_THREAD_ID = 5,
    VORN_PUBLISH_THREAD_ID = 6,
    VORN_RETRY_PUBLISH_THREAD_ID = 7,
    VORN_MANAGE_MSG_ACK_THREAD_ID = 8,
    VORN_CHECK_PROCESSOR_THREAD_ID = 9,
    VORN_SERV_THREAD_ID_BUTT = 10,
} VORN_SERV_THREAD_ID_E;

struct VornFlowTimeoutRow {
    u32 flowId;
    u32 timeout;
};
extern const VornFlowTimeoutRow s_vornServPthreadFlowIdToTimeoutTable[VORN_SERV_THREAD_ID_BUTT];

s32 initServThreadCheck();
s32 exitServThreadCheck();
void *startVornServFlowMonitor(u32 flowId);
void endVornServFlowMonitor(void *handle);
u32 getVornServFlowTimeout(u32 flowId);

// The debug console's messages as units of the hang watch (flow 0 of the
// console's module), for the console server to be given at start.
DiagFlowWatch servConsoleFlowWatch();

#endif
