/*
 * Serializes archives into messages and sends them as new requests or as answers. New requests
 * fill a ServRpmSendInfo, get a context that ties the later answer to the caller's callback, then
 * pass through sendArchiveObjToNode and sendVornRpmToNode. Answers take the separate path of
 * postAckToSrcNode, which reuses the addressing held by the request. Both paths choose between a
 * plain call and one with a site by comparing the site name with the local one. The archive is
 * only read and stays the caller's.
 */
#include "server/core/serv_send.h"

#include <string.h>

#include "outside/nodefabric/node_identity.h"
#include "server/proto/vorn_log.h"
#include "server/core/serv_ack.h"
#include "server/proto/vorn_msg_code.h"

namespace {

s32 sendArchiveWithContext(ServRpmSendInfo *info, ARCHIVE_OBJ_S *archive, u64 opcode, VornAckCallback callback,
                           void *privateData)
{
    AsynContext *asyn = createAsynContext(opcode, callback, privateData);
    if (asyn == nullptr) {
        VORN_LOG_ERR("vorn serv create msg asyn context fail.");
        return -1;
    }
    ASYNC_RPM_CONTEXT_S context{};
    context.handleMsgAckFunc = handleServRpmAck;
    context.pAsynContext = asyn;
    // After a successful send the context belongs to the answer path, which gets it through
    // pAsynContext. It is destroyed here only when the send fails, so the caller's callback is not
    // left waiting on a leaked context.
    s32 ret = sendArchiveObjToNode(info, archive, opcode, &context);
    if (ret != 0) {
        VORN_LOG_ERR("vorn serv send msg fail, ret=%d.", ret);
        destoryAsynContext(asyn);
        return -1;
    }
    return 0;
}

}  // namespace

bool isVornLocalSite(const char *site)
{
    // Null counts as not local, so callers need no check of their own before asking.
    return site != nullptr && vornStrncmp(site, VORN_LOCAL_SITE_NAME, VORN_NAME_LEN) == 0;
}

s32 sendServArchiveObjToNode(const char *site, u16 nodeId, u16 sid, ARCHIVE_OBJ_S *archive, u64 opcode,
                             VornAckCallback callback, void *privateData)
{
    ServRpmSendInfo info{};
    info.srcNid = getLocalNodeId();
    info.srcSid = getLocalSid();
    info.srcPid = VORN_SERVER_PID;
    info.dstNid = nodeId;
    info.dstSid = sid;
    info.dstPid = VORN_CLIENT_PID;
    // A site name that does not fit its field would be cut and could name
    // another site: refused.
    if (site != nullptr && strnlen(site, sizeof(info.siteName)) >= sizeof(info.siteName)) {
        VORN_LOG_ERR("vorn serv send msg fail, site name too long.");
        return -1;
    }
    if (site != nullptr) {
        memcpy(info.siteName, site, strlen(site) + 1);
    }
    info.timeOut = VORN_RPM_DEFAULT_TIMEOUT;
    return sendArchiveWithContext(&info, archive, opcode, callback, privateData);
}

s32 sendServArchiveObjToServer(u16 nodeId, ARCHIVE_OBJ_S *archive, u64 opcode, VornAckCallback callback,
                               void *privateData)
{
    return sendServArchiveObjToServerWithTimeout(nodeId, archive, opcode, callback, privateData,
                                                 VORN_RPM_DEFAULT_TIMEOUT);
}

s32 sendServArchiveObjToServerWithTimeout(u16 nodeId, ARCHIVE_OBJ_S *archive, u64 opcode, VornAckCallback callback,
                                          void *privateData, u32 timeOut)
{
    ServRpmSendInfo info{};
    info.srcNid = getLocalNodeId();
    info.srcSid = getLocalSid();
    info.srcPid = VORN_SERVER_PID;
    info.dstNid = nodeId;
    info.dstSid = VORN_SERVER_SID;
    info.dstPid = VORN_SERVER_PID;
    // The struct was zeroed and one byte is held back, so the name stays terminated. Using the
    // local name makes sendVornRpmToNode take the call without a site.
    strncpy(info.siteName, VORN_LOCAL_SITE_NAME, sizeof(info.siteName) - 1);
    info.timeOut = timeOut;
    return sendArchiveWithContext(&info, archive, opcode, callback, privateData);
}

s32 sendArchiveObjToNode(ServRpmSendInfo *info, ARCHIVE_OBJ_S *archive, u64 opcode, ASYNC_RPM_CONTEXT_S *context)
{
    if (info == nullptr || archive == nullptr) {
        return -1;
    }
    // Written into the caller's struct, so a version set there beforehand is overwritten.
    info->msgVersion = 1;
    u32 len = 0;
    // The length must be known first, as the message is allocated to exactly that size and then
    // filled by the serializer.
    if (getArchiveObjLen(archive, &len) != 0) {
        return -1;
    }
    void *msg = allocRemoteProcessMsg(len);
    if (msg == nullptr) {
        return -1;
    }
    if (serArchiveObj(archive, msg, len) != 0) {
        VORN_LOG_ERR("ser archive obj failed.");
        freeRemoteProcessMsg(msg);
        return -1;
    }
    return sendVornRpmToNode(info, msg, len, opcode, context);
}

s32 sendVornRpmToNode(ServRpmSendInfo *info, void *msg, u32 length, u64 opcode, ASYNC_RPM_CONTEXT_S *context)
{
    RPM_HEAD_INFO_S head{};
    head.sNid = info->srcNid;
    head.sSid = info->srcSid;
    head.sPid = info->srcPid;
    head.dNid = info->dstNid;
    head.dSid = info->dstSid;
    head.dPid = info->dstPid;
    head.msgTimeOut = info->timeOut;
    head.opCode = opcode;
    head.msglen = length;
    head.epoch = info->epoch;
    head.msgVersion = info->msgVersion;
    s32 ret;
    // The site name travels outside the header, which has no field filled for it here; a remote
    // site therefore needs the other send call.
    if (!isVornLocalSite(info->siteName)) {
        SITE_NAME_S site{};
        memcpy(site.arraySn, info->siteName, sizeof(site.arraySn));
        ret = sendRemoteProcessMsgWithSite(&site, &head, msg, context);
    } else {
        ret = sendRemoteProcessMsg(&head, msg, context);
    }
    if (ret != 0) {
        VORN_LOG_LIMIT(20, DBG_LOG_ERROR, "VORN client send RPM failed.");
        return -1;
    }
    return 0;
}

s32 postAckToSrcNode(void *request, ARCHIVE_OBJ_S *archive)
{
    if (archive == nullptr) {
        VORN_LOG_ERR("post ack to src node fail, archive is NULL.");
        freeRemoteProcessMsg(request);
        return -1;
    }
    u32 len = 0;
    void *reply = nullptr;
    // The allocation runs only if the length was obtained. On either failure there is no reply
    // buffer yet, so the request alone is released.
    if (getArchiveObjLen(archive, &len) != 0 || (reply = allocRemoteProcessMsg(len)) == nullptr) {
        freeRemoteProcessMsg(request);
        return -1;
    }
    if (serArchiveObj(archive, reply, len) != 0) {
        freeRemoteProcessMsg(reply);
        freeRemoteProcessMsg(request);
        return -1;
    }
    SITE_NAME_S site{};
    (void)getRPMSiteInfoFromRpmMsg(request, &site);
    // The name comes out of the message, so it is terminated by force before it is compared as a
    // string.
    site.arraySn[sizeof(site.arraySn) - 1] = '\0';
    if (!isVornLocalSite(site.arraySn)) {
        // Request and reply both pass to the library here and are not freed afterwards, even when
        // the result is non-zero.
        return replyAsycRpmACKWithSite(&site, request, reply, len);
    }
    return replyAsycRpmACK(request, reply, len);
}
