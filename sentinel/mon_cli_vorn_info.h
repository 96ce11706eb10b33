// The database server's registration record: its operation slots, module id
// and node id, and the sends the server asks of the library (operation
// results, cluster information forwarded to another node).
#ifndef VORN_SENTINEL_MON_CLI_VORN_INFO_H
#define VORN_SENTINEL_MON_CLI_VORN_INFO_H

#include "platform/types.h"
#include "sentinel/sentinel.h"

struct MON_VORN_INFO_S {
    bool isReged;
    u16 servPid;
    u16 nid;
    CLS_MON_OP_RESULT_E startResult;
    MON_VORN_OPER_SET_S ops;
};

struct MON_CLI_OPER_S {
    u32 opcode;
    MON_VORN_OPER_FUNC handleFunc;
};

void initMonVornInfo();
void destroyMonVornInfo();
bool getVornInfoIsReged();
void setVornInfoIsReged(bool isReged);
u16 getVornInfoServPid();
void setVornInfoServPid(u16 pid);
u16 getVornInfoNid();
void setVornInfoNid(u16 nid);
void setVornInfoOperSet(const MON_VORN_OPER_SET_S *set);

// The server slot for a monitor opcode (NULL when none is registered).
MON_VORN_OPER_FUNC getMonCliOpFunc(u64 opcode);
MON_VORN_OPER_FUNC getMonCliOpFuncByOpcode(u64 opcode);
MON_VORN_GET_HB_FUNC getMonCliHbFunc();
MON_VORN_NOTIFY_FUNC getMonCliInformLeaseFunc();
MON_VORN_GET_OPER_DETAIL_FUNC getMonCliGetVornDetail();

// Sends an operation result to the monitor master under `opcode`.
s32 replyClsMonOpResultToServ(MON_VORN_OP_RESULT_S result, u64 opcode);

#endif
