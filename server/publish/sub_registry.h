// The subscription registry: who subscribes to which table of which database,
// and each subscriber's publication state. Memory only; clients register
// again after a restart. Every call but vornInitSubRegister is made with
// g_pubMutex held, and records are never used outside it.
#ifndef VORN_SERVER_PUBLISH_SUB_REGISTRY_H
#define VORN_SERVER_PUBLISH_SUB_REGISTRY_H

#include <list>
#include <mutex>
#include <vector>

#include "platform/types.h"
#include "server/proto/arch_pubsub.h"

// Node id and session id that match every client in bulk removals; never a
// subscriber's own address.
constexpr u16 VORN_SUB_ANY_NODE = 0xFFFF;
constexpr u16 VORN_SUB_ANY_SID = 0;
// A subscriber with this session id is a client in kernel space.
constexpr u16 VORN_SUB_KERNEL_SID = 1;

constexpr s16 VORN_SUB_IDLE = 0;
constexpr s16 VORN_SUB_PUBLISHING = 1;

struct SubRegInfo {
    char siteName[32] {};
    u16 nodeId = 0;
    u16 sid = 0;
    u64 reltPubVersion = 0;  // acknowledged version
    u64 virPubVersion = 0;   // highest version the subscriber holds for the table
    u64 gapCount = 0;        // untouched writes since the last version-sync
    s16 status = VORN_SUB_IDLE;
    u64 epoch = 0;           // registration epoch; stale answers are refused by it
};

struct SubMgTabInfo {
    char tableName[64] {};
    std::list<SubRegInfo> subscribers;
};

struct SubMgDbInfo {
    s32 dbId = 0;
    u64 lastPubVersion = 0;  // highest version the engine has processed
    std::list<SubMgTabInfo> tables;
};

// One subscription taken out by a removal, so the caller can tell its client.
struct RemovedSub {
    char siteName[32];
    u16 nodeId;
    u16 sid;
    s32 dbId;
    char tableName[64];
};

extern std::mutex g_pubMutex;
extern std::list<SubMgDbInfo> *g_SubMgDb;

s32 vornInitSubRegister();
s32 vornExitSubRegister();
SubMgDbInfo *vornFindSubMgDbInfoByDbid(s32 dbId);
SubMgDbInfo *vornGetSubMgDbInfoByDbid(s32 dbId, u64 version);
SubMgTabInfo *vornFindSubMgTabInfoByTab(SubMgDbInfo *db, const char *table);
SubMgTabInfo *vornGetSubMgTabInfoByTab(SubMgDbInfo *db, const char *table);
SubRegInfo *vornFindSubInfobySid(SubMgTabInfo *tab, const char *site, u16 nodeId, u16 sid);
// 0 added or reset, VORN_ERR_SUB_REGISTERED for a repeat of a
// re-subscription, -1 refused (wildcard address) or no memory.
s32 vornAddRegSubInfo(SubMgTabInfo *tab, const SubInfo *info, u8 first);
bool vornIsWildcardSubAddr(u16 nodeId, u16 sid);
void vornDelRegSubInfo(SubMgDbInfo *db, SubMgTabInfo *tab, const char *site, u16 nodeId, u16 sid);
// Bulk removals: the wildcard address matches every subscriber. Each removed
// subscription is appended to `removed` when it is given.
void vornDelSubRegister(const char *site, u16 nodeId, u16 sid, std::vector<RemovedSub> *removed = nullptr);
void vornDelSubRegisterOfDb(const char *site, u16 nodeId, u16 sid, s32 dbId,
                            std::vector<RemovedSub> *removed = nullptr);
// Both take the database record out of the root when it is left empty; the
// record is then gone.
void vornExitSubTabRegister(SubMgDbInfo *db, const char *site, u16 nodeId, u16 sid,
                            std::vector<RemovedSub> *removed = nullptr);
void vornExitSubInfoRegister(SubMgTabInfo *tab, SubMgDbInfo *db, const char *site, u16 nodeId, u16 sid,
                             std::vector<RemovedSub> *removed = nullptr);
void vornDelsubMgTabInfo(SubMgTabInfo *tab, SubMgDbInfo *db);
bool isRegSubPublishing(const SubRegInfo *sub);
void setRegSubStatus(SubRegInfo *sub, s16 status);
void createRegSubEpoch(u64 *epoch);

#endif
