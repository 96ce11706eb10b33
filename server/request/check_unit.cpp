#include "server/request/check_unit.h"

#include <new>

#include "outside/nodefabric/rpm.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_msg_code.h"

// The list lives for the whole process: its mutex is never destroyed, so a
// late lookup after a release finds nothing instead of a dead mutex.
DBCheckUnitList g_dbHashTableList{{&g_dbHashTableList.head, &g_dbHashTableList.head}, PTHREAD_MUTEX_INITIALIZER, 0};

namespace {

DBCheckUnit *findUnitLocked(s32 dbId)
{
    for (list_head *p = g_dbHashTableList.head.next; p != &g_dbHashTableList.head; p = p->next) {
        DBCheckUnit *unit = list_entry(p, DBCheckUnit, node);
        if (unit->dbId == dbId) {
            return unit;
        }
    }
    return nullptr;
}

template <typename T>
T withUnit(s32 dbId, T (*pick)(DBCheckUnit *))
{
    pthread_mutex_lock(&g_dbHashTableList.mutex);
    DBCheckUnit *unit = findUnitLocked(dbId);
    T member = unit == nullptr ? T{} : pick(unit);
    pthread_mutex_unlock(&g_dbHashTableList.mutex);
    return member;
}

void destroyUnit(DBCheckUnit *unit)
{
    destoryOpsQueue(unit->opsQueue);
    CLUSTER_QUEUE_Destroy_Sub(unit->resultQueue, freeResultInfo, VORN_SERV_LOG_PID);
    destoryDBHashTable(&unit->index);
    destoryDbSetReqList(&unit->reqList);
    delete unit;
}

}  // namespace

s32 initDBCheckUnitList()
{
    releaseDBCheckUnitList();
    return 0;
}

s32 destoryDBCheckUnitList()
{
    releaseDBCheckUnitList();
    return 0;
}

void releaseDBCheckUnitList()
{
    pthread_mutex_lock(&g_dbHashTableList.mutex);
    while (!list_empty(&g_dbHashTableList.head)) {
        DBCheckUnit *unit = list_entry(g_dbHashTableList.head.next, DBCheckUnit, node);
        list_del(&unit->node);
        destroyUnit(unit);
        g_dbHashTableList.count--;
    }
    pthread_mutex_unlock(&g_dbHashTableList.mutex);
}

u8 isHashTableExist(s32 dbId)
{
    return withUnit<u8>(dbId, [](DBCheckUnit *) -> u8 { return 1; });
}

s32 addDBCheckUnitToList(s32 dbId)
{
    if (isHashTableExist(dbId) != 0) {
        VORN_LOG_ERR("The table with id (%d) already exist in hashTable list.", dbId);
        return -1;
    }
    OpsQueue *queue = createOpsQueue();
    if (queue == nullptr) {
        VORN_LOG_ERR("Create ops queue failed.");
        return -1;
    }
    auto *unit = new (std::nothrow) DBCheckUnit{};
    if (unit == nullptr) {
        VORN_LOG_ERR("Alloc mem for saving object node failed.");
        destoryOpsQueue(queue);
        return -1;
    }
    unit->resultQueue = CLUSTER_QUEUE_Create_Sub(VORN_RESULT_QUEUE_LEN, VORN_SERV_LOG_PID);
    if (unit->resultQueue == nullptr) {
        VORN_LOG_ERR("VORN_CHECK : creat result queue failed.");
        delete unit;
        destoryOpsQueue(queue);
        return -1;
    }
    unit->opsQueue = queue;
    unit->status = 0;
    initDBHashTable(&unit->index);
    unit->dbId = dbId;
    initDbSetReqList(&unit->reqList, dbId);
    pthread_mutex_lock(&g_dbHashTableList.mutex);
    if (findUnitLocked(dbId) != nullptr) {  // added by another thread meanwhile
        pthread_mutex_unlock(&g_dbHashTableList.mutex);
        VORN_LOG_ERR("The table with id (%d) already exist in hashTable list.", dbId);
        destroyUnit(unit);
        return -1;
    }
    list_add_tail(&unit->node, &g_dbHashTableList.head);
    g_dbHashTableList.count++;
    pthread_mutex_unlock(&g_dbHashTableList.mutex);
    return 0;
}

s32 removeDBCheckUnitFromList(s32 dbId)
{
    pthread_mutex_lock(&g_dbHashTableList.mutex);
    DBCheckUnit *unit = findUnitLocked(dbId);
    if (unit != nullptr) {
        list_del(&unit->node);
        destroyUnit(unit);
        g_dbHashTableList.count--;
    }
    pthread_mutex_unlock(&g_dbHashTableList.mutex);
    return 0;
}

DBHashTable *getCheckHashTable(s32 dbId)
{
    return withUnit<DBHashTable *>(dbId, [](DBCheckUnit *u) { return &u->index; });
}
OpsQueue *getCheckOpsQueue(s32 dbId)
{
    return withUnit<OpsQueue *>(dbId, [](DBCheckUnit *u) { return u->opsQueue; });
}
CLUSTER_QUEUE_S *getCheckResultQueue(s32 dbId)
{
    return withUnit<CLUSTER_QUEUE_S *>(dbId, [](DBCheckUnit *u) { return u->resultQueue; });
}
DbSetReqList *getDbReqList(s32 dbId)
{
    return withUnit<DbSetReqList *>(dbId, [](DBCheckUnit *u) { return &u->reqList; });
}

s32 getCheckUnitStatus(s32 dbId, u32 *status)
{
    if (status == nullptr) {
        VORN_LOG_WARN("null pointer.");
        return -1;
    }
    pthread_mutex_lock(&g_dbHashTableList.mutex);
    DBCheckUnit *unit = findUnitLocked(dbId);
    *status = unit == nullptr ? 0 : unit->status;
    pthread_mutex_unlock(&g_dbHashTableList.mutex);
    if (unit == nullptr) {
        VORN_LOG_WARN("can not find dbid:%d.", dbId);
        return VORN_ERR_DB_NOT_EXIST;
    }
    return 0;
}

s32 setCheckUnitStatus(s32 dbId, u32 status)
{
    if (status > 1) {
        VORN_LOG_WARN("invalid status:%u.", status);
        return -1;
    }
    pthread_mutex_lock(&g_dbHashTableList.mutex);
    DBCheckUnit *unit = findUnitLocked(dbId);
    if (unit != nullptr) {
        unit->status = status;
    }
    pthread_mutex_unlock(&g_dbHashTableList.mutex);
    if (unit == nullptr) {
        VORN_LOG_WARN("can not find dbid:%d.", dbId);
        return VORN_ERR_DB_NOT_EXIST;
    }
    return 0;
}

u8 vornOpsQueueAvail(s32 dbId)
{
    u32 count = 0;
    if (countOpsQueue(getCheckOpsQueue(dbId), &count) != 0) {
        VORN_LOG_WARN("The ops queue is not available.dbId:%d", dbId);
        return 0;
    }
    if (count >= VORN_OPS_QUEUE_SIZE - 1) {
        VORN_LOG_LIMIT(20, DBG_LOG_ERROR, "The ops queue is full. dbId:%d", dbId);
        return 0;
    }
    return 1;
}

s32 getOpsNumFromOpsQueue(s32 dbId, u32 *count)
{
    if (countOpsQueue(getCheckOpsQueue(dbId), count) != 0) {
        VORN_LOG_WARN("The ops queue is not available.dbId:%d", dbId);
        return -1;
    }
    return 0;
}

ResultSender resultSenderOf(void *msg)
{
    RPM_INFO_S info{};
    if (msg == nullptr || getRpmInfo(msg, &info) != 0) {
        return ResultSender{0xFFFF, 0xFFFF};
    }
    return ResultSender{info.sNid, info.sSid};
}

s32 addInfoToResultQueue(s32 dbId, u64 serialNum, const VornSeriId *seriId, ResultSender sender)
{
    if (seriId == nullptr) {
        return 0;
    }
    CLUSTER_QUEUE_S *queue = getCheckResultQueue(dbId);
    if (queue == nullptr) {
        VORN_LOG_WARN("get result queue failed.");
        return -1;
    }
    // Only the check processor of the database adds: the oldest record makes
    // room for the newest.
    if (CLUSTER_QUEUE_FULL(queue)) {
        freeResultInfo(CLUSTER_QUEUE_FetchNoWait(queue));
    }
    auto *info = new (std::nothrow) CheckResultInfo{serialNum, *seriId, VORN_RESULT_IN_FLIGHT, sender};
    if (info == nullptr) {
        VORN_LOG_ERR("allocate memory for result info failed.");
        return -1;
    }
    s32 ret = CLUSTER_QUEUE_Add(queue, info);
    if (ret != 0) {
        delete info;
    }
    return ret;
}

namespace {

// Sets the state of the record of serialNum. The walk's result: it stops
// (-1) at the record, and ends 0 when there is none.
s32 setResultInfoState(s32 dbId, u64 serialNum, u8 state)
{
    CLUSTER_QUEUE_S *queue = getCheckResultQueue(dbId);
    if (queue == nullptr) {
        VORN_LOG_ERR("Get result queue is NULL.");
        return -1;
    }
    struct Change {
        u64 serialNum;
        u8 state;
    } change{serialNum, state};
    return CLUSTER_QUEUE_Walk(
        queue,
        [](void *item, void *param) -> s32 {
            auto *info = static_cast<CheckResultInfo *>(item);
            auto *c = static_cast<Change *>(param);
            if (info->serialNum != c->serialNum) {
                return 0;
            }
            info->done = c->state;
            char text[64] = {};
            seriIdtoString(&info->seriId, text);
            VORN_LOG_DBG("UPDATE serverSN(%llu) clientSN(%s) %s.", (unsigned long long)info->serialNum, text,
                         c->state == VORN_RESULT_DONE ? "done" : "failed");
            return -1;
        },
        &change);
}

}  // namespace

s32 updateResultInfo(s32 dbId, u64 serialNum) { return setResultInfoState(dbId, serialNum, VORN_RESULT_DONE); }

s32 failResultInfo(s32 dbId, u64 serialNum) { return setResultInfoState(dbId, serialNum, VORN_RESULT_NONE); }

s32 checkResultInfo(s32 dbId, const VornSeriId *seriId, ResultSender sender, u8 *state)
{
    CLUSTER_QUEUE_S *queue = getCheckResultQueue(dbId);
    if (queue == nullptr) {
        VORN_LOG_ERR("Get result queue is NULL.");
        return -1;
    }
    struct Probe {
        const VornSeriId *id;
        ResultSender sender;
        u8 state;
    } probe{seriId, sender, VORN_RESULT_NONE};
    // Oldest first: the newest record of the id decides (a copy admitted
    // again after its first copy failed).
    (void)CLUSTER_QUEUE_Walk(
        queue,
        [](void *item, void *param) -> s32 {
            auto *info = static_cast<CheckResultInfo *>(item);
            auto *p = static_cast<Probe *>(param);
            if (info->sender.nodeId == p->sender.nodeId && info->sender.sid == p->sender.sid &&
                compareVORNSeriId(&info->seriId, p->id) == 1) {
                p->state = info->done;
            }
            return 0;
        },
        &probe);
    *state = probe.state;
    return 0;
}

void freeResultInfo(void *record) { delete static_cast<CheckResultInfo *>(record); }

void initDbSetReqList(DbSetReqList *list, s32 dbId)
{
    INIT_LIST_HEAD(&list->head);
    list->count = 0;
    list->dbId = dbId;
    list->serials = new std::unordered_set<u64>();
    pthread_mutex_init(&list->mutex, nullptr);
}

void destoryDbSetReqList(DbSetReqList *list)
{
    pthread_mutex_lock(&list->mutex);
    while (!list_empty(&list->head)) {
        list_head *p = list->head.next;
        list_del(p);
        delete list_entry(p, DbSetReqEntry, node);
    }
    list->count = 0;
    delete list->serials;
    list->serials = nullptr;
    pthread_mutex_unlock(&list->mutex);
    pthread_mutex_destroy(&list->mutex);
}

s32 addDbReqToList(DbSetReqList *list, DbSetReqEntry *entry)
{
    pthread_mutex_lock(&list->mutex);
    if (!list->serials->insert(entry->serialNum).second) {
        pthread_mutex_unlock(&list->mutex);
        VORN_LOG_DBG("db(%d) add set req failed, serverSN(%lu) is exist.", list->dbId, entry->serialNum);
        return -1;
    }
    list_add_tail(&entry->node, &list->head);
    list->count++;
    VORN_LOG_DBG("db(%d) add  serverSN(%lu) set req success, reqNum(%lu).", list->dbId, entry->serialNum, list->count);
    pthread_mutex_unlock(&list->mutex);
    return 0;
}

s32 delDbReqFromList(DbSetReqList *list, u64 serialNum)
{
    pthread_mutex_lock(&list->mutex);
    for (list_head *p = list->head.next; list->serials->count(serialNum) != 0 && p != &list->head; p = p->next) {
        if (list_entry(p, DbSetReqEntry, node)->serialNum == serialNum) {
            list->serials->erase(serialNum);
            list_del(p);
            delete list_entry(p, DbSetReqEntry, node);
            list->count--;
            VORN_LOG_DBG("db(%d)  del serverSN(%lu) set req success, reqNum(%lu).", list->dbId, serialNum, list->count);
            pthread_mutex_unlock(&list->mutex);
            return 0;
        }
    }
    VORN_LOG_DBG("db(%d) del set req failed serverSN(%lu) is not exist, reqNum(%lu).", list->dbId, serialNum,
                 list->count);
    pthread_mutex_unlock(&list->mutex);
    return -1;
}

s32 addDbSetReqToList(s32 dbId, u64 serialNum)
{
    DbSetReqList *list = getDbReqList(dbId);
    if (list == nullptr) {
        VORN_LOG_WARN("get db(%d) reqlist failed.", dbId);
        return VORN_ERR_DB_NOT_EXIST;
    }
    auto *entry = new (std::nothrow) DbSetReqEntry{};
    if (entry == nullptr) {
        VORN_LOG_WARN("malloc mem failed.");
        return -1;
    }
    entry->serialNum = serialNum;
    if (addDbReqToList(list, entry) != 0) {
        delete entry;
    }
    return 0;
}

s32 delDbSetReqToList(s32 dbId, u64 serialNum)
{
    DbSetReqList *list = getDbReqList(dbId);
    if (list == nullptr) {
        // While a new master starts its databases it already answers
        // requests: each write to a database not ready yet is refused as
        // busy, and the refusal's clean-up lands here before the database
        // has a check unit. Clients retry at once, so one line per refusal
        // flooded the log (thousands a minute) for as long as the start took.
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "get db(%d) reqlist failed.", dbId);
        return -1;
    }
    (void)delDbReqFromList(list, serialNum);
    return 0;
}
