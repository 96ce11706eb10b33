// Check units: per database the check index, the ops queue, the result queue
// of recent client serial ids and the list of set requests in flight, kept
// in one process-wide list.
#ifndef VORN_SERVER_REQUEST_CHECK_UNIT_H
#define VORN_SERVER_REQUEST_CHECK_UNIT_H

#include <pthread.h>

#include <unordered_set>

#include "outside/nodefabric/cluster_queue.h"
#include "platform/types.h"
#include "server/proto/seri_id.h"
#include "server/core/vorn_list.h"
#include "server/request/check_hash.h"
#include "server/request/ops_queue.h"

constexpr u32 VORN_RESULT_QUEUE_LEN = 1000;

struct CheckResultInfo {
    u64 serialNum;
    VornSeriId seriId;
    u8 done;
};

struct DbSetReqList {
    list_head head;
    u64 count;
    s32 dbId;
    pthread_mutex_t mutex;
    // The serial numbers listed, so that the uniqueness test of an add does
    // not walk thousands of writes in flight.
    std::unordered_set<u64> *serials;
};

struct DbSetReqEntry {
    list_head node;
    u64 serialNum;
};

struct DBCheckUnit {
    list_head node;
    s32 dbId;
    DBHashTable index;
    OpsQueue *opsQueue;
    CLUSTER_QUEUE_S *resultQueue;
    DbSetReqList reqList;
    u32 status;
};

struct DBCheckUnitList {
    list_head head;
    pthread_mutex_t mutex;
    u16 count;
};
extern DBCheckUnitList g_dbHashTableList;

s32 initDBCheckUnitList();
s32 destoryDBCheckUnitList();
void releaseDBCheckUnitList();
u8 isHashTableExist(s32 dbId);
s32 addDBCheckUnitToList(s32 dbId);
s32 removeDBCheckUnitFromList(s32 dbId);
DBHashTable *getCheckHashTable(s32 dbId);
OpsQueue *getCheckOpsQueue(s32 dbId);
CLUSTER_QUEUE_S *getCheckResultQueue(s32 dbId);
DbSetReqList *getDbReqList(s32 dbId);
s32 getCheckUnitStatus(s32 dbId, u32 *status);
s32 setCheckUnitStatus(s32 dbId, u32 status);

u8 vornOpsQueueAvail(s32 dbId);
s32 getOpsNumFromOpsQueue(s32 dbId, u32 *count);

s32 addInfoToResultQueue(s32 dbId, u64 serialNum, const VornSeriId *seriId);
s32 updateResultInfo(s32 dbId, u64 serialNum);
s32 checkResultInfo(s32 dbId, const VornSeriId *seriId, u8 *done);
void freeResultInfo(void *record);

void initDbSetReqList(DbSetReqList *list, s32 dbId);
void destoryDbSetReqList(DbSetReqList *list);
s32 addDbReqToList(DbSetReqList *list, DbSetReqEntry *entry);
s32 delDbReqFromList(DbSetReqList *list, u64 serialNum);
s32 addDbSetReqToList(s32 dbId, u64 serialNum);
s32 delDbSetReqToList(s32 dbId, u64 serialNum);

#endif
