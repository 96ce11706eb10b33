// The client message front end: every request for module 1035 enters through
// handleServRpm, is admitted by state and role, offered to the virtual-database
// layer, and dispatched through the request table; the acknowledgements of
// messages the server sent come back through handleServRpmAck.
#ifndef VORN_SERVER_CORE_SERV_MSG_HANDLE_H
#define VORN_SERVER_CORE_SERV_MSG_HANDLE_H

#include "outside/nodefabric/archive.h"
#include "platform/types.h"
#include "server/core/serv_ack.h"
#include "server/core/vorn_context.h"

using ServRpmReqFunc = s32 (*)(void *msg, u32 length);

struct ServRpmReqEntry {
    u64 opcode;
    ServRpmReqFunc handler;
    char name[32];
};

constexpr u32 VORN_RPM_REQ_TABLE_ROWS = 32;
extern const ServRpmReqEntry g_serverRpmReqTable[VORN_RPM_REQ_TABLE_ROWS];

s32 initServerMsgModule();
void handleServRpm(void *msg);

// Handlers of the request table.
s32 procClientCreateDBReq(void *msg, u32 length);
s32 procClientDeleteDBReq(void *msg, u32 length);
s32 procClientOpenReq(void *msg, u32 length);
s32 procClientScanReq(void *msg, u32 length);
s32 procClientSetReq(void *msg, u32 length);
s32 procClientRegSubReq(void *msg, u32 length);
s32 procClientDelSubReq(void *msg, u32 length);
s32 ProcessAddAllRegSubReq(void *msg, u32 length);
s32 procExportDataReq(void *msg, u32 length);
s32 procImportDataReq(void *msg, u32 length);
s32 procFetchImportPkgReq(void *msg, u32 length);
s32 procStopInstance(void *msg, u32 length);
s32 procStartInstance(void *msg, u32 length);
s32 procReStartInstance(void *msg, u32 length);
s32 procSyncSnapshot(void *msg, u32 length);
s32 procClientQueryVornInfoReq(void *msg, u32 length);
s32 procActivePingMsg(void *msg, u32 length);
s32 procQueryLogStatusMsg(void *msg, u32 length);
s32 procClientFlushDBReq(void *msg, u32 length);
s32 procClientQueryVornBackupInfoReq(void *msg, u32 length);
s32 procBackupCfgdbReq(void *msg, u32 length);
s32 procRestoreCfgdbReq(void *msg, u32 length);
s32 procQueryVornBackupInfoReq(void *msg, u32 length);
s32 procQueryVornVersionInfoReq(void *msg, u32 length);
s32 procFetchCfgdbServerReq(void *msg, u32 length);
s32 procRestoreCfgdbServerReq(void *msg, u32 length);
s32 procImportWriteDirtyFlag(void *msg, u32 length);
s32 procLockImportProcess(void *msg, u32 length);
s32 procUnlockImportProcess(void *msg, u32 length);
s32 procClientUpgradeTableReq(void *msg, u32 length);

#endif
