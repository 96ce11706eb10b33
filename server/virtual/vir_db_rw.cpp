/*
 * Serves reads, writes and subscription requests on a virtual database by converting them to the
 * real database behind it and sending them on. An action sends the converted request and returns;
 * the acknowledgement handler later turns the reply into a success or failure event, and that
 * event's action answers the client. The context carries the client's message, the result code and
 * sometimes the reply through these steps. It has one owner at a time: the action, then the
 * pending request, then the event queue, and the step that ends the request frees it.
 */
#include "server/virtual/vir_db_rw.h"

#include "server/core/serv_send.h"
#include "server/proto/arch_ack.h"
#include "server/proto/arch_pubsub.h"
#include "server/proto/arch_set_op.h"
#include "server/proto/client_set_req.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_msg_code.h"
#include "server/virtual/vir_conv.h"
#include "server/virtual/vir_conv_name.h"
#include "server/virtual/vir_seam.h"

namespace {

using AckFn = s32 (*)(s32, void *, void *);
using ConvertFn = s32 (*)(ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S *dst, void *clientMsg);

s32 convertRequest(ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S *dst, void *clientMsg)
{
    return requestArchiveObjConversion(src, dst, clientMsg);
}

// A step that could not pass its request on: answered with the refusal the
// conversion named (20, or 12 for a table of the database's type), else -1,
// and released.
s32 passFailed(VirDbOperContext *ctx, s32 code)
{
    // A refusal the client can act on keeps its code, so 20 is answered as 20 and 12 as 12; a
    // parse error, a failed send or another code becomes -1.
    virAnswerError(ctx, code == VORN_ERR_REQ_REFUSED || code == VORN_ERR_NOT_DISK_DB ? code : -1);
    freeVirDbOperContext(ctx);
    return -1;
}

// Converts src into dst and sends dst: 0 when sent (the context went with
// it), else the failure's code.
s32 convertAndSend(VirDbOperContext *ctx, ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S *dst, ConvertFn convert, u64 opcode,
                   AckFn ack)
{
    // The conversion's own code is returned unchanged, because passFailed() picks the refusals out
    // of it.
    s32 ret = convert(src, dst, ctx->clientMsg);
    if (ret != 0) {
        VORN_LOG_ERR("VORN_VIR: archiveObj conversion failed.");
        return ret;
    }
    // After a 0 the context belongs to the acknowledgement handler, so neither this function nor
    // its callers may touch it again. On failure it is still the caller's to answer and free.
    if (virSeam().sendToServer(dst, opcode, ack, ctx, VORN_RPM_DEFAULT_TIMEOUT) != 0) {
        VORN_LOG_ERR("VORN_VIR: VORN client send set ops to master fail.");
        return -1;
    }
    return 0;
}

// A scan or a subscription request: the client's archive converted into a
// new one and sent.
s32 passOn(VirDbOperContext *ctx, u64 opcode, AckFn ack, ConvertFn convert = convertRequest)
{
    // Without a context there is no one to answer, so this path skips passFailed().
    if (ctx == nullptr) {
        VORN_LOG_ERR("VORN_VIR: context is NULL.");
        return -1;
    }
    ARCHIVE_OBJ_S *src = ctx->clientMsg != nullptr ? deserArchiveObj(ctx->clientMsg, ctx->msgLen) : nullptr;
    if (src == nullptr) {
        VORN_LOG_ERR("VORN_VIR: get db des from archive buff fail, can not deserialize buff.");
        return passFailed(ctx, -1);
    }
    ARCHIVE_OBJ_S *dst = createArchiveObj();
    // Stays -1 when no target archive could be made, which leads to the common failure exit below.
    s32 ret = -1;
    if (dst == nullptr) {
        VORN_LOG_ERR("VORN_VIR:create archive failed.");
    } else {
        ret = convertAndSend(ctx, src, dst, convert, opcode, ack);
    }
    // Both archives are freed whether or not the send worked. The request must therefore not rely
    // on dst once sendToServer has returned.
    freeArchiveObj(src);
    freeArchiveObj(dst);
    return ret == 0 ? 0 : passFailed(ctx, ret);
}

// The first record's opcode of an answer.
s32 firstOpcode(ARCHIVE_OBJ_S *a, u64 *opcode)
{
    (void)mvArchiveObjFristOperPos(a);
    s32 ret = IArchiveStartObjOper(a, opcode);
    if (ret != 0) {
        VORN_LOG_ERR("VORN_VIR: get opcode failed ret %d.", ret);
    }
    return ret;
}

// What an acknowledgement raises: the event, and whether the answer is kept.
struct AckOutcome {
    // Used together with keep: a kept reply travels in the context to the event's action, one not
    // kept is freed as soon as its code has been read.
    u16 event;
    bool keep;
};

// The common part of every acknowledgement: a messaging failure releases
// the context unanswered (the client's own time-out ends it); an answer
// that cannot be read is answered -1; otherwise the event is queued.
s32 handleAck(s32 result, void *ackArchive, void *context, const char *failText,
              bool (*decide)(ARCHIVE_OBJ_S *a, VirDbOperContext *ctx, AckOutcome *out))
{
    auto *archive = static_cast<ARCHIVE_OBJ_S *>(ackArchive);
    auto *ctx = static_cast<VirDbOperContext *>(context);
    // The reply is still owned here even without a context, so it is freed before leaving.
    if (ctx == nullptr) {
        VORN_LOG_ERR("VORN_VIR: context is NULL.");
        freeArchiveObj(archive);
        return -1;
    }
    if (result != 0) {
        // failText is used as the format and must hold exactly one %d, for the messaging result.
        VORN_LOG_ERR(failText, result);
        freeArchiveObj(archive);
        freeVirDbOperContext(ctx);
        return -1;
    }
    AckOutcome out {};
    // A missing reply with a good messaging result is treated like an unreadable one: the client
    // is answered -1 and no event is raised.
    if (archive == nullptr || !decide(archive, ctx, &out)) {
        freeArchiveObj(archive);
        virAnswerError(ctx, -1);
        freeVirDbOperContext(ctx);
        return -1;
    }
    if (out.keep) {
        // From here the reply belongs to the context; the error path below frees only the context.
        ctx->ackArchive = archive;
    } else {
        freeArchiveObj(archive);
    }
    // The reply is not processed here but queued as an event, and once that succeeds the context
    // is the queue's.
    if (addVirDbOperEvent(ctx->virDbId, out.event, ctx) != 0) {
        VORN_LOG_ERR("VORN_VIR: add vir db oper event failed %d.", (s32)out.event);
        virAnswerError(ctx, -1);
        freeVirDbOperContext(ctx);
        return -1;
    }
    return 0;
}

// An answer that is a result code: 0 raises succ, any other code (or -1
// when it cannot be read) fail.
template <u16 Succ, u16 Fail>
bool byCode(ARCHIVE_OBJ_S *a, VirDbOperContext *ctx, AckOutcome *out)
{
    // An unreadable reply is not reported as such but becomes a failure event with code -1, so
    // this function returns true in both cases. A reply of 12 raises Fail with 12 in the context,
    // which the failure action then passes to the client.
    s32 code = -1;
    if (IArchiveAck(a, &code) != 0) {
        code = -1;
    }
    ctx->result = code;
    *out = {code == 0 ? Succ : Fail, false};
    return true;
}

// An answer that is either a result (the code records) or the answer
// itself, kept for the success event.
template <u16 Succ, u16 Fail, u64 CodeRecord1, u64 CodeRecord2, bool CodeMustRead>
bool byFirstRecord(ARCHIVE_OBJ_S *a, VirDbOperContext *ctx, AckOutcome *out)
{
    u64 opcode = 0;
    if (firstOpcode(a, &opcode) != 0) {
        return false;
    }
    // The kind of record decides, not the value of a code: a first record of another kind is the
    // data asked for and is kept whole for the success action.
    if (opcode != CodeRecord1 && opcode != CodeRecord2) {
        *out = {Succ, true};
        return true;
    }
    s32 code = -1;
    if (IArchiveAck(a, &code) != 0) {
        VORN_LOG_ERR("VORN_VIR: get result failed ret %d.", code);
        // Here the two users differ. A scan gives up and has handleAck() answer -1 at once, while
        // a registration goes on to its failure event with -1, so the client gets the opcode it
        // expects.
        if (CodeMustRead) {
            return false;
        }
        code = -1;
    }
    ctx->result = code;
    *out = {Fail, false};
    return true;
}

// A read or write the real request refused: logged and answered with its
// code.
s32 answerFailure(VirDbOperContext *ctx, const char *text)
{
    if (ctx == nullptr) {
        return -1;
    }
    // text is the format and must take two %d, the virtual id and then the result.
    VORN_LOG_ERR(text, ctx->virDbId, ctx->result);
    virAnswerError(ctx, ctx->result);
    freeVirDbOperContext(ctx);
    // The request failed but the step of answering it did not, so 0 lets the state machine finish
    // the event.
    return 0;
}

// Answers with an ack object of the opcode holding the context's result.
s32 answerResult(VirDbOperContext *ctx, u64 opcode)
{
    if (ctx == nullptr) {
        return -1;
    }
    // Serves successes as well as failures; the result in the context tells the client which it
    // was.
    virAnswerResult(ctx, ctx->result, opcode);
    freeVirDbOperContext(ctx);
    return 0;
}

// The answer to a registration in the virtual database's names: record 9
// with the virtual id, the default publication name, the client's table
// and the real answer's version.
ARCHIVE_OBJ_S *virtualRegAnswer(ARCHIVE_OBJ_S *real, VirDbOperContext *ctx)
{
    s32 dbId = 0;
    char *table = nullptr;
    u64 version = 0, second = 0;
    char name[VORN_VIR_CONV_NAME_LEN] = {};
    // All four fields are read, but only table and version are used: the real id is replaced by
    // the virtual one and the second number by 0.
    s32 ret = IArchivePubInfo(real, &dbId, &table, &version, &second);
    if (ret == 0) {
        // Turns the real table's name back into the one the client registered with; a name that
        // cannot be turned back means no answer is built.
        ret = tableReversion(name, table);
    }
    ARCHIVE_OBJ_S *a = ret == 0 ? createArchiveObj() : nullptr;
    // The record must be opened before its fields are written. If either call fails, the
    // half-built archive is freed and null returned.
    if (a != nullptr && (OArchiveStartObjOper(a, VORN_OP_REG_SUB) != 0 ||
                         OArchivePubInfo(a, ctx->virDbId, VORN_DB_DEFAULT_NAME, name, version, 0) != 0)) {
        freeArchiveObj(a);
        a = nullptr;
    }
    if (a == nullptr) {
        // When ret is 0 the names were fine and building the archive failed, so -1 is logged in
        // place of a misleading 0.
        VORN_LOG_ERR("VORN_VIR: sub(event :%u) virDb(%d) failed ret: %d.", (u32)ctx->event, ctx->virDbId,
                     ret != 0 ? ret : -1);
    }
    return a;
}

}  // namespace

s32 procReadVirDb(VirDbOperContext *ctx) { return passOn(ctx, VORN_OP_SCAN, procScanVirDbAck); }

s32 procReadVirDbSucc(VirDbOperContext *ctx)
{
    if (ctx == nullptr) {
        return -1;
    }
    // The reply is forwarded as it came from the server. A failed post is only logged, since
    // nothing more can be done for this client, and the context is freed either way.
    if (virAnswerArchive(ctx, ctx->ackArchive) != 0) {
        VORN_LOG_ERR("VORN_VIR: VORN server reply db request result to VORN client fail, post ack to client fail.");
    }
    freeVirDbOperContext(ctx);
    return 0;
}

s32 procReadVirDbFail(VirDbOperContext *ctx) { return answerFailure(ctx, "VORN_VIR: read virdb(%d) failed, ret %d"); }

s32 procWriteVirDb(VirDbOperContext *ctx)
{
    if (ctx == nullptr) {
        VORN_LOG_ERR("VORN_VIR: context is NULL.");
        return -1;
    }
    void *body = nullptr;
    u32 bodyLen = 0;
    // A write does not arrive as a plain archive: the set request is unwrapped first, and the
    // archive is inside its body.
    s32 ret = ctx->clientMsg != nullptr ? parseClientSetReq(ctx->clientMsg, ctx->msgLen, &body, &bodyLen) : -1;
    if (ret != 0) {
        VORN_LOG_ERR("VORN_VIR: vorn server parse clientSetReq fail, can not deserialize buff.");
        passFailed(ctx, -1);
        return ret;
    }
    ARCHIVE_OBJ_S *src = deserArchiveObj(body, bodyLen);
    // Ends the parse before src is checked, so the body is given back on both paths. It must come
    // after the body has been read and only follows a parse that succeeded.
    parseClientSetReqEnd(ctx->clientMsg, body);
    if (src == nullptr) {
        VORN_LOG_ERR("VORN_VIR: get db des from archive buff fail, can not deserialize buff.");
        return passFailed(ctx, -1);
    }
    SetOpDes *des = createSetOpDes();
    ret = -1;
    if (des == nullptr) {
        VORN_LOG_ERR("VORN_VIR: Create set op describe fail.");
    } else {
        // The converted operations go into the archive that des owns; destroying des disposes of
        // it, so only src is freed separately.
        ret = convertAndSend(ctx, src, des->archive, convertRequest, VORN_OP_SET, procSetVirDbAck);
        destorySetOpDes(des);
    }
    freeArchiveObj(src);
    return ret == 0 ? 0 : passFailed(ctx, ret);
}

s32 procWriteVirDbSucc(VirDbOperContext *ctx) { return virFinishOk(ctx); }

s32 procWriteVirDbFail(VirDbOperContext *ctx) { return answerFailure(ctx, "VORN_VIR: write virdb(%d) failed, ret %d"); }

s32 procRegSubVirDb(VirDbOperContext *ctx) { return passOn(ctx, VORN_OP_REG_SUB, procRegSubVirDbAck); }

s32 procRegSubVirDbSucc(VirDbOperContext *ctx)
{
    if (ctx == nullptr) {
        return -1;
    }
    // Unlike a read, a registration's reply names the real database and table, so it is rebuilt in
    // the client's terms and not forwarded.
    ARCHIVE_OBJ_S *answer = ctx->ackArchive != nullptr ? virtualRegAnswer(ctx->ackArchive, ctx) : nullptr;
    if (answer == nullptr) {
        freeVirDbOperContext(ctx);
        return -1;
    }
    VORN_LOG_DBG("VORN_VIR: sub(event :%u) virDb(%d) success.", (u32)ctx->event, ctx->virDbId);
    (void)virAnswerArchive(ctx, answer);
    // answer is a new archive apart from the kept reply, which goes with the context, so each
    // needs its own release.
    freeArchiveObj(answer);
    freeVirDbOperContext(ctx);
    return 0;
}

s32 procRegSubVirDbFail(VirDbOperContext *ctx)
{
    // The check guards only the log line; answerResult() makes its own and returns -1 for a null
    // context.
    if (ctx != nullptr) {
        VORN_LOG_ERR("VORN_VIR: sub virdb(%d) failed, ret %d", ctx->virDbId, ctx->result);
    }
    // A failed registration has its own opcode. Cancelling and resynchronising use one opcode for
    // both outcomes and leave the difference to the code.
    return answerResult(ctx, VORN_OP_REG_SUB_FAIL);
}

s32 procDelSubVirDb(VirDbOperContext *ctx) { return passOn(ctx, VORN_OP_DEL_SUB, procDelSubVirDbAck); }

s32 procDelSubVirDbSucc(VirDbOperContext *ctx)
{
    if (ctx != nullptr) {
        VORN_LOG_INFO("VORN_VIR: del sub virdb(%d) succ, ret %d", ctx->virDbId, ctx->result);
    }
    return answerResult(ctx, VORN_OP_DEL_SUB);
}

s32 procDelSubVirDbFail(VirDbOperContext *ctx)
{
    if (ctx != nullptr) {
        VORN_LOG_ERR("VORN_VIR: del sub virdb(%d) failed, ret %d", ctx->virDbId, ctx->result);
    }
    return answerResult(ctx, VORN_OP_DEL_SUB);
}

s32 procSyncSubVirDb(VirDbOperContext *ctx)
{
    if (ctx == nullptr) {
        VORN_LOG_ERR("VORN_VIR: context is NULL.");
        return -1;
    }
    ARCHIVE_OBJ_S *src = ctx->clientMsg != nullptr ? deserArchiveObj(ctx->clientMsg, ctx->msgLen) : nullptr;
    // Each step runs only if the one before succeeded, and ret stays -1 from the first that fails,
    // so all failures meet at the single exit below.
    ARCHIVE_OBJ_S *dst = src != nullptr ? createArchiveObj() : nullptr;
    s32 ret = dst != nullptr ? resubscribeArchiveObjConversion(src, dst, ctx->clientMsg) : -1;
    u32 records = 0;
    // Counted after the conversion, because it can leave out subscriptions that no longer exist
    // and end with an empty request, which passOn() does not look for.
    if (ret == 0 && getArchiveObjOperNum(dst, &records) != 0) {
        VORN_LOG_ERR("VORN_VIR: get  opCode num fail.");
        ret = -1;
    }
    if (ret == 0 && records == 0) {
        // Every subscription of the request is gone: nothing to send.
        VORN_LOG_INFO("VORN_VIR: length eq 0.");
        // Set as if the server had replied 0. The success event then answers the client in the
        // same way as after a real acknowledgement.
        ctx->result = 0;
        // If the event cannot be queued, ret is not 0 and the context is still held here, so the
        // exit below answers and frees it.
        ret = addVirDbOperEvent(ctx->virDbId, VIR_EVT_SYNC_SUB_SUCC, ctx);
    } else if (ret == 0 &&
               virSeam().sendToServer(dst, VORN_OP_SYNC_REG_SUB, procSyncSubVirDbAck, ctx, VORN_RPM_DEFAULT_TIMEOUT) !=
                   0) {
        VORN_LOG_ERR("VORN_VIR: VORN client send set ops to master fail.");
        ret = -1;
    }
    freeArchiveObj(src);
    freeArchiveObj(dst);
    return ret == 0 ? 0 : passFailed(ctx, ret);
}

s32 procSyncSubVirDbSucc(VirDbOperContext *ctx)
{
    if (ctx != nullptr) {
        VORN_LOG_INFO("VORN_VIR: sync sub virdb(%d) succ, ret %d", ctx->virDbId, ctx->result);
    }
    return answerResult(ctx, VORN_OP_SYNC_REG_SUB);
}

s32 procSyncSubVirDbFail(VirDbOperContext *ctx)
{
    if (ctx != nullptr) {
        // Logged through the limiting macro, unlike the other failures in these actions.
        VORN_LOG_LIMIT(20, DBG_LOG_ERROR, "VORN_VIR: sync sub virdb(%d) failed, ret %d", ctx->virDbId, ctx->result);
    }
    return answerResult(ctx, VORN_OP_SYNC_REG_SUB);
}

s32 procScanVirDbAck(s32 result, void *ackArchive, void *ctx)
{
    // A scan has one kind of code record, so the same opcode fills both places; any other first
    // record is taken as the rows read.
    return handleAck(result, ackArchive, ctx, "VORN_VIR: read virdb get result failed %d.",
                     byFirstRecord<VIR_EVT_READ_SUCC, VIR_EVT_READ_FAIL, VORN_OP_ERROR, VORN_OP_ERROR, true>);
}

s32 procSetVirDbAck(s32 result, void *ackArchive, void *ctx)
{
    // A write returns nothing but a code, so no reply is kept and the success action only reports
    // ok.
    return handleAck(result, ackArchive, ctx, "VORN_VIR: write virdb get result failed %d.",
                     byCode<VIR_EVT_WRITE_SUCC, VIR_EVT_WRITE_FAIL>);
}

s32 procRegSubVirDbAck(s32 result, void *ackArchive, void *ctx)
{
    // Two kinds of record can carry a registration's failure; any other first record is the
    // registration itself, kept so that its version can be passed on.
    return handleAck(
        result, ackArchive, ctx, "VORN_VIR: sub virdb get result failed %d.",
        byFirstRecord<VIR_EVT_REG_SUB_SUCC, VIR_EVT_REG_SUB_FAIL, VORN_OP_REG_SUB_FAIL, VORN_OP_ERROR, false>);
}

s32 procDelSubVirDbAck(s32 result, void *ackArchive, void *ctx)
{
    return handleAck(result, ackArchive, ctx, "VORN_VIR: sub virdb get result failed %d.",
                     byCode<VIR_EVT_DEL_SUB_SUCC, VIR_EVT_DEL_SUB_FAIL>);
}

s32 procSyncSubVirDbAck(s32 result, void *ackArchive, void *ctx)
{
    return handleAck(result, ackArchive, ctx, "VORN_VIR: sync sub result failed %d.",
                     byCode<VIR_EVT_SYNC_SUB_SUCC, VIR_EVT_SYNC_SUB_FAIL>);
}
