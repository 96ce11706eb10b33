#include "server/schema/inst_cmd.h"

#include <string.h>

#include <string>

#include "outside/nodefabric/archive.h"
#include "outside/nodefabric/rpm.h"
#include "platform/clock.h"
#include "server/core/cls_info.h"
#include "server/core/dirty_flag.h"
#include "server/core/monitor_client_ops.h"
#include "server/core/serv_facts.h"
#include "server/core/serv_state.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/vorn_clock.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_msg_code.h"
#include "server/request/check_engine.h"
#include "server/request/check_unit.h"
#include "server/schema/import_placed.h"
#include "server/schema/import_slot.h"
#include "server/schema/inst_cmd_guard.h"
#include "server/schema/master_reply.h"
#include "server/storage/copies/cache_file.h"
#include "server/storage/instance/db_admission.h"
#include "server/storage/instance/db_inst.h"
#include "server/storage/instance/db_inst_query.h"
#include "server/storage/instance/db_inst_start.h"
#include "server/storage/instance/db_service.h"
#include "server/storage/copies/db_view_conn.h"

namespace {

constexpr u16 VORN_MON_CLI_MODULE = 1073;
constexpr u32 VORN_MON_OP_RESTART_DB = 41;
constexpr s32 VORN_RESTART_RETRY_MAX = 2;
constexpr u32 VORN_RESTART_RETRY_MS = 1000;
// How long a restart waits for this server's record to name the copy placed
// for it, and how often it looks.
constexpr u32 VORN_RECORD_WAIT_MS = 10000;
constexpr u32 VORN_RECORD_POLL_MS = 100;
// How long a stop waits for the writes it found in flight to be answered,
// and how often it looks.
constexpr u32 VORN_STOP_DRAIN_MS = 5000;
constexpr u32 VORN_STOP_DRAIN_POLL_MS = 10;
// How long the server's own command waits behind a client's command on the
// same database (a stop's drain, a restart's start), and how often it looks:
// less than the master's import waits for a step's answer, so the import is
// told busy rather than left to its time-out while the command still runs.
constexpr u32 VORN_SLOT_WAIT_MS = 5000;
constexpr u32 VORN_SLOT_POLL_MS = 50;
// The databases the server keeps for itself: the metadata database, the
// virtual databases' metadata and the real databases holding their tables.
constexpr const char *VORN_OWN_DB_NAMES[] = {VORN_CFG_DB_NAME, "vorn_vir_metadb"};

s32 s_retryCount = 0;


s32 requeueOnMonitorClient(void *msg, u32 length)
{
    return vornMonitorClient().addClsMonOpToQueue(VORN_MON_CLI_MODULE, nullptr, VORN_MON_OP_RESTART_DB, msg, length);
}
s32 (*s_requeue)(void *, u32) = requeueOnMonitorClient;

s32 doNothing(const char *) { return 0; }

// A command on every instance at once is not carried out by this server:
// answering it 0 would report a stop, start or restart that never happened.
s32 notSupported(const char *)
{
    VORN_LOG_WARN("VORN server instance cmd on all dbs is not supported.");
    return VORN_ERR_REQ_REFUSED;
}

// Every step runs; the first failure is the result.
struct StepResult {
    s32 ret = 0;
    void take(s32 step, const char *what, const char *name)
    {
        if (step != 0) {
            VORN_LOG_WARN("%s of db(%s) failed %d.", what, name, step);
            if (ret == 0) {
                ret = -1;
            }
        }
    }
};

// The record of a listed database, or false (logged) for an unknown name or
// one whose store cannot be stopped and started: an in-memory database
// lives only in its pool, so a stop would discard it.
bool commandable(const char *dbName, DbInstInfo *info)
{
    if (dbName == nullptr || dumpVornInstByDbName(dbName, info) != 0) {
        VORN_LOG_WARN("db inst[%s] not exist.", dbName != nullptr ? dbName : "");
        return false;
    }
    if (info->storeType != DB_STORE_DISK && info->storeType != DB_STORE_VIEW) {
        VORN_LOG_WARN("db(%s) of store type %u cannot be stopped or started.", dbName, (u32)info->storeType);
        return false;
    }
    return true;
}

// Stopped under writes in flight, the consensus instance would leave their
// proposals undecided: new writes are held off first (the record no longer
// reads as serving), then the stop waits until those admitted are answered.
// If they are not in time, the database serves on as before and the stop
// answers busy.
s32 drainWritesBeforeStop(const DbInstInfo &info)
{
    if (setDbInstState(info.dbId, DB_INST_INIT) != 0) {
        return -1;
    }
    for (u32 waited = 0; countDbSetReqInFlight(info.dbId) != 0; waited += VORN_STOP_DRAIN_POLL_MS) {
        if (waited >= VORN_STOP_DRAIN_MS) {
            VORN_LOG_WARN("db(%s) still has %lu writes in flight after %u ms, not stopped.", info.dbName,
                          (unsigned long)countDbSetReqInFlight(info.dbId), VORN_STOP_DRAIN_MS);
            (void)setDbInstState(info.dbId, info.instState);
            return VORN_ERR_DB_BUSY;
        }
        vornSleepMs(VORN_STOP_DRAIN_POLL_MS);
    }
    return 0;
}

bool isOwnDbName(const char *dbName)
{
    for (const char *own : VORN_OWN_DB_NAMES) {
        if (strcmp(dbName, own) == 0) {
            return true;
        }
    }
    DbInstInfo info {};
    return dumpVornInstByDbName(dbName, &info) == 0 && (info.dbId == 0 || checkDbisRealdbByDbId(info.dbId) == 1);
}

bool isFromServer(void *msg)
{
    RPM_INFO_S info {};
    return getRpmInfo(msg, &info) == 0 && info.sSid == VORN_SERVER_SID;
}

// A restart of the server that is given up ends its hold of the database.
void endServerHoldOf(void *msg, u32 length)
{
    ARCHIVE_OBJ_S *archive = deserArchiveObj(msg, length);
    char *name = nullptr;
    u32 option = 0;
    if (archive != nullptr && getInstanceCmdFromArch(archive, &name, &option) == 0 && name != nullptr) {
        instCmdGuard().endServerHold(name);
    }
    freeArchiveObj(archive);
}

s32 answer(void *msg, s32 result, u64 opcode)
{
    (void)replyImportRetToMaster(result, msg, opcode);
    return result;
}

}  // namespace

const InstCmdTable stopInstanceTable = {{0, stopSingleInstance}, {1, notSupported}};
const InstCmdTable startInstanceTable = {{0, startSingleInstance}, {1, notSupported}};
const InstCmdTable reStartInstanceTable = {{0, reStartSingleInstance}, {1, notSupported}};
const InstCmdTable writeDirtyFlagTable = {{0, doNothing}, {1, ImportAllDbWriteDirtyFlag}};

s32 stopSingleInstance(const char *dbName)
{
    DbInstInfo info {};
    if (!commandable(dbName, &info)) {
        return -1;
    }
    StepResult r;
    if (info.storeType == DB_STORE_VIEW) {
        r.take(stopDbViewConnectByName(dbName), "stop view conn", dbName);
        r.take(setDbInstState(info.dbId, DB_INST_INIT), "set state", dbName);
    } else {
        s32 drained = info.instState == DB_INST_INIT ? 0 : drainWritesBeforeStop(info);
        if (drained != 0) {
            return drained;
        }
        r.take(finiConnCacheOfInstByName(dbName), "stop cache conn", dbName);
        r.take(stopDbInstanceByName(dbName), "stop instance", dbName);
    }
    r.take(removeDBCheckUnitFromList(info.dbId), "remove check unit", dbName);
    return r.ret;
}

s32 startSingleInstance(const char *dbName)
{
    DbInstInfo info {};
    if (!commandable(dbName, &info)) {
        return -1;
    }
    // Only a stopped database is started: a running one serves on untouched
    // (a member's copy elsewhere than on the master runs in state init).
    if (!isDbInstStoppedById(info.dbId)) {
        VORN_LOG_INFO("db(%s) is running(state %u), nothing to start.", dbName, (u32)info.instState);
        return 0;
    }
    StepResult r;
    if (info.storeType == DB_STORE_VIEW) {
        r.take(startDbViewConnectByName(dbName), "start view conn", dbName);
    } else {
        r.take(startDbInstanceByName(dbName), "start instance", dbName);
        // The instance start opens the cache of a cache-media database
        // itself; a read cache opens here.
        DbInstInfo started {};
        if (r.ret == 0 && dumpVornInstByDbName(dbName, &started) == 0 && started.poolReady[PROC_MODE_CACHE] != 1) {
            r.take(initConnCacheOfInstByName(dbName, VORN_DB_POOL_CONNS), "start cache conn", dbName);
        }
    }
    if (r.ret == 0) {
        r.take(loadSingleDBInfo(dbName), "load check info", dbName);
    }
    // Started and checked: it serves again (a stop left it in state init).
    if (r.ret == 0) {
        r.take(setDbInstState(info.dbId, DB_INST_READY), "set state", dbName);
    }
    return r.ret;
}

namespace {

// Marks a listed database as restarting for as long as it lives: reading
// its record again takes it off the list for a moment, and its requests
// meanwhile are answered busy, as while it is stopped.
class RestartingMark {
public:
    explicit RestartingMark(const DbInstInfo *info) : info_(info)
    {
        if (info_ != nullptr) {
            markDbInstRestarting(info_->dbId, info_->dbName, true);
        }
    }
    ~RestartingMark()
    {
        if (info_ != nullptr) {
            markDbInstRestarting(info_->dbId, info_->dbName, false);
        }
    }
    RestartingMark(const RestartingMark &) = delete;
    RestartingMark &operator=(const RestartingMark &) = delete;

private:
    const DbInstInfo *info_;
};

}  // namespace

s32 reStartSingleInstance(const char *dbName)
{
    // A restart on a running instance stops it first, so two generations of
    // its consensus instance and pools never run side by side here; a stop
    // refused (writes still in flight) refuses the restart too.
    DbInstInfo info {};
    bool listed = dbName != nullptr && dumpVornInstByDbName(dbName, &info) == 0;
    const bool running = listed && !isDbInstStoppedById(info.dbId);
    RestartingMark mark(listed ? &info : nullptr);
    if (running) {
        s32 stopped = stopSingleInstance(dbName);
        if (stopped != 0) {
            VORN_LOG_WARN("stop db(%s) before its restart failed %d.", dbName, stopped);
            return stopped;
        }
    }
    // A view has no file of its own to take up: its record holds what it
    // shows, which a reload from the metadata database would drop. It is
    // built anew from its parent and serves again.
    if (listed && info.storeType == DB_STORE_VIEW) {
        return startSingleInstance(dbName);
    }
    // A copy this server placed for the master's import or restore is served
    // only once this server's record names it (see import_placed.h).
    auto read = [dbName](u64 *seq) {
        DbInstInfo loaded {};
        if (getSingleDbinstFromCfgDb(dbName) != 0 || dumpVornInstByDbName(dbName, &loaded) != 0) {
            return -1;
        }
        *seq = loaded.importSeq;
        return 0;
    };
    s32 ret = loadRecordOfPlacedCopy(dbName, read, vornSleepMs, VORN_RECORD_POLL_MS, VORN_RECORD_WAIT_MS);
    if (ret != 0) {
        VORN_LOG_ERR("get db(%s) inst failed %d.", dbName, ret);
        return -1;
    }
    ret = startSingleInstanceByName(dbName);
    if (ret != 0) {
        VORN_LOG_ERR("restart db(%s) inst failed %d.", dbName, ret);
        // A start that failed part-way leaves pools open under no consensus
        // instance: neither serving nor stopped, so its requests would wait
        // and a later start would find it running. Stopped fully, its
        // requests are answered busy and a start tries again.
        (void)stopDbInstanceByName(dbName);
        return -1;
    }
    forgetPlacedCopy(dbName);
    VORN_LOG_INFO("restart db(%s) inst success.", dbName);
    return 0;
}

s32 ImportAllDbWriteDirtyFlag(const char *) { return setVornNvramDirtyFlagInvalid(); }

namespace {

// What the server's own command leaves behind it on the database: an
// import's stop holds it until the import's restart or start has ended.
enum class ServerHold { None, Begin, End };

// The rules of each command. Guarded: a client may not act on the server's
// own databases, and one command at a time runs on a database. Master only:
// a client's command that takes the instance down is refused elsewhere than
// on the master, since there the copy is a member of the database's
// consensus, whose leader would wait on it until the master left service.
struct InstCmdRules {
    const InstCmdTable *table;
    bool guarded;
    bool masterOnly;
    ServerHold hold;
};
const InstCmdRules kInstCmdRules[] = {
    {&stopInstanceTable, true, true, ServerHold::Begin},
    {&startInstanceTable, true, false, ServerHold::End},
    {&reStartInstanceTable, true, true, ServerHold::End},
    {&writeDirtyFlagTable, false, false, ServerHold::None},
};

const InstCmdRules &rulesOf(const InstCmdTable &table)
{
    for (const InstCmdRules &r : kInstCmdRules) {
        if (r.table == &table) {
            return r;
        }
    }
    return kInstCmdRules[sizeof(kInstCmdRules) / sizeof(kInstCmdRules[0]) - 1];
}

// A client's command that may not run: its refusal, else 0.
s32 refusalOfClient(const InstCmdRules &rules, const char *name)
{
    if (isOwnDbName(name)) {
        // Without them no database can be created, found or served: only the
        // server itself (an import) stops and starts them.
        VORN_LOG_WARN("db(%s) is kept by the server, instance cmd of a client refused.", name);
        return VORN_ERR_REQ_REFUSED;
    }
    // The import's record may already name its new copy before the import
    // stops the database: a command then would serve it on this node alone.
    if (importSlotTaken()) {
        VORN_LOG_WARN("an import or restore runs, instance cmd of a client on db(%s) refused as busy.", name);
        return VORN_ERR_DB_BUSY;
    }
    if (rules.masterOnly && vornServFacts().role() != VORN_MASTER_ROLE) {
        VORN_LOG_WARN("db(%s) is a member's copy on a node that is not the master, instance cmd of a client "
                      "refused.", name);
        return VORN_ERR_NOT_MASTER;
    }
    return 0;
}

// Runs the command holding the database's slot; a client finding it taken
// (or held by an import) is answered busy, the server waits its turn.
s32 runGuarded(const InstCmdRules &rules, InstCmdFunc func, const char *name, bool fromServer)
{
    InstCmdGuard &guard = instCmdGuard();
    s32 ret = fromServer ? guard.takeForServer(name, vornSleepMs, VORN_SLOT_POLL_MS, VORN_SLOT_WAIT_MS)
                         : guard.takeForClient(name, vornMonoMs());
    if (ret != 0) {
        VORN_LOG_WARN("db(%s) has an instance cmd or an import running, instance cmd refused as busy.", name);
        return ret;
    }
    ret = func(name);
    if (fromServer && rules.hold == ServerHold::Begin && ret == 0) {
        guard.holdForServer(name, vornMonoMs());
    } else if (fromServer && rules.hold == ServerHold::End) {
        // A restart that failed is tried again: the hold lasts until it ends.
        if (ret == 0 || rules.table != &reStartInstanceTable) {
            guard.endServerHold(name);
        } else if (guard.heldByServer(name, vornMonoMs())) {
            guard.holdForServer(name, vornMonoMs());
        }
    }
    guard.release(name);
    return ret;
}

s32 runCommand(void *msg, const InstCmdTable &table, const char *name, u32 option)
{
    const InstCmdRules &rules = rulesOf(table);
    if (!rules.guarded || option != 0 || name == nullptr) {
        return table[option].func(name);
    }
    const bool fromServer = isFromServer(msg);
    s32 refused = fromServer ? 0 : refusalOfClient(rules, name);
    return refused != 0 ? refused : runGuarded(rules, table[option].func, name, fromServer);
}

}  // namespace

s32 procInstanceCmd(void *msg, u32 length, const InstCmdTable &table)
{
    ARCHIVE_OBJ_S *archive = msg != nullptr ? deserArchiveObj(msg, length) : nullptr;
    // A command that cannot be read is refused as such: only a readable one
    // may fail its action (and a restart retry it).
    if (archive == nullptr) {
        VORN_LOG_ERR("VORN server proc export req fail, deserialize data failed.");
        return VORN_ERR_REQ_REFUSED;
    }
    char *name = nullptr;
    u32 option = 0;
    s32 ret = VORN_ERR_REQ_REFUSED;
    if (getInstanceCmdFromArch(archive, &name, &option) != 0) {
        VORN_LOG_ERR("VORN server get instace failed.");
    } else if (option >= VORN_INST_CMD_OPTIONS) {
        VORN_LOG_ERR("export db param option(%u) error.", option);
    } else {
        ret = runCommand(msg, table, name, option);
        if (ret != 0) {
            VORN_LOG_ERR("VORN server proc instance cmd(%s, option %u) failed %d.", name, option, ret);
        }
    }
    freeArchiveObj(archive);
    return ret;
}

s32 procVornStopInstanceReq(void *msg, u32 length)
{
    s32 ret = procInstanceCmd(msg, length, stopInstanceTable);
    VORN_LOG_INFO("stop  instance result(%d).", ret);
    return answer(msg, ret, VORN_OP_STOP_INSTANCE);
}

s32 procVornStartInstanceReq(void *msg, u32 length)
{
    return answer(msg, procInstanceCmd(msg, length, startInstanceTable), VORN_OP_START_INSTANCE);
}

s32 procImportWriteDirtyFlagReq(void *msg, u32 length)
{
    return answer(msg, procInstanceCmd(msg, length, writeDirtyFlagTable), VORN_OP_WRITE_DIRTY_FLAG);
}

s32 procVornReStartInstanceReq(void *msg, u32 length)
{
    s32 ret = procInstanceCmd(msg, length, reStartInstanceTable);
    if (ret == 0) {
        s_retryCount = 0;
        return answer(msg, 0, VORN_OP_RESTART_INSTANCE);
    }
    if (ret == VORN_ERR_REQ_REFUSED || !isFromServer(msg)) {
        // Retrying cannot mend an unreadable command, and a client's restart
        // that fails just answers its failure.
        return answer(msg, ret, VORN_OP_RESTART_INSTANCE);
    }
    if (s_retryCount <= VORN_RESTART_RETRY_MAX) {
        s_retryCount++;
        vornSleepMs(VORN_RESTART_RETRY_MS);
        if (s_requeue(msg, length) == 0) {
            VORN_LOG_WARN("VORN server proc restart db failed retry %d.", s_retryCount);
            return 0;
        }
        VORN_LOG_ERR("VORN server proc import db manager req to queue failed.");
        endServerHoldOf(msg, length);
        return answer(msg, ret, VORN_OP_RESTART_INSTANCE);
    }
    s_retryCount = 0;
    endServerHoldOf(msg, length);
    // The master's failed restart fails the import (or restore) that ordered
    // it and nothing more: the master serves on, the database stays stopped
    // until a start. Another node whose copy cannot be served leaves service,
    // so that the monitor takes it out and copies the database to it again;
    // a member's copy left stopped there would hold the master's writes
    // until the master itself left service.
    if (vornServFacts().role() == VORN_MASTER_ROLE) {
        VORN_LOG_ERR("VORN server proc restart db failed, the db stays stopped(%d).", ret);
        return answer(msg, ret, VORN_OP_RESTART_INSTANCE);
    }
    VORN_LOG_ERR("VORN server proc restart db failed set epoch 0.");
    vornServMonRestEpoch();
    setVornServState(VORN_READY_STATE);
    return answer(msg, ret, VORN_OP_RESTART_INSTANCE);
}

void setInstCmdRequeueForTest(s32 (*requeue)(void *msg, u32 length))
{
    s_requeue = requeue != nullptr ? requeue : requeueOnMonitorClient;
}
s32 instCmdRetryCount() { return s_retryCount; }
void resetInstCmdRetryCount() { s_retryCount = 0; }
