// The actions of the state machine that create and delete a virtual
// database (each step an ordinary replicated write the manager sends to
// this node's server), their acknowledgement handlers, and the open and
// close of a created one, which the manager answers itself.
#ifndef VORN_SERVER_VIRTUAL_VIR_DB_OPER_H
#define VORN_SERVER_VIRTUAL_VIR_DB_OPER_H

#include "platform/types.h"
#include "server/virtual/vir_state_machine.h"

#define VORN_VIR_META_TABLE "vir_db_record"

// Actions: 0, or -1 when the context was answered and released (or handed
// on) and the state must stay.
s32 procInsertVirMetadbRecord(VirDbOperContext *ctx);
s32 procInsertVirMetadbRecordSucc(VirDbOperContext *ctx);
s32 procInsertVirMetadbRecordFail(VirDbOperContext *ctx);
s32 procCreateTables(VirDbOperContext *ctx);
s32 procCreateTablesSucc(VirDbOperContext *ctx);
s32 procCreateTablesFail(VirDbOperContext *ctx);
s32 procSetVirMetadbRecordCreated(VirDbOperContext *ctx);
s32 procSetVirMetadbRecordCreatedFail(VirDbOperContext *ctx);
s32 procSetVirMetadbRecordCreatedSucc(VirDbOperContext *ctx);
s32 procSetVirMetadbRecordDeleting(VirDbOperContext *ctx);
s32 procSetVirMetadbRecordDeletingFail(VirDbOperContext *ctx);
s32 procSetVirMetadbRecordDeletingSucc(VirDbOperContext *ctx);
s32 procDeleteTables(VirDbOperContext *ctx);
s32 procDeleteTablesFail(VirDbOperContext *ctx);
s32 procDeleteTablesSucc(VirDbOperContext *ctx);
s32 procDeleteVirMetadbRecord(VirDbOperContext *ctx);
s32 procDeleteVirMetadbRecordFail(VirDbOperContext *ctx);
s32 procDeleteVirMetadbRecordSucc(VirDbOperContext *ctx);
s32 procOpenVirDb(VirDbOperContext *ctx);
s32 procCloseVirDb(VirDbOperContext *ctx);

// Builders of the writes: 0 when sent (the context now belongs to the
// acknowledgement handler), -1 otherwise (the context stays the caller's).
s32 insertVirMetadbRecord(VirDbOperContext *ctx);
s32 updateVirMetadbRecordStatus(VirDbOperContext *ctx, s32 status);
s32 deleteVirMetadbRecord(VirDbOperContext *ctx);
s32 procOperTables(VirDbOperContext *ctx, u16 kind, s32 (*ack)(s32, void *, void *));

s32 procInsertVirMetadbRecordAck(s32 result, void *ackArchive, void *ctx);
s32 procCreateTablesAck(s32 result, void *ackArchive, void *ctx);
s32 procUpdateVirMetadbRecordAck(s32 result, void *ackArchive, void *ctx);
s32 procDeleteTablesAck(s32 result, void *ackArchive, void *ctx);
s32 procDeleteVirMetadbRecordAck(s32 result, void *ackArchive, void *ctx);

#endif
