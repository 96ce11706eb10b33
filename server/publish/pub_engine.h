// The publication engine: for each database, the applied writes in version
// order, each sent to the subscribers of the tables it changed; subscribers
// of untouched tables move forward silently with a version-sync message now
// and then; a subscriber that is behind is caught up from the consensus log.
// Also the module's start-up: the init table, the run flags and the threads.
#ifndef VORN_SERVER_PUBLISH_PUB_ENGINE_H
#define VORN_SERVER_PUBLISH_PUB_ENGINE_H

#include <atomic>

#include "outside/nodefabric/archive.h"
#include "platform/types.h"
#include "server/publish/sub_registry.h"

// Untouched writes after which a subscriber is sent a version-sync message.
constexpr u64 VORN_PUB_SYNC_GAP = 30;

extern std::atomic<u8> g_pubRunFlag;
extern std::atomic<u8> g_retrypubRunFlag;

s32 vornInitPubMg();
s32 vornFinsPubMg();
s32 initVornServPub();
s32 initpubThread();
s32 vornGetPubContextToPubNotify(u8 blocking);
s32 vornProcPub(s32 dbId, u64 version, const void *data, u32 length);
s32 vornProcGapPub(u64 lastPubVersion, u64 version, s32 dbId);
s32 vornPubInfo(SubMgDbInfo *db, const void *data, u32 length, u64 version);
s32 vornPubNotify(u64 version, ARCHIVE_OBJ_S *archive, SubMgDbInfo *db);
s32 vornPubNotifyToSubNodes(u64 version, SubMgTabInfo *tab, ARCHIVE_OBJ_S *archive, s32 dbId);
void vornSetNodeVirPubVerison(u64 version, SubMgTabInfo *tab, s32 dbId);
s32 syncCliDbVersOfTbl(s32 dbId, SubMgTabInfo *tab, u64 version);
s32 procRegSubGapVersion(SubRegInfo *sub, u64 version, s32 dbId, const char *table);
// Starts the catch-up of an idle subscriber from its next version (nothing
// when it is already publishing): 0, or -1 when no context could be made or
// queued.
s32 vornQueueCatchUp(SubRegInfo *sub, s32 dbId, const char *table);
bool vornFindPubNotifySubReg(const char *table, const char *names, u32 count);

#endif
