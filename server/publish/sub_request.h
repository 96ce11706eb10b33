// Client requests that change subscriptions (register 9, cancel 14,
// re-subscribe all 11), and the events that end them (session end, table
// dropped). The subscriber is always the request's sender as the message
// head names it: a client subscribes and cancels for itself only.
#ifndef VORN_SERVER_PUBLISH_SUB_REQUEST_H
#define VORN_SERVER_PUBLISH_SUB_REQUEST_H

#include "outside/nodefabric/archive.h"
#include "platform/types.h"
#include "server/proto/arch_pubsub.h"
#include "server/proto/vorn_msg_code.h"
#include "server/publish/sub_registry.h"

constexpr u64 VORN_OP_REG_SUB_REPLY = VORN_OP_REG_SUB;
constexpr u64 VORN_OP_DEL_SUB_REPLY = VORN_OP_DEL_SUB;
constexpr u64 VORN_OP_ALL_SUB_REPLY = VORN_OP_SYNC_REG_SUB;
constexpr s32 VORN_SUB_GAP_TOO_LARGE = VORN_ERR_SUB_LAG;
constexpr s32 VORN_SUB_EPOCH_MISMATCH = VORN_ERR_SESSION_EPOCH;
constexpr s32 VORN_SUB_NOT_DISK_DB = VORN_ERR_NOT_DISK_DB;
constexpr u64 VORN_SUB_MAX_GAP = 1000;

s32 vornProcessRegSubInfo(void *msg, ARCHIVE_OBJ_S *archive);
s32 vornProcessDelSubInfo(void *msg, ARCHIVE_OBJ_S *archive);
s32 vornProcessAddAllRegSubInfo(void *msg, ARCHIVE_OBJ_S *archive);
s32 vornIArchAndRegSubInfoOfAllReg(void *msg, ARCHIVE_OBJ_S *archive);
s32 vornRegSubInfo(SubInfo *info, u8 first);
s32 procSubGapVersion(SubMgTabInfo *tab, u64 version, const SubInfo *info);
s32 vornGetPaxosVersion(s32 dbId, u64 *version);
s32 getRegisterDbId(SubInfo *info);
// Fills the subscriber's address (site, node, session) from the message
// head: 0, or -1 when the sender cannot be read or is a wildcard address.
s32 getSubSiteInfo(void *msg, SubInfo *info);
bool vornCheckSubRegExist(const SubInfo *info);
s32 vornPostRegSubAckToClient(void *msg, const SubInfo *info);
s32 vornDelSubInfo(const SubInfo *info);
s32 vornSyncProcessDelSubInfo(const char *site, u16 nodeId, u16 sid);
s32 vornDelSubInfoByTable(s32 dbId, const char *table);
void vornDelRegSubInfoByTable(SubMgDbInfo *db, SubMgTabInfo *tab);

#endif
