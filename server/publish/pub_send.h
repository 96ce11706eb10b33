// The messages publication sends to subscribers (module id 1036): a
// publication (16), a version-sync message (69) and a publication-invalid
// notice (84), and the completions their answers come back to.
#ifndef VORN_SERVER_PUBLISH_PUB_SEND_H
#define VORN_SERVER_PUBLISH_PUB_SEND_H

#include "outside/nodefabric/archive.h"
#include "platform/types.h"
#include "server/publish/pub_context.h"
#include "server/publish/pub_env.h"
#include "server/proto/vorn_msg_code.h"

constexpr u64 VORN_PUB_NOTIFY_OPCODE = VORN_OP_NOTICE_UPDATE;
constexpr u64 VORN_PUB_SYNC_DB_VERS_OPCODE = VORN_OP_SYNC_DB_VERSION;
constexpr u64 VORN_PUB_INVALID_OPCODE = VORN_OP_PUB_INVALID;
constexpr u64 VORN_PUB_INFO_RECORD = VORN_OP_PUB_INFO;
constexpr u64 VORN_PUB_GAP_ACK_RECORD = VORN_OP_PUB_GAP;

// Sends the archive to the context's subscriber; 0 hands the context to the
// completion, else it stays the caller's.
s32 vornsendServPubArchiveObjToNode(const PubContext *context, ARCHIVE_OBJ_S *archive, u64 opcode,
                                    VornPubAckFunc done, void *doneContext);
s32 vornPubArchiveToClient(PubContext *context, ARCHIVE_OBJ_S *archive);
// Completions: the publication's answer goes to procVornRegPubInfoAck; a
// version-sync answer only releases what it holds.
void procVornPubInfoAck(s32 result, ARCHIVE_OBJ_S *answer, void *context);
void procVornSyncDbVersAck(s32 result, ARCHIVE_OBJ_S *answer, void *context);
// A new archive with the version-sync record of (database, table, version).
ARCHIVE_OBJ_S *vornBuildSyncDbVersArchive(s32 dbId, const char *table, u64 version);
// The publication-invalid notice to one subscriber while it is registered.
s32 vornPubInvalidNotify(const char *site, u16 nodeId, u16 sid, s32 dbId, const char *table);
// The notice to a subscriber already taken out of the registry.
s32 vornSendPubInvalidNotice(const char *site, u16 nodeId, u16 sid, s32 dbId, const char *table);

#endif
