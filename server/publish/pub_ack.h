// Answers to publications, the catch-up chain that brings a subscriber that
// is behind forward one version at a time, and the retries of unanswered or
// failed publications from the consensus log.
#ifndef VORN_SERVER_PUBLISH_PUB_ACK_H
#define VORN_SERVER_PUBLISH_PUB_ACK_H

#include "ballot/paxos.h"
#include "outside/nodefabric/archive.h"
#include "platform/types.h"
#include "server/publish/pub_context.h"
#include "server/publish/sub_registry.h"

// Takes the answer and the context.
s32 procVornRegPubInfoAck(s32 result, ARCHIVE_OBJ_S *answer, PubContext *context);
SubRegInfo *vornFindSubRegbyPubAck(const PubContext *context, SubMgTabInfo **tab, SubMgDbInfo **db);
// The newest version a subscriber of the database may have been sent: what
// the engine processed, or the applied version its catch-up reaches.
u64 vornNewestPublishableVersion(const SubMgDbInfo *db);
void procVornClientGapAck(SubMgDbInfo *db, SubMgTabInfo *tab, ARCHIVE_OBJ_S *answer, const PubContext *context);
void procVornClientNormalAck(SubMgDbInfo *db, SubMgTabInfo *tab, ARCHIVE_OBJ_S *answer, const PubContext *context);
s32 vornProcInfoOfPubAck(const PubContext *context, SubMgDbInfo *db, SubMgTabInfo *tab);
s32 syncVornRegSubInfo(SubMgTabInfo *tab, const char *site, u16 nodeId, u16 sid, u64 reltVersion, u64 virVersion);
s32 vornProcWaitQueuePubInfo(SubRegInfo *sub, const PubContext *context);
void setRegSubStatusByContext(const PubContext *context, s16 status);
// Puts a context that failed back on its retry queue after its back-off;
// when the queue refuses it, the subscriber goes idle and the context is
// freed. 0 or -1.
s32 vornRequeueFailedContext(PubContext *context);

s32 vornRetryPubNotify(u8 blocking);
s32 vornRetrySendLogDataToNode(const void *value, u32 length, PubContext *context);
SubRegInfo *vornProcessConInfoFromSubInfo(const PubContext *context);
s32 vornCheckPubTblInfo(const void *value, u32 length, const char *table, u8 *found);
ARCHIVE_OBJ_S *vornCreateRetryPubArchiveObj(const void *value, u32 length, const SubRegInfo *sub,
                                            const PubContext *context);
s32 vornSendSyncDbVerMsg(SubRegInfo *sub, const PubContext *context);
void setVornRegVirVers(SubRegInfo *sub, u64 version);
// Removes every subscription of the client in the database and tells it, one
// notice per subscription removed.
void vornDropClientOfDbWithNotice(const char *site, u16 nodeId, u16 sid, s32 dbId);

s32 initpubRetryThread();

#endif
