/*
 * Answers a client request with a small archive that holds an opcode and a result code. The error
 * and OK paths choose these two values and both end in servReplyProcessResult, which builds the
 * archive and hands it to postAckToSrcNode together with the request. A caller must not touch the
 * request after the call, whatever it returns.
 */
#include "server/core/serv_reply.h"

#include "outside/nodefabric/rpm.h"
#include "server/proto/arch_ack.h"
#include "server/proto/vorn_log.h"
#include "server/core/serv_send.h"
#include "server/core/serv_state.h"
#include "server/proto/vorn_msg_code.h"

s32 servReplyErrorMsg(void *msg, s32 code)
{
    if (msg == nullptr) {
        VORN_LOG_ERR("Reply remote msg error, param is NULL.");
        return -1;
    }
    u16 state = getVornServState();
    // In other states the request is dropped unanswered and 0 is returned, so 0 does not prove
    // that an answer went out.
    if (state != VORN_NORMAL_STATE && state != VORN_UPGRADE_STATE) {
        VORN_LOG_WARN("VORN Server status is not normal or upgrade, do not send ack to client.");
        freeRemoteProcessMsg(msg);
        return 0;
    }
    // The reply call takes no opcode of its own, so the error opcode is put on the request message
    // as well as in the archive.
    if (setRpmOpcode(msg, VORN_OP_ERROR) != 0) {
        VORN_LOG_ERR("VORN Server set error code fail.");
    }
    if (servReplyProcessResult(code, msg, VORN_OP_ERROR) != 0) {
        VORN_LOG_ERR("VORN Server handle fail, Server reply error to client fail.");
        return -1;
    }
    VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN Server handle fail, reply error to client.");
    return 0;
}

s32 servReplyOkMsg(void *msg)
{
    RPM_INFO_S info{};
    if (getRpmInfo(msg, &info) != 0) {
        // The answer still goes out, as a generic error-free record.
        VORN_LOG_ERR("vorn server reply ok to cleint fail, get rpm info fail.");
        info.rpmOpCode = VORN_OP_ERROR;
    }
    if (servReplyProcessResult(VORN_OK, msg, info.rpmOpCode) != 0) {
        VORN_LOG_ERR("vorn server handle fail, server reply error to client fail.");
        return -1;
    }
    return 0;
}

s32 servReplyProcessResult(s32 code, void *msg, u64 opcode)
{
    ARCHIVE_OBJ_S *archive = createArchiveObj();
    if (archive == nullptr) {
        VORN_LOG_ERR("VORN server reply msg failed, create archive fail.");
        freeRemoteProcessMsg(msg);
        return -1;
    }
    s32 ret = -1;
    if (OArchiveStartObjOper(archive, opcode) != 0) {
        VORN_LOG_ERR("VORN server reply msg failed, start archive failed.");
        freeRemoteProcessMsg(msg);
    } else if (OArchiveAck(archive, code) != 0) {
        VORN_LOG_ERR("VORN server reply msg failed, OArchive ack failed.");
        freeRemoteProcessMsg(msg);
    } else if (postAckToSrcNode(msg, archive) != 0) {
        // No free here: postAckToSrcNode has consumed msg even when it fails, and a second free
        // would corrupt memory.
        VORN_LOG_ERR("VORN server reply msg failed, post ack failed.");
    } else {
        ret = 0;
    }
    freeArchiveObj(archive);
    return ret;
}
