/*
 * Carries archives between nodes as remote process messages. Sending measures the archive,
 * serialises it into a fresh message of that length and hands it over with a filled head.
 * Answering builds or takes an archive, serialises it the same way and replies to the received
 * message. The archive stays with whoever made it, while messages are given up along the way, so
 * each early exit has to free what has not been handed on yet.
 */
#include "sentinel/cls_mon_msg.h"

#include <string.h>

#include "sentinel/cls_mon_log.h"
#include "sentinel/cls_mon_serialize.h"

s32 sendClsMonRpmToNode(CLS_MON_MSG_INFO_S msgInfo, void *msgData, u32 msgDataLen, u64 rpmOpcode,
                        ASYNC_RPM_CONTEXT_S *rpmContext)
{
    RPM_HEAD_INFO_S head;
    // Cleared first so that head fields not set below go out as zero.
    memset(&head, 0, sizeof(head));
    head.sNid = msgInfo.localNid;
    head.sSid = msgInfo.localSid;
    head.sPid = msgInfo.localPid;
    head.dNid = msgInfo.desNid;
    head.dSid = msgInfo.desSid;
    head.dPid = msgInfo.desPid;
    head.msgTimeOut = CLS_MON_MSG_TIMEOUT;
    head.opCode = rpmOpcode;
    head.msglen = msgDataLen;
    // Heartbeats go ahead of the other monitor messages, which are sent at low priority.
    head.priority = rpmOpcode == CLS_MON_OPER_HEART_BEAT ? RPM_PRIORITY_HIGH : RPM_PRIORITY_LOW;
    head.attr = 0;
    head.epoch = 0;
    head.msgVersion = 0;
    if (sendRemoteProcessMsg(&head, msgData, rpmContext) != 0) {
        CLS_MON_LOG_ERR("cluster monitor send RPM failed.");
        return -1;
    }
    return 0;
}

s32 sendClsMonArchToNode(CLS_MON_MSG_INFO_S msgInfo, ARCHIVE_OBJ_S *archive, u32 opcode,
                         ASYNC_RPM_CONTEXT_S *rpmContext)
{
    u32 len = 0;
    if (archive == nullptr || getArchiveObjLen(archive, &len) != 0) {
        CLS_MON_LOG_ERR("send archive to node failed, get archive failed.");
        return -1;
    }
    void *msg = allocRemoteProcessMsg(len);
    if (msg == nullptr) {
        CLS_MON_LOG_ERR("send archive failed, alloc rpm failed.");
        return -1;
    }
    if (serArchiveObj(archive, msg, len) != 0) {
        CLS_MON_LOG_ERR("ser archive obj failed.");
        // Not handed over yet, so it is freed here; after sendClsMonRpmToNode it must not be
        // touched.
        freeRemoteProcessMsg(msg);
        return -1;
    }
    return sendClsMonRpmToNode(msgInfo, msg, len, opcode, rpmContext);
}

s32 replyClsMonProcResult(s32 result, void *srcMsg, u32 opcode)
{
    // The received message itself gets the answer's opcode, before it is used to send the reply.
    if (setRpmOpcode(srcMsg, opcode) != 0) {
        freeRemoteProcessMsg(srcMsg);
        CLS_MON_LOG_ERR("cluster monitor reply result failed, set error code fail.");
        return -1;
    }
    ARCHIVE_OBJ_S *archive = newClsMonArchive();
    if (archive == nullptr) {
        freeRemoteProcessMsg(srcMsg);
        CLS_MON_LOG_ERR("cluster monitor reply result failed, create archvie failed.");
        return -1;
    }
    if (OArchiveStartObjOper(archive, opcode) != 0) {
        CLS_MON_LOG_ERR("cluster monitor reply result failed, start archive failed.");
        freeArchiveObj(archive);
        freeRemoteProcessMsg(srcMsg);
        return -1;
    }
    if (OArchiveMonAck(archive, result) != 0) {
        CLS_MON_LOG_ERR("cluster monitor reply result failed, OArchive failed.");
        freeArchiveObj(archive);
        freeRemoteProcessMsg(srcMsg);
        return -1;
    }
    // srcMsg is gone after this call whether it worked or not, so no path below frees it. A failed
    // post is logged but does not change the return value.
    if (postMonAckToSrcNode(srcMsg, archive) != 0) {
        CLS_MON_LOG_ERR("cluster monitor reply ack to src node failed.");
    }
    freeArchiveObj(archive);
    return 0;
}

s32 postMonAckToSrcNode(void *srcMsg, ARCHIVE_OBJ_S *archive)
{
    if (archive == nullptr) {
        CLS_MON_LOG_ERR("post ack to src node fail, archive is NULL.");
        freeRemoteProcessMsg(srcMsg);
        return -1;
    }
    u32 len = 0;
    if (getArchiveObjLen(archive, &len) != 0) {
        freeRemoteProcessMsg(srcMsg);
        CLS_MON_LOG_ERR("get archive obj len failed.");
        return -1;
    }
    void *reply = allocRemoteProcessMsg(len);
    if (reply == nullptr) {
        freeRemoteProcessMsg(srcMsg);
        CLS_MON_LOG_ERR("alloc rpm failed.");
        return -1;
    }
    if (serArchiveObj(archive, reply, len) != 0) {
        freeRemoteProcessMsg(srcMsg);
        freeRemoteProcessMsg(reply);
        CLS_MON_LOG_ERR("serilize archive failed.");
        return -1;
    }
    SITE_NAME_S site;
    SITE_NAME_S local;
    // Both are cleared because the results of the two lookups are not checked, and the comparison
    // must not read indeterminate bytes.
    memset(&site, 0, sizeof(site));
    memset(&local, 0, sizeof(local));
    (void)getRPMSiteInfoFromRpmMsg(srcMsg, &site);
    (void)rpmGetLocalSiteInfo(&local);
    s32 ret;
    // A message from another array, told by a different arraySn, is answered with the sender's
    // site given; within the same array the plain reply is enough.
    if (strncmp(site.arraySn, local.arraySn, sizeof(site.arraySn)) != 0) {
        ret = replyAsycRpmACKWithSite(&site, srcMsg, reply, len);
    } else {
        ret = replyAsycRpmACK(srcMsg, reply, len);
    }
    // Both messages went into the reply call, so neither is freed here even on failure.
    if (ret != 0) {
        CLS_MON_LOG_ERR("Send rpm ack failed.");
        return -1;
    }
    return 0;
}
