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
#include "server/request/result_log.h"

constexpr u32 VORN_RESULT_QUEUE_LEN = 1000;

// What the result queue knows of a client serial id. A serial id is the
// sender's own: it counts only with the node and sid of the message head
// that carried it, so a client cannot reach another's record by naming its
// serial id.
enum VornResultState : u8 {
    VORN_RESULT_NONE = 0,       // not recorded, or its request failed
    VORN_RESULT_DONE = 1,       // written: a repeated copy is answered OK
    VORN_RESULT_IN_FLIGHT = 2,  // admitted, its outcome still to come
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
    ResultLog *results;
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
DbSetReqList *getDbReqList(s32 dbId);
s32 getCheckUnitStatus(s32 dbId, u32 *status);
s32 setCheckUnitStatus(s32 dbId, u32 status);

u8 vornOpsQueueAvail(s32 dbId);
s32 getOpsNumFromOpsQueue(s32 dbId, u32 *count);

// The node and sid of the message head of a request (0xFFFF each when the
// message cannot be read).
ResultSender resultSenderOf(void *msg);
s32 addInfoToResultQueue(s32 dbId, u64 serialNum, const VornSeriId *seriId, ResultSender sender);
// The request of serialNum was written (update) or failed (fail).
s32 updateResultInfo(s32 dbId, u64 serialNum);
s32 failResultInfo(s32 dbId, u64 serialNum);
// *state: the VornResultState of the newest record of this sender's id.
s32 checkResultInfo(s32 dbId, const VornSeriId *seriId, ResultSender sender, u8 *state);

void initDbSetReqList(DbSetReqList *list, s32 dbId);
void destoryDbSetReqList(DbSetReqList *list);
s32 addDbReqToList(DbSetReqList *list, DbSetReqEntry *entry);
s32 delDbReqFromList(DbSetReqList *list, u64 serialNum);
s32 addDbSetReqToList(s32 dbId, u64 serialNum);
s32 delDbSetReqToList(s32 dbId, u64 serialNum);
// The set requests of a database admitted and not yet answered (0 when it
// has no check unit).
u64 countDbSetReqInFlight(s32 dbId);

#endif
