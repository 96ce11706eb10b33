#include "server/virtual/vir_db_oper.h"

#include <stdio.h>
#include <string.h>

#include <functional>

#include "outside/objdesc/objdesc.h"
#include "server/core/serv_send.h"
#include "server/proto/arch_ack.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/arch_set_op.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_msg_code.h"
#include "server/virtual/vir_db_info.h"
#include "server/virtual/vir_meta_db.h"
#include "server/virtual/vir_seam.h"

namespace {

using AckFn = s32 (*)(s32, void *, void *);

// Builds one set request to dbId (its database-id and serial-id records,
// the operations, the table-name record) and sends it with the handler.
s32 sendSetRequest(VirDbOperContext *ctx, s32 dbId, const std::function<s32(SetOpDes *)> &ops, AckFn ack,
                   const char *noDesText)
{
    SetOpDes *des = createSetOpDes();
    if (des == nullptr) {
        VORN_LOG_ERR("%s", noDesText);
        return -1;
    }
    s32 ret = -1;
    if (addSetDBIdToArch(des->archive, dbId) != 0) {
        VORN_LOG_ERR("VORN_VIR:add set dbid failed.");
    } else if (addSetSeriIdToArch(des->archive, &ctx->seriId) != 0) {
        VORN_LOG_ERR("VORN_VIR:add serid failed.");
    } else if (ops(des) != 0 || des->error != 0) {
        VORN_LOG_ERR("VORN_VIR: exec vorn set operation fail because there is error in this set operation(error "
                     "opcode = %u)",
                     des->failOpcode);
    } else if (addSetTableNameToArch(des->archive, des) != 0) {
        VORN_LOG_ERR("VORN_VIR: vorn client archive table name failed.");
    } else if (virSeam().sendToServer(des->archive, VORN_OP_SET, ack, ctx, VORN_RPM_DEFAULT_TIMEOUT) != 0) {
        VORN_LOG_ERR("VORN_VIR: VORN client send set ops to master fail.");
    } else {
        ret = 0;
    }
    destorySetOpDes(des);
    return ret;
}

void rowKey(const VirDbOperContext *ctx, char key[16]) { snprintf(key, 16, "%d", ctx->virDbId); }

// Queues the next step with the context: 0, or answers -1, frees the
// context and gives -1.
s32 next(VirDbOperContext *ctx, u16 event)
{
    if (addVirDbOperEvent(ctx->virDbId, event, ctx) != 0) {
        virAnswerError(ctx, -1);
        freeVirDbOperContext(ctx);
        return -1;
    }
    return 0;
}

// A step that could not be sent: logged, answered -1, released.
s32 stepFailed(VirDbOperContext *ctx, const char *text)
{
    VORN_LOG_ERR(text, ctx->virDbId);
    virAnswerError(ctx, -1);
    freeVirDbOperContext(ctx);
    return -1;
}

// A step whose write was refused: answered -1, released, the state stays.
s32 stepRefused(VirDbOperContext *ctx)
{
    if (ctx == nullptr) {
        return -1;
    }
    virAnswerError(ctx, -1);
    freeVirDbOperContext(ctx);
    return 0;
}

// Answers the client with the archive (an open's id, a close's result) and
// releases the context: 0, or -1 answered -1 when there is no archive.
s32 answerWith(VirDbOperContext *ctx, ARCHIVE_OBJ_S *answer, const char *noAnswerText, const char *postText)
{
    if (ctx == nullptr) {
        VORN_LOG_ERR("VORN_VIR: context is NULL.");
        return -1;
    }
    if (answer == nullptr) {
        VORN_LOG_ERR("%s", noAnswerText);
        virAnswerError(ctx, -1);
        freeVirDbOperContext(ctx);
        return -1;
    }
    void *msg = ctx->clientMsg;
    ctx->clientMsg = nullptr;
    if (msg != nullptr && virSeam().postAck(msg, answer) != 0) {
        VORN_LOG_ERR("%s", postText);
    }
    freeArchiveObj(answer);
    freeVirDbOperContext(ctx);
    return 0;
}

// The acknowledgement of one step: a messaging failure or time-out sends the
// same step again; otherwise an accepted code raises the success event and
// any other (or an unreadable answer) the failure event.
struct AckRule {
    u16 again;
    u16 fail;
    u16 succ;
    s32 accepted1;
    s32 accepted2;
    const char *refusedText;
};

s32 handleAck(const AckRule &rule, s32 result, void *ackArchive, void *context)
{
    auto *archive = static_cast<ARCHIVE_OBJ_S *>(ackArchive);
    auto *ctx = static_cast<VirDbOperContext *>(context);
    if (ctx == nullptr) {
        VORN_LOG_ERR("VORN_VIR: context is NULL.");
        freeArchiveObj(archive);
        return -1;
    }
    u16 event = rule.fail;
    s32 code = -1;
    if (result != 0) {
        event = rule.again;
    } else if (archive != nullptr && IArchiveAck(archive, &code) == 0) {
        event = (code == rule.accepted1 || code == rule.accepted2) ? rule.succ : rule.fail;
        if (event == rule.fail) {
            VORN_LOG_ERR(rule.refusedText, code, ctx->virDbId);
        }
    } else {
        VORN_LOG_ERR("VORN_VIR: virdb(%d) get result failed.", ctx->virDbId);
    }
    freeArchiveObj(archive);
    if (addVirDbOperEvent(ctx->virDbId, event, ctx) != 0) {
        VORN_LOG_ERR("VORN_VIR: add vir db oper event failed %d.", (s32)event);
        virAnswerError(ctx, -1);
        freeVirDbOperContext(ctx);
        return -1;
    }
    return 0;
}

// One replicated step of a create or a delete, a row of the machine: how its
// write is built (and the log text when it cannot be sent), what its
// acknowledgement accepts, and where an accepted step leads: its log text
// (none for nullptr) and the event it raises next, or, for VIR_EVT_INVALID,
// the end of the operation, answered OK. A refused step answers -1 and
// leaves the state as it is, for the recovery to take up.
struct Step {
    s32 (*send)(VirDbOperContext *ctx);
    const char *sendFailedText;
    AckRule ack;
    const char *successText;
    u16 then;
};

// Both status writes (created, deleting) share one acknowledgement handler.
constexpr AckRule kStatusAck {VIR_EVT_SET_META_STATUS, VIR_EVT_SET_META_STATUS_FAIL,
                              VIR_EVT_SET_META_STATUS_SUCC, VORN_OK, VORN_OK,
                              "VORN_VIR: update virMetaDb result failed %d, dbId %d."};

// A create: the registry row, the tables, the status "created".
constexpr Step kInsertMeta {
    insertVirMetadbRecord,
    "VORN_VIR: insert virMetadb virdb(%d) failed",
    {VIR_EVT_INSERT_META, VIR_EVT_INSERT_META_FAIL, VIR_EVT_INSERT_META_SUCC, VORN_OK, VORN_ERR_KEY_EXIST,
     "VORN_VIR: insert virMetaDb failed %d (virdb %d)."},
    "VORN_VIR: insert virMetadb virdb(%d) success.",
    VIR_EVT_CREATE_TABLES,
};
constexpr Step kCreateTables {
    [](VirDbOperContext *c) { return procOperTables(c, VORN_OP_CREATE_TABLE, procCreateTablesAck); },
    "VORN_VIR: create virdb (%d) tables failed",
    {VIR_EVT_CREATE_TABLES, VIR_EVT_CREATE_TABLES_FAIL, VIR_EVT_CREATE_TABLES_SUCC, VORN_OK, VORN_ERR_KEY_EXIST,
     "VORN_VIR: create table failed %d (virdb %d)."},
    "VORN_VIR: create virDb tables(%d) success.",
    VIR_EVT_SET_META_STATUS,
};
constexpr Step kSetCreated {
    [](VirDbOperContext *c) { return updateVirMetadbRecordStatus(c, VORN_VIR_DB_STATUS_CREATED); },
    "VORN_VIR: update virMetadb virdb (%d) failed",
    kStatusAck,
    nullptr,
    VIR_EVT_INVALID,
};

// A delete: the status "deleting", the tables, the registry row.
constexpr Step kSetDeleting {
    [](VirDbOperContext *c) { return updateVirMetadbRecordStatus(c, VORN_VIR_DB_STATUS_DELETING); },
    "VORN_VIR: update virMetadb virdb (%d) failed",
    kStatusAck,
    nullptr,
    VIR_EVT_DELETE_TABLES,
};
constexpr Step kDeleteTables {
    [](VirDbOperContext *c) { return procOperTables(c, VORN_OP_DELETE_TABLE, procDeleteTablesAck); },
    "VORN_VIR: delete virdb (%d) tables failed",
    {VIR_EVT_DELETE_TABLES, VIR_EVT_DELETE_TABLES_FAIL, VIR_EVT_DELETE_TABLES_SUCC, VORN_OK, VORN_ERR_KEY_NOT_EXIST,
     "VORN_VIR: delete  table failed %d, dbid %d."},
    "VORN_VIR: delete virDb tables(%d) success.",
    VIR_EVT_DELETE_META,
};
// Its success answers OK before it raises the end (see its handler).
constexpr Step kDeleteMeta {
    deleteVirMetadbRecord,
    "VORN_VIR: delete virMetadb virdb(%d) failed",
    {VIR_EVT_DELETE_META, VIR_EVT_DELETE_META_FAIL, VIR_EVT_DELETE_META_SUCC, VORN_OK, VORN_ERR_KEY_NOT_EXIST,
     "VORN_VIR: delete virMetaDb record failed %d (virdb %d)."},
    nullptr,
    VIR_EVT_FINISH,
};

// Sends the step's write: 0 (the context went with it), or the step's
// failure: logged, answered -1, released, -1.
s32 sendStep(const Step &step, VirDbOperContext *ctx)
{
    if (ctx == nullptr) {
        VORN_LOG_ERR("VORN_VIR: context is NULL.");
        return -1;
    }
    return step.send(ctx) == 0 ? 0 : stepFailed(ctx, step.sendFailedText);
}

// The step was accepted: logged (when it has a text) and the next queued,
// or the operation answered OK when the step ends it.
s32 advance(const Step &step, VirDbOperContext *ctx)
{
    if (step.then == VIR_EVT_INVALID) {
        return virFinishOk(ctx);
    }
    if (ctx == nullptr) {
        return -1;
    }
    if (step.successText != nullptr) {
        VORN_LOG_INFO(step.successText, ctx->virDbId);
    }
    return next(ctx, step.then);
}

s32 sendStatus(VirDbOperContext *ctx, s32 status)
{
    s32 metaId = getVirMetadbId();
    if (metaId < 0) {
        VORN_LOG_ERR("VORN_VIR: get virMetadb id failed.");
        return -1;
    }
    char key[16];
    rowKey(ctx, key);
    return sendSetRequest(
        ctx, metaId,
        [&](SetOpDes *des) {
            VornValue v {};
            setVornValueINT32(&v, status);
            return createVornSetOp(des, VORN_VIR_META_TABLE, key, "status", &v, VORN_OP_UPDATE);
        },
        procUpdateVirMetadbRecordAck, "VORN_VIR: create set op describe fail.");
}

}  // namespace

s32 insertVirMetadbRecord(VirDbOperContext *ctx)
{
    s32 metaId = getVirMetadbId();
    if (metaId < 0) {
        VORN_LOG_ERR("VORN_VIR: get virMetadb id failed.");
        return -1;
    }
    VirDbInfo rec {};
    if (copyVirDbInfo(ctx->virDbId, &rec) != 0) {
        VORN_LOG_ERR("VORN_VIR: can't find virdb,id:%d.", ctx->virDbId);
        return -1;
    }
    char key[16];
    rowKey(ctx, key);
    return sendSetRequest(
        ctx, metaId,
        [&](SetOpDes *des) {
            struct Column {
                const char *name;
                bool text;
                const char *s;
                s32 n;
            } columns[] = {
                {"dbName", true, rec.virDbName, 0},
                {"status", false, nullptr, (s32)VORN_VIR_DB_STATUS_CREATING},
                {"realDbId", false, nullptr, rec.realDbId},
                {"realDbName", true, rec.realDbName, 0},
                {"dbType", true, rec.dbType, 0},
                {"sn", false, nullptr, (s32)rec.sn},
            };
            for (const Column &c : columns) {
                VornValue v {};
                c.text ? setVornValueString(&v, c.s) : setVornValueINT32(&v, c.n);
                if (createVornSetOp(des, VORN_VIR_META_TABLE, key, c.name, &v, VORN_OP_INSERT) != 0) {
                    return -1;
                }
            }
            return 0;
        },
        procInsertVirMetadbRecordAck, "Create set op describe fail.");
}

s32 updateVirMetadbRecordStatus(VirDbOperContext *ctx, s32 status) { return sendStatus(ctx, status); }

s32 deleteVirMetadbRecord(VirDbOperContext *ctx)
{
    VirDbInfo rec {};
    if (copyVirDbInfo(ctx->virDbId, &rec) != 0) {
        VORN_LOG_ERR("VORN_VIR: can't find virdb,id:%d.", ctx->virDbId);
        return -1;
    }
    s32 metaId = getVirMetadbId();
    if (metaId < 0) {
        VORN_LOG_ERR("get virMetadb id failed.");
        return -1;
    }
    char key[16];
    rowKey(ctx, key);
    // The row of the lowest id stays, marked deleted: no master gives its id
    // again. (A deletion not written stays "deleting" and keeps its id too.)
    // Only the lowest kept row is needed: the ones above it go with it.
    bool keep = keepsRowOfDeletedVirDb(ctx->virDbId);
    std::vector<s32> useless;
    if (keep) {
        noteKeptRowOfDeletedVirDb(ctx->virDbId);
        useless = takeKeptRowsAbove(ctx->virDbId);
    }
    return sendSetRequest(
        ctx, metaId,
        [&](SetOpDes *des) {
            if (!keep) {
                return createVornSetOp(des, VORN_VIR_META_TABLE, key, "", nullptr, VORN_OP_DELETE);
            }
            VornValue v {};
            setVornValueINT32(&v, (s32)VORN_VIR_DB_STATUS_DELETED);
            if (createVornSetOp(des, VORN_VIR_META_TABLE, key, "status", &v, VORN_OP_UPDATE) != 0) {
                return -1;
            }
            for (s32 id : useless) {
                char old[16];
                snprintf(old, sizeof(old), "%d", id);
                if (createVornSetOp(des, VORN_VIR_META_TABLE, old, "", nullptr, VORN_OP_DELETE) != 0) {
                    return -1;
                }
            }
            return 0;
        },
        procDeleteVirMetadbRecordAck, "Create set op describe fail.");
}

s32 procOperTables(VirDbOperContext *ctx, u16 kind, s32 (*ack)(s32, void *, void *))
{
    VirDbInfo rec {};
    if (copyVirDbInfo(ctx->virDbId, &rec) != 0) {
        VORN_LOG_ERR("VORN_VIR: can't find virdb,id:%d.", ctx->virDbId);
        return -1;
    }
    PLOV_OBJ_DESC_S **descs = nullptr;
    u32 count = 0;
    if (findObjectDescsByDbType(rec.dbType, &descs, &count) != 0) {
        VORN_LOG_ERR("VORN_VIR:get obj desc info fail.");
        return -1;
    }
    s32 ret = sendSetRequest(
        ctx, rec.realDbId,
        [&](SetOpDes *des) {
            for (u32 i = 0; i < count; i++) {
                char name[128] = {};
                snprintf(name, sizeof(name), "%s", descs[i]->objName);
                // A name that does not fit is never cut into another's.
                if (makeVirDbName(name, ctx->virDbId, rec.sn) != 0) {
                    return -1;
                }
                VORN_LOG_INFO("VORN_VIR: will create or delete table %s.opcode:%u", name, (u32)kind);
                if (createVornSetOp(des, name, "", "", nullptr, kind) != 0 ||
                    addSetTableSchemaToArch(des->archive, descs[i]->objName) != 0) {
                    return -1;
                }
            }
            return 0;
        },
        ack, "Create set op describe fail.");
    freeObjectDescList(descs);
    return ret;
}

s32 procInsertVirMetadbRecord(VirDbOperContext *ctx)
{
    if (ctx == nullptr) {
        VORN_LOG_ERR("VORN_VIR: context is NULL.");
        return -1;
    }
    // The record was never written: nothing stays to recover, it goes.
    if (kInsertMeta.send(ctx) != 0) {
        VORN_LOG_ERR(kInsertMeta.sendFailedText, ctx->virDbId);
        virAnswerError(ctx, -1);
        // The record goes with the failed step: no state is written after it.
        (void)procFiniVirDbStateObj(ctx);
        return -1;
    }
    return 0;
}

s32 procInsertVirMetadbRecordSucc(VirDbOperContext *ctx) { return advance(kInsertMeta, ctx); }

s32 procInsertVirMetadbRecordFail(VirDbOperContext *ctx)
{
    if (ctx == nullptr) {
        return -1;
    }
    VORN_LOG_ERR(kInsertMeta.sendFailedText, ctx->virDbId);
    virAnswerError(ctx, -1);
    if (addVirDbOperEvent(ctx->virDbId, VIR_EVT_FINISH, ctx) != 0) {
        (void)procFiniVirDbStateObj(ctx);
        return -1;
    }
    return 0;
}

s32 procCreateTables(VirDbOperContext *ctx) { return sendStep(kCreateTables, ctx); }
s32 procCreateTablesSucc(VirDbOperContext *ctx) { return advance(kCreateTables, ctx); }
s32 procCreateTablesFail(VirDbOperContext *ctx) { return stepRefused(ctx); }

s32 procSetVirMetadbRecordCreated(VirDbOperContext *ctx) { return sendStep(kSetCreated, ctx); }
s32 procSetVirMetadbRecordCreatedSucc(VirDbOperContext *ctx) { return advance(kSetCreated, ctx); }
s32 procSetVirMetadbRecordCreatedFail(VirDbOperContext *ctx) { return stepRefused(ctx); }

s32 procSetVirMetadbRecordDeleting(VirDbOperContext *ctx) { return sendStep(kSetDeleting, ctx); }
s32 procSetVirMetadbRecordDeletingSucc(VirDbOperContext *ctx) { return advance(kSetDeleting, ctx); }
s32 procSetVirMetadbRecordDeletingFail(VirDbOperContext *ctx) { return stepRefused(ctx); }

s32 procDeleteTables(VirDbOperContext *ctx) { return sendStep(kDeleteTables, ctx); }
s32 procDeleteTablesSucc(VirDbOperContext *ctx) { return advance(kDeleteTables, ctx); }
s32 procDeleteTablesFail(VirDbOperContext *ctx) { return stepRefused(ctx); }

s32 procDeleteVirMetadbRecord(VirDbOperContext *ctx) { return sendStep(kDeleteMeta, ctx); }

s32 procDeleteVirMetadbRecordFail(VirDbOperContext *ctx)
{
    if (ctx != nullptr) {
        VORN_LOG_ERR(kDeleteMeta.sendFailedText, ctx->virDbId);
    }
    return stepRefused(ctx);
}

// The client is answered before the end is raised: the record is gone
// whatever becomes of the state object.
s32 procDeleteVirMetadbRecordSucc(VirDbOperContext *ctx)
{
    if (ctx == nullptr) {
        return -1;
    }
    virAnswerOk(ctx);
    if (addVirDbOperEvent(ctx->virDbId, kDeleteMeta.then, ctx) != 0) {
        freeVirDbOperContext(ctx);
        return -1;
    }
    return 0;
}

s32 procOpenVirDb(VirDbOperContext *ctx)
{
    return answerWith(ctx, ctx != nullptr ? createDbIdDesArch(ctx->virDbId, VORN_OP_OPEN_DB) : nullptr,
                      "VORN server reply db id to VORN client fail, open db id describiton archive fail.",
                      "VORN server reply db request result to VORN client fail, post ack to client fail.");
}

s32 procCloseVirDb(VirDbOperContext *ctx)
{
    return answerWith(ctx, ctx != nullptr ? createAckArchive(0, VORN_OP_CLOSE_DB) : nullptr,
                      "VORN_VIR: close virdb answer cannot be built.",
                      "VORN_VIR: VORN server reply db request result to VORN client fail, post ack to client fail.");
}

s32 procInsertVirMetadbRecordAck(s32 result, void *ackArchive, void *ctx)
{
    return handleAck(kInsertMeta.ack, result, ackArchive, ctx);
}

s32 procCreateTablesAck(s32 result, void *ackArchive, void *ctx)
{
    return handleAck(kCreateTables.ack, result, ackArchive, ctx);
}

s32 procUpdateVirMetadbRecordAck(s32 result, void *ackArchive, void *ctx)
{
    return handleAck(kStatusAck, result, ackArchive, ctx);
}

s32 procDeleteTablesAck(s32 result, void *ackArchive, void *ctx)
{
    return handleAck(kDeleteTables.ack, result, ackArchive, ctx);
}

s32 procDeleteVirMetadbRecordAck(s32 result, void *ackArchive, void *ctx)
{
    return handleAck(kDeleteMeta.ack, result, ackArchive, ctx);
}
