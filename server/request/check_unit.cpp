/*
 * Keeps one check unit per database in a process-wide list and guards that list with a single
 * mutex. The lookups take the mutex, search by database id, copy a value or pointer out and
 * release it again, so a pointer obtained this way is good only while its unit stays in the list.
 * Units are built outside the lock, linked once complete, and unlinked before they are destroyed.
 * A request in flight shows up twice in its unit: in the result log, where a repeated client id is
 * recognised, and in the set request list, which counts it until it is cleared.
 */
#include "server/request/check_unit.h"

#include <new>

#include "outside/nodefabric/rpm.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_msg_code.h"

// The list lives for the whole process: its mutex is never destroyed, so a
// late lookup after a release finds nothing instead of a dead mutex.
DBCheckUnitList g_dbHashTableList{{&g_dbHashTableList.head, &g_dbHashTableList.head}, PTHREAD_MUTEX_INITIALIZER, 0};

namespace {

// The caller must hold the list mutex, because the walk and the returned pointer both rely on no
// unit being unlinked meanwhile.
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

// Runs pick while the mutex is held, so it must not lock the list again. A missing unit yields
// T{}, which is 0 for a u8 and nullptr for a pointer; callers tell "no such database" from that
// value.
template <typename T>
T withUnit(s32 dbId, T (*pick)(DBCheckUnit *))
{
    pthread_mutex_lock(&g_dbHashTableList.mutex);
    DBCheckUnit *unit = findUnitLocked(dbId);
    T member = unit == nullptr ? T{} : pick(unit);
    pthread_mutex_unlock(&g_dbHashTableList.mutex);
    return member;
}

// The unit must be fully initialised and not linked in the list, either already unlinked or never
// added. It takes no list lock itself, since two of its callers already hold it.
void destroyUnit(DBCheckUnit *unit)
{
    destoryOpsQueue(unit->opsQueue);
    delete unit->results;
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

// Holds the list mutex while each unit is torn down, and the teardown takes the unit's request
// list mutex. The lock order is therefore list first, request list second; code holding a request
// list mutex must not ask for the list mutex.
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
    // An early refusal that saves building a unit for nothing. It decides nothing finally, because
    // the mutex is free again until the second test below.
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
    unit->results = new (std::nothrow) ResultLog(VORN_RESULT_QUEUE_LEN);
    if (unit->results == nullptr) {
        VORN_LOG_ERR("VORN_CHECK : creat result queue failed.");
        // The queue is not yet attached and the index and request list are not yet initialised, so
        // destroyUnit cannot be used here; the two pieces that exist are freed one by one.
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

// Returns 0 for an unknown id too, so removing a database twice is no error.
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
namespace {

ResultLog *getCheckResults(s32 dbId)
{
    return withUnit<ResultLog *>(dbId, [](DBCheckUnit *u) { return u->results; });
}

}  // namespace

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
    // After the unlock the pointer is only compared with null, not followed, because the unit may
    // be gone by now.
    if (unit == nullptr) {
        VORN_LOG_WARN("can not find dbid:%d.", dbId);
        return VORN_ERR_DB_NOT_EXIST;
    }
    return 0;
}

s32 setCheckUnitStatus(s32 dbId, u32 status)
{
    // Only 0 and 1 are accepted; another value is refused before the lookup and leaves the stored
    // status as it was.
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

// Answers for this moment only: nothing is reserved, so an add that follows can still be refused
// and its result must be checked.
u8 vornOpsQueueAvail(s32 dbId)
{
    u32 count = 0;
    if (countOpsQueue(getCheckOpsQueue(dbId), &count) != 0) {
        VORN_LOG_WARN("The ops queue is not available.dbId:%d", dbId);
        return 0;
    }
    // The queue counts as full one short of its size, as the ring keeps a slot free.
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

// Each record is reached by two keys: updateResultInfo and failResultInfo find it by serialNum,
// checkResultInfo by the client id with its sender. A request without a client id is not recorded,
// and that counts as success.
s32 addInfoToResultQueue(s32 dbId, u64 serialNum, const VornSeriId *seriId, ResultSender sender)
{
    if (seriId == nullptr) {
        return 0;
    }
    ResultLog *results = getCheckResults(dbId);
    if (results == nullptr) {
        VORN_LOG_WARN("get result queue failed.");
        return -1;
    }
    // The oldest record makes room for the newest.
    results->add(serialNum, *seriId, sender, VORN_RESULT_IN_FLIGHT);
    return 0;
}

namespace {

// Sets the state of the record of serialNum: -1 when the log holds it, 0
// when it holds none (the walk over the records this replaced stopped with
// -1 at the record), and -1 without a log.
s32 setResultInfoState(s32 dbId, u64 serialNum, u8 state)
{
    ResultLog *results = getCheckResults(dbId);
    if (results == nullptr) {
        VORN_LOG_ERR("Get result queue is NULL.");
        return -1;
    }
    if (!results->setState(serialNum, state)) {
        return 0;
    }
    VORN_LOG_DBG("UPDATE serverSN(%llu) %s.", (unsigned long long)serialNum,
                 state == VORN_RESULT_DONE ? "done" : "failed");
    return -1;
}

}  // namespace

s32 updateResultInfo(s32 dbId, u64 serialNum) { return setResultInfoState(dbId, serialNum, VORN_RESULT_DONE); }

// Failure sets the record to NONE instead of removing it, so a retry with the same id looks
// unseen.
s32 failResultInfo(s32 dbId, u64 serialNum) { return setResultInfoState(dbId, serialNum, VORN_RESULT_NONE); }

// On -1 *state is left untouched, so it may be read only after a return of 0.
s32 checkResultInfo(s32 dbId, const VornSeriId *seriId, ResultSender sender, u8 *state)
{
    ResultLog *results = getCheckResults(dbId);
    if (results == nullptr) {
        VORN_LOG_ERR("Get result queue is NULL.");
        return -1;
    }
    // The newest record of the id decides (a copy admitted again after its
    // first copy failed).
    *state = seriId == nullptr ? u8{VORN_RESULT_NONE} : results->stateOf(*seriId, sender, VORN_RESULT_NONE);
    return 0;
}

// From here on head, count and serials describe the same entries, and an add or delete changes all
// three under the list's mutex.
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

// On 0 the list owns the entry; on -1 the caller still does and has to free it.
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
    // The set is asked before each step, so an unlisted number ends the loop without walking.
    // After the delete the function returns at once, because p->next would lie in freed memory.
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
    // A duplicate is dropped and still reported as 0: adding serial 1 twice leaves one entry, and
    // a single delete clears it.
    if (addDbReqToList(list, entry) != 0) {
        delete entry;
    }
    return 0;
}

u64 countDbSetReqInFlight(s32 dbId)
{
    // Under the list's lock, so the unit cannot be removed while it is read.
    pthread_mutex_lock(&g_dbHashTableList.mutex);
    DBCheckUnit *unit = findUnitLocked(dbId);
    u64 count = 0;
    if (unit != nullptr) {
        // Taken inside the list mutex, in the same order as the teardown.
        pthread_mutex_lock(&unit->reqList.mutex);
        count = unit->reqList.count;
        pthread_mutex_unlock(&unit->reqList.mutex);
    }
    pthread_mutex_unlock(&g_dbHashTableList.mutex);
    return count;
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
