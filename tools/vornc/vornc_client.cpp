/*
 * Sends requests to the server of a node over the messaging library and turns the answers into a
 * Reply or into plain values. start() comes before any request; call() waits for the answer in the
 * calling thread, while send() leaves it to a callback. Archive requests pass through encode() and
 * callArchive(), and the typed queries then give their Reply to readAnswer(), which sorts out a
 * refusal before it reads the record. The code of the latest refusal is kept in one value shared
 * by the whole process.
 */
#include "tools/vornc/vornc_client.h"

#include <string.h>

#include <atomic>

#include "outside/nodefabric/node_config.h"
#include "outside/nodefabric/node_identity.h"
#include "outside/nodefabric/rpm.h"
#include "server/proto/arch_manage_reply.h"
#include "server/proto/vorn_msg_code.h"

namespace vornc {

namespace {

// What an acknowledgement carries, taken out of its message (which is freed).
Reply takeReply(s32 result, void *ackMsg)
{
    RPM_INFO_S info{};
    Reply r;
    // The opcode is taken whatever the result, but the payload only when result is 0. A failed
    // exchange can therefore leave a Reply with an opcode and no bytes.
    if (ackMsg != nullptr && getRpmInfo(ackMsg, &info) == 0) {
        r.opcode = info.rpmOpCode;
        if (result == 0) {
            auto *p = static_cast<const u8 *>(ackMsg);
            r.payload.assign(p, p + info.rpmLen);
        }
    }
    // Reached on every path, so the caller must not touch ackMsg afterwards; the payload was
    // copied out above.
    freeRemoteProcessMsg(ackMsg);
    return r;
}

// A request to the server of node in a message of its own: the message, or
// null when none could be had.
void *requestTo(u16 node, u64 opcode, const void *body, u32 length, u32 timeoutSec, RPM_HEAD_INFO_S *head)
{
    void *msg = allocRemoteProcessMsg(length);
    if (msg == nullptr) {
        return nullptr;
    }
    // A request without a body may pass a null pointer with length 0; it still gets a message, as
    // the head travels with one.
    if (length > 0) {
        memcpy(msg, body, length);
    }
    *head = RPM_HEAD_INFO_S{};
    head->sPid = VORN_CLIENT_PID;
    head->dNid = node;
    head->dSid = VORN_SERVER_SID;
    head->dPid = VORN_SERVER_PID;
    head->opCode = opcode;
    head->msglen = length;
    head->msgTimeOut = timeoutSec;
    head->msgVersion = 1;
    return msg;
}

// Shared by all threads and not cleared by a later success: it is 0 until the first refusal and
// then holds the newest one, so it means something only right after a call returned VORNC_REFUSED.
std::atomic<s32> s_lastRefusal{0};

// An error answer: its code kept for lastRefusal, true.
bool refused(const Reply &reply)
{
    if (reply.opcode != VORN_OP_ERROR) {
        return false;
    }
    AckInfo ack;
    // -1 stands for a refusal whose code could not be read, so that it is not mistaken for the
    // initial 0.
    s_lastRefusal = Client::decodeAck(reply, &ack) == 0 && ack.hasCode ? ack.code : -1;
    return true;
}

// Reads the first record of an answer into the caller's reader.
template <typename Reader>
s32 readAnswer(const Reply &reply, u64 opcode, Reader reader)
{
    if (refused(reply)) {
        return VORNC_REFUSED;
    }
    ARCHIVE_OBJ_S *a = deserArchiveObj(reply.payload.data(), (u32)reply.payload.size());
    if (a == nullptr) {
        return VORNC_ERROR;
    }
    u64 got = 0;
    // The order matters: opening the record yields its opcode, and the reader runs only if that is
    // the expected one, so it never interprets a record of another kind.
    s32 ret = (IArchiveStartObjOper(a, &got) == 0 && got == opcode && reader(a) == 0) ? 0 : VORNC_ERROR;
    freeArchiveObj(a);
    return ret;
}

}  // namespace

s32 Client::start(int sid, std::string *error)
{
    (void)useNodeConfigFromEnvironment();
    // The wish for a sid has to be made before messaging starts below; a negative sid makes no
    // wish.
    if (sid >= 0 && rpmRequestLocalSid((u16)sid) != 0) {
        *error = "sid " + std::to_string(sid) + " refused";
        return -1;
    }
    if (initRemoteProcessMsgClientWithQueueSize(1024) != 0) {
        if (rpmLastStartResult() == RPM_START_NO_FREE_SID) {
            // The upper bound is exclusive: with a first client sid of 100 and a maximum of 200,
            // the count is 100 and the text names sids 100 to 199.
            const unsigned count = NODE_CONFIG_MAX_SID - RPM_FIRST_CLIENT_SID;
            *error = "messaging could not start: all " + std::to_string(count) + " client ids of node " +
                     std::to_string(getLocalNodeId()) + " (sids " + std::to_string(RPM_FIRST_CLIENT_SID) + " to " +
                     std::to_string(NODE_CONFIG_MAX_SID - 1) +
                     ") are in use, one by each client process running there (a subscriber holds its id while it "
                     "runs): try again once one has ended";
        } else {
            *error = "messaging could not start (node configuration " + getNodeConfigPath() + ")";
        }
        return -1;
    }
    return 0;
}

// main calls this only for a command marked as draining that did reach messaging; other commands
// end through finishProgram.
void Client::stop() { finiRemoteProcessMsgClient(); }

// A return of 0 says only that the request was sent. The outcome comes to onAck, which can hand
// its result and message to takeAnswer().
s32 Client::send(u16 node, u64 opcode, const void *body, u32 length, u32 timeoutSec,
                 void (*onAck)(s32 result, void *ackMsg, void *context), void *context)
{
    RPM_HEAD_INFO_S head;
    void *msg = requestTo(node, opcode, body, length, timeoutSec, &head);
    if (msg == nullptr) {
        return VORNC_ERROR;
    }
    ASYNC_RPM_CONTEXT_S ctx{onAck, context};
    return sendRemoteProcessMsg(&head, msg, &ctx) == 0 ? 0 : VORNC_ERROR;
}

s32 Client::call(u16 node, u64 opcode, const void *body, u32 length, u32 timeoutSec, Reply *reply)
{
    // The calling thread waits for the answer itself and, where the library
    // can lend it the connection the answer comes on, reads it there: no
    // library thread reads it and hands it over, which would cost every call
    // a thread's wake-up.
    RPM_HEAD_INFO_S head;
    void *msg = requestTo(node, opcode, body, length, timeoutSec, &head);
    // Starts as a timeout, so a result left unset would not read as success.
    s32 result = RPM_ACK_TIMEOUT;
    void *ackMsg = nullptr;
    if (msg == nullptr || sendRemoteProcessMsgSync(&head, msg, &result, &ackMsg) != 0) {
        return VORNC_ERROR;
    }
    return takeAnswer(result, ackMsg, reply);
}

s32 Client::takeAnswer(s32 result, void *ackMsg, Reply *reply)
{
    *reply = takeReply(result, ackMsg);
    // Every non-zero result becomes VORNC_TIMEOUT, whatever its cause; VORNC_ERROR from call()
    // means the request was not carried out at all.
    return result == 0 ? 0 : VORNC_TIMEOUT;
}

s32 Client::encode(ARCHIVE_OBJ_S *archive, std::vector<u8> *bytes)
{
    u32 len = 0;
    // A null archive is an error here, so callers can pass on what a builder returned without
    // testing it. The archive stays the caller's to free.
    if (archive == nullptr || getArchiveObjLen(archive, &len) != 0) {
        return VORNC_ERROR;
    }
    bytes->resize(len);
    return serArchiveObj(archive, bytes->data(), len) == 0 ? 0 : VORNC_ERROR;
}

s32 Client::callArchive(u16 node, u64 opcode, ARCHIVE_OBJ_S *archive, u32 timeoutSec, Reply *reply)
{
    std::vector<u8> buf;
    if (encode(archive, &buf) != 0) {
        return VORNC_ERROR;
    }
    return call(node, opcode, buf.data(), (u32)buf.size(), timeoutSec, reply);
}

s32 Client::callQuery(u16 node, u64 opcode, u32 timeoutSec, Reply *reply)
{
    // If no archive could be built, encode() fails and nothing is sent.
    ARCHIVE_OBJ_S *a = commonDesArchWithoutPara(opcode);
    s32 ret = callArchive(node, opcode, a, timeoutSec, reply);
    freeArchiveObj(a);
    return ret;
}

// Returns 0 once the first record opens, even if no code was found, so callers must test hasCode
// before using code.
s32 Client::decodeAck(const Reply &reply, AckInfo *ack)
{
    ARCHIVE_OBJ_S *a = deserArchiveObj(reply.payload.data(), (u32)reply.payload.size());
    if (a == nullptr) {
        return VORNC_ERROR;
    }
    *ack = AckInfo{};
    s32 ret = IArchiveStartObjOper(a, &ack->recordOpcode) == 0 ? 0 : VORNC_ERROR;
    if (ret == 0) {
        a->ops->getInt32(a, 1, &ack->code);
        // The read itself reports nothing; the archive's last error tells whether field 1 really
        // held a code.
        ack->hasCode = a->ops->getLastError(a) == 0;
    }
    freeArchiveObj(a);
    // The payload is decoded afresh to start again at its first record, this time reading field 4.
    // A failure here leaves ret at 0 and hasCode false.
    if (ret == 0 && !ack->hasCode) {
        // A server step (import, instance commands, dirty flag) answers its
        // node and result in an import acknowledgement instead.
        ARCHIVE_OBJ_S *b = deserArchiveObj(reply.payload.data(), (u32)reply.payload.size());
        u64 op = 0;
        if (b != nullptr && IArchiveStartObjOper(b, &op) == 0) {
            b->ops->getInt32(b, 4, &ack->code);
            ack->hasCode = b->ops->getLastError(b) == 0;
        }
        freeArchiveObj(b);
    }
    return ret;
}

s32 Client::lastRefusal() { return s_lastRefusal; }

// A failed exchange returns its own error at once; state is written only by the reader, after the
// answer's opcode has matched.
s32 Client::queryStatus(u16 node, u32 timeoutSec, u16 *state)
{
    Reply r;
    s32 ret = callQuery(node, VORN_OP_QUERY_STATUS, timeoutSec, &r);
    if (ret != 0) {
        return ret;
    }
    return readAnswer(r, VORN_OP_QUERY_STATUS, [&](ARCHIVE_OBJ_S *a) { return IArchiveVornStatusDes(a, state); });
}

s32 Client::activePing(u16 node, u32 timeoutSec, s32 *state)
{
    Reply r;
    s32 ret = callQuery(node, VORN_OP_ACTIVE_PING, timeoutSec, &r);
    if (ret != 0) {
        return ret;
    }
    return readAnswer(r, VORN_OP_ACTIVE_PING,
                      [&](ARCHIVE_OBJ_S *a) { return IArchiveVornActivePingState(a, state); });
}

s32 Client::logStatus(u16 node, u32 timeoutSec, s32 *state)
{
    Reply r;
    s32 ret = callQuery(node, VORN_OP_QUERY_LOG_STATUS, timeoutSec, &r);
    if (ret != 0) {
        return ret;
    }
    return readAnswer(r, VORN_OP_QUERY_LOG_STATUS,
                      [&](ARCHIVE_OBJ_S *a) { return IArchiveQueryVersionState(a, state); });
}

s32 Client::schemaVersion(u16 node, u32 timeoutSec, u32 *version, u64 *time)
{
    Reply r;
    s32 ret = callQuery(node, VORN_OP_QUERY_SCHEMA_VERSION, timeoutSec, &r);
    if (ret != 0) {
        return ret;
    }
    return readAnswer(r, VORN_OP_QUERY_SCHEMA_VERSION,
                      [&](ARCHIVE_OBJ_S *a) { return IArchiveVornSchemaVersionDes(a, version, time); });
}

s32 Client::session(u16 node, const VornSessionMsg &msg, u32 timeoutSec, VornSessionAck *ack)
{
    // Session messages are fixed-length bytes, not archives, so this goes straight to call() and
    // does its own checks instead of using readAnswer().
    u8 body[VORN_SESSION_MSG_LEN];
    encodeVornSessionMsg(&msg, body);
    Reply r;
    s32 ret = call(node, VORN_OP_SESSION_JOIN, body, sizeof(body), timeoutSec, &r);
    if (ret != 0) {
        return ret;
    }
    if (refused(r)) {
        return VORNC_REFUSED;
    }
    // The decoder gets only a pointer, so the exact length must be established first. The refusal
    // test comes earlier because an error answer has another layout.
    if (r.payload.size() != VORN_SESSION_MSG_LEN) {
        return VORNC_ERROR;
    }
    decodeVornSessionAck(r.payload.data(), ack);
    return 0;
}

// Built from the local node id and sid, so it belongs after start(), which settles them.
void Client::newSeriId(VornSeriId *id) { makeVornSeriId(getLocalNodeId(), getLocalSid(), id); }

const char *sessionStatusName(u32 status)
{
    switch (status) {
        case VORN_SESSION_JOINED: return "joined";
        case VORN_SESSION_RESET: return "reset";
        case VORN_SESSION_KEPT: return "kept";
        default: return "unknown";
    }
}

}  // namespace vornc
