// Acknowledgement records: the result code of an answer, and the node and
// result of an import or instance step.
#ifndef VORN_SERVER_PROTO_ARCH_ACK_H
#define VORN_SERVER_PROTO_ARCH_ACK_H

#include "outside/nodefabric/archive.h"
#include "platform/types.h"

// A new archive of one record of that opcode holding the result; NULL on failure.
ARCHIVE_OBJ_S *createAckArchive(s32 result, u64 opcode);
s32 OArchiveAck(ARCHIVE_OBJ_S *archive, s32 result);
s32 IArchiveAck(ARCHIVE_OBJ_S *archive, s32 *result);
// An optional item of an answer beside its result: the database a server
// answered busy for (an import's answer). Old readers never look at it.
s32 OArchiveBusyDb(ARCHIVE_OBJ_S *archive, const char *dbName);
// The name, or "" when the answer has none.
s32 IArchiveBusyDb(ARCHIVE_OBJ_S *archive, char **dbName);
s32 OArchiveImportAck(ARCHIVE_OBJ_S *archive, s16 nodeId, s32 result);
s32 IArchiveImportAck(ARCHIVE_OBJ_S *archive, s16 *nodeId, s32 *result);

#endif
