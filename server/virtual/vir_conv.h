// Conversion of a client's request archive on a virtual database into the
// same request on its real database (ids and table names mapped, record by
// record), and reversion of what the server sends subscribers of a real
// database back into the virtual database's form. Each direction is one
// table of converters keyed by the record's opcode.
#ifndef VORN_SERVER_VIRTUAL_VIR_CONV_H
#define VORN_SERVER_VIRTUAL_VIR_CONV_H

#include "outside/nodefabric/archive.h"
#include "platform/types.h"
#include "server/proto/seri_id.h"
#include "server/virtual/vir_db_info.h"

struct ArchiveConvContext {
    s32 virDbId;
    s32 realDbId;
    u32 sn;
    char dbType[VORN_VIR_NAME_LEN];
    // The client on whose behalf the request goes to the server: its serial
    // id must be its own, and its subscriptions are registered for it.
    bool hasClient;
    u16 clientNodeId;
    u16 clientSid;
};

using ArchiverObjConvFunc = s32 (*)(u64 opcode, ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S *dst, ArchiveConvContext *ctx);

struct ArchiverObjConvItem {
    u64 opcode;
    ArchiverObjConvFunc convert;
    char name[32];
};

extern const ArchiverObjConvItem g_archiverObjConversionTbl[24];
extern const ArchiverObjConvItem g_archiverObjReversionTbl[11];

// Converts the whole request into dst (made by the caller, which sends and
// frees both). The client message, when given, names the client. 0, -1, or
// VORN_ERR_REQ_REFUSED for a serial id that is not the client's own.
s32 requestArchiveObjConversion(ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S *dst, void *clientMsg = nullptr);
// A re-subscribe request: every record is a subscription record, converted
// as a registration is whatever opcode it carries.
s32 resubscribeArchiveObjConversion(ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S *dst, void *clientMsg);
// The archive of a real database's write, publication or version sync in
// the form of the virtual database the mapped table name belongs to: 0 with
// *out (the caller's to free), or -1 with *out null. The source is left
// positioned at its last record, where its writer had it.
s32 requestArchiveObjReversion(const char *tableName, ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S **out);
// The database holds virtual databases' tables: its publications are
// reverted.
bool isNeedConversionPubData(s32 dbId);

s32 archiveObjConversion(ARCHIVE_OBJ_S *src, ARCHIVE_OBJ_S *dst, const ArchiverObjConvItem *table, u32 rows,
                         ArchiveConvContext *ctx);

// The server's serial id for a client's write passed on (admission takes a
// serial id only from the sender it names, and the server sends it): the
// client's node, sid, time and counter folded in, so a repeat of the write
// by the client is known again and no two clients' ids meet.
void virSeriIdForClient(const VornSeriId &client, VornSeriId *out);

#endif
