// Sending archives as remote process messages: to a client process (module
// 1036) for publications and notices, to the server of another node (module
// 1035, sid 2) for server-to-server requests, and as the answer to a request.
#ifndef VORN_SERVER_CORE_SERV_SEND_H
#define VORN_SERVER_CORE_SERV_SEND_H

#include "outside/nodefabric/archive.h"
#include "outside/nodefabric/rpm.h"
#include "platform/types.h"
#include "server/core/vorn_context.h"

// The name under which the server addresses its own site ("stie" as it is).
#define VORN_LOCAL_SITE_NAME "local stie QX-2"
constexpr u32 VORN_RPM_DEFAULT_TIMEOUT = 8;

struct ServRpmSendInfo {
    u16 srcNid;
    u16 srcSid;
    u16 srcPid;
    u16 dstNid;
    u16 dstSid;
    u16 dstPid;
    char siteName[32];
    u32 timeOut;
    u64 epoch;
    u16 msgVersion;
};

// True when the site name is exactly the local-site literal.
bool isVornLocalSite(const char *site);

s32 sendServArchiveObjToNode(const char *site, u16 nodeId, u16 sid, ARCHIVE_OBJ_S *archive, u64 opcode,
                             VornAckCallback callback, void *privateData);
s32 sendServArchiveObjToServer(u16 nodeId, ARCHIVE_OBJ_S *archive, u64 opcode, VornAckCallback callback,
                               void *privateData);
s32 sendServArchiveObjToServerWithTimeout(u16 nodeId, ARCHIVE_OBJ_S *archive, u64 opcode, VornAckCallback callback,
                                          void *privateData, u32 timeOut);
s32 sendArchiveObjToNode(ServRpmSendInfo *info, ARCHIVE_OBJ_S *archive, u64 opcode, ASYNC_RPM_CONTEXT_S *context);
s32 sendVornRpmToNode(ServRpmSendInfo *info, void *msg, u32 length, u64 opcode, ASYNC_RPM_CONTEXT_S *context);

// Answers the request with the archive; consumes the request in every case,
// the archive stays the caller's. 0, or non-zero when the answer could not be
// built or the messaging library refused it.
s32 postAckToSrcNode(void *request, ARCHIVE_OBJ_S *archive);

#endif
