#include "server/schema/import_task.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <mutex>

#include "server/core/cls_info.h"
#include "server/core/serv_facts.h"
#include "server/core/serv_reply.h"
#include "server/core/serv_send.h"
#include "server/core/serv_state.h"
#include "server/core/virtual_ops.h"
#include "server/core/vorn_file_util.h"
#include "server/proto/arch_ack.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/vorn_log.h"
#include "server/schema/backup_env.h"
#include "server/proto/vorn_msg_code.h"
#include "server/schema/import_fetch.h"

namespace {

// Counting acknowledgements and stepping to the next action happen under
// one lock, so an action completes exactly once.
std::recursive_mutex s_vornServImportRetLock;
// The task whose acknowledgements count, and the number the next one gets
// (both under the lock).
ImportTask *s_liveTask = nullptr;
u64 s_lastSerial = 0;

// A server copies about 30 MiB/s here; a step gets its base time plus one
// second per 8 MiB the package unpacks to, and an unseen package the most.
constexpr u64 kFetchBytesPerSecond = 8ULL << 20;
constexpr u32 kFetchTimeoutMax = 3600;

// A result of the running action: it is the task's result unless the task
// is already failing, whose first failure is what the client is told. A
// server's busy answer for a database of the action names that database.
void noteResult(ImportTask *task, s32 got, bool unanswered = false, u32 item = UINT32_MAX)
{
    if (got == 0) {
        return;
    }
    task->stepResult = got;
    if (!task->unwinding) {
        task->result = got;
        task->unanswered = unanswered;
        const bool named = got == VORN_ERR_DB_BUSY && !unanswered && item < task->stepDbs.size();
        task->busyDb = named ? task->stepDbs[item] : "";
    }
}

void countSendFailure(ImportTask *task, u16 node, s32 ret)
{
    VORN_LOG_ERR("VORN_IMPORT_EXPORT: VORN server send import notify to node(%u) failed.", node);
    if (node < VORN_IMPORT_NODE_MAX) {
        task->nodeResult[node] = ret != 0 ? ret : VORN_ERR;
    }
    noteResult(task, ret != 0 ? ret : VORN_ERR, true);
    task->childTaskDoneNum++;
}

// A server no longer waited for: its answer came, or it left.
bool stopAwaiting(ImportTask *task, u16 node)
{
    auto it = std::find(task->awaiting.begin(), task->awaiting.end(), node);
    if (it == task->awaiting.end()) {
        return false;
    }
    task->awaiting.erase(it);
    return true;
}

// The working servers now; false when they cannot be had.
bool workingNow(std::vector<u16> *nodes)
{
    nodes->clear();
    return vornImportTaskEnv().workNodes(nodes) == 0 && !nodes->empty();
}

// A change of the working servers fails a task that is not yet on its way
// out: a server taken in holds none of the package, and one that left
// answers nothing, so the task cannot bring every copy onto the package.
// The servers of the change are the task's from now on.
void noteMembersChanged(ImportTask *task, const std::vector<u16> &now)
{
    if (now == task->members) {
        return;
    }
    VORN_LOG_WARN("VORN_IMPORT_EXPORT: the working servers changed during the import of db(%s), it fails.",
                  task->dbName.c_str());
    task->members = now;
    if (!task->unwinding && task->result == 0) {
        task->result = VORN_ERR_DB_BUSY;
        task->unanswered = true;
    }
}

// Which of the working servers a step goes to: the task runs on the
// master, which is this node.
enum class Targets { All, Master, Others };

bool isTarget(Targets targets, u16 node)
{
    switch (targets) {
        case Targets::Master:
            return node == vornImportTaskEnv().localNode();
        case Targets::Others:
            return node != vornImportTaskEnv().localNode();
        default:
            return true;
    }
}

// Sends one archive per (node, archive) pair with the opcode, to the
// working servers the targets name; the count of acknowledgements expected
// is set before the first send.
s32 notifyAll(ImportTask *task, u64 opcode, u32 timeoutSec, const std::vector<ARCHIVE_OBJ_S *> &archives,
              Targets targets = Targets::All)
{
    std::vector<u16> working;
    if (vornImportTaskEnv().workNodes(&working) != 0 || working.empty()) {
        VORN_LOG_ERR("VORN_IMPORT_EXPORT: VORN server get node num failed.");
        return -1;
    }
    std::vector<u16> nodes;
    std::copy_if(working.begin(), working.end(), std::back_inserter(nodes),
                 [targets](u16 node) { return isTarget(targets, node); });
    task->childTaskNum = static_cast<u32>(nodes.size() * archives.size());
    for (u32 item = 0; item < archives.size(); item++) {
        ARCHIVE_OBJ_S *archive = archives[item];
        task->sendingItem = item;
        for (u16 node : nodes) {
            s32 ret = vornImportTaskEnv().send(node, archive, opcode, timeoutSec, task);
            if (ret != 0) {
                countSendFailure(task, node, ret);
            } else {
                task->awaiting.push_back(node);
                VORN_LOG_INFO("VORN_IMPORT_EXPORT: VORN server send import db cmd(%lu) notify to node(%u) success.",
                              static_cast<unsigned long>(opcode), node);
            }
        }
    }
    return 0;
}

// One archive built for the step, sent to every working server.
s32 notifyAllWith(ImportTask *task, u64 opcode, ARCHIVE_OBJ_S *archive)
{
    if (archive == nullptr) {
        return -1;
    }
    s32 ret = notifyAll(task, opcode, VORN_IMPORT_ACK_TIMEOUT, {archive});
    freeArchiveObj(archive);
    return ret;
}

// A step sent to this node's own server: the lock, the unlock and the
// records' writes.
s32 toSelf(ImportTask *task, const std::function<s32()> &send)
{
    task->childTaskNum = 1;
    s32 ret = send();
    if (ret != 0) {
        countSendFailure(task, vornImportTaskEnv().localNode(), ret);
    } else {
        task->awaiting.push_back(vornImportTaskEnv().localNode());
    }
    return 0;
}

s32 notifySelf(ImportTask *task, u64 opcode)
{
    return toSelf(task, [&] {
        return vornImportTaskEnv().send(vornImportTaskEnv().localNode(), task->archive, opcode,
                                        VORN_IMPORT_ACK_TIMEOUT, task);
    });
}

s32 nothingToDo(ImportTask *task)
{
    task->childTaskNum = 0;
    return 0;
}

s32 lockImport(ImportTask *task)
{
    task->lockSent = true;
    return notifySelf(task, VORN_OP_LOCK_IMPORT);
}

s32 unlockImport(ImportTask *task)
{
    if (!task->lockSent) {
        return nothingToDo(task);
    }
    task->lockSent = false;
    return notifySelf(task, VORN_OP_UNLOCK_IMPORT);
}

s32 fetchPkg(ImportTask *task)
{
    task->fetchSent = true;
    return notifyImportTaskToVornServ(task, VORN_OP_FETCH_IMPORT_PKG, importFetchTimeout(task->pkgBytes));
}

s32 writeLog(ImportTask *task)
{
    return toSelf(task, [&] { return vornImportTaskEnv().writeLog(task) != 0 ? VORN_ERR : 0; });
}

// The same instance command for every named database on the targeted
// servers; none named, nothing to do.
s32 instanceCmd(ImportTask *task, u64 opcode, const std::vector<std::string> &names,
                Targets targets = Targets::All)
{
    if (names.empty()) {
        return nothingToDo(task);
    }
    std::vector<ARCHIVE_OBJ_S *> archives;
    s32 ret = 0;
    for (const std::string &name : names) {
        ARCHIVE_OBJ_S *a = createProcInstanceArch(name.c_str(), 0, opcode);
        if (a == nullptr) {
            ret = -1;
            break;
        }
        archives.push_back(a);
    }
    if (ret == 0) {
        task->stepDbs = names;
        ret = notifyAll(task, opcode, VORN_IMPORT_ACK_TIMEOUT, archives, targets);
    }
    for (ARCHIVE_OBJ_S *a : archives) {
        freeArchiveObj(a);
    }
    return ret;
}

// Every server stops the databases before any starts them again, so no
// server runs the new consensus instance beside another's old one. A
// database the import brings new runs nowhere yet: it is only started.
// The master's copy stops first: its stop lets the writes in flight be
// decided (the other copies are members of their consensus) or answers
// busy, which fails the import before any other copy stopped. Stopped at
// once everywhere, a member's copy could stop under the master's writes in
// flight and leave them unanswered.
s32 stopDbs(ImportTask *task)
{
    task->stopSent = !task->stopNames.empty();
    return instanceCmd(task, VORN_OP_STOP_INSTANCE, task->stopNames, Targets::Master);
}

s32 stopDbsElsewhere(ImportTask *task)
{
    return instanceCmd(task, VORN_OP_STOP_INSTANCE, task->stopNames, Targets::Others);
}

s32 restartDbs(ImportTask *task)
{
    task->restartSent = true;
    return instanceCmd(task, VORN_OP_RESTART_INSTANCE, task->dbNames);
}

// Only an import of all databases marks the nodes' NVRAM copies invalid.
s32 writeDirtyFlag(ImportTask *task)
{
    if (task->option != VORN_IMPORT_ALL) {
        return nothingToDo(task);
    }
    return notifyImportTaskToVornServ(task, VORN_OP_WRITE_DIRTY_FLAG, VORN_IMPORT_ACK_TIMEOUT);
}

// Taking back: once a server may serve the imported copies (the restart
// was sent), the records and copies stay, and a server that cannot serve
// them leaves service and is reconfigured onto them.
bool mayTakeBack(const ImportTask *task) { return task->unwinding && !task->restartSent; }

// The records go back first, so none names a copy about to be removed.
s32 undoLog(ImportTask *task)
{
    if (!mayTakeBack(task) || !task->logWritten) {
        return nothingToDo(task);
    }
    return toSelf(task, [&] { return vornImportTaskEnv().undoLog(task) != 0 ? VORN_ERR : 0; });
}

// The stopped databases start again from their own files, which the
// records name again.
s32 startStopped(ImportTask *task)
{
    if (!mayTakeBack(task) || !task->stopSent || task->logWritten) {
        return nothingToDo(task);
    }
    return instanceCmd(task, VORN_OP_START_INSTANCE, task->stopNames);
}

// Every server removes what its fetch copied, unless a record may still
// name it.
s32 cleanCopies(ImportTask *task)
{
    if (!mayTakeBack(task) || !task->fetchSent || task->logWritten || task->logUnknown) {
        if (task->unwinding && task->fetchSent) {
            VORN_LOG_WARN("VORN_IMPORT_EXPORT: import of db(%s) failed, its copies are kept.", task->dbName.c_str());
            task->kept = true;
        }
        return nothingToDo(task);
    }
    char *path = nullptr, *name = nullptr;
    u32 option = 0;
    u16 node = 0;
    if (getDBInfoFromArch(task->archive, &path, &name, &option, &node) != 0) {
        return -1;
    }
    return notifyAllWith(task, VORN_OP_FETCH_IMPORT_PKG,
                         createDbInfoArch(path, task->dbName.c_str(), VORN_IMPORT_CLEAN, VORN_OP_FETCH_IMPORT_PKG));
}

s32 defaultDone(ImportTask *task) { return task->result; }

// Every server serves the imported copies now: the virtual layer reads its
// registry again from them, so the imported virtual databases are served at
// once, as the real databases are.
s32 restartDone(ImportTask *task)
{
    if (task->result == 0 && vornVirtual().reloadAfterImport() != 0) {
        VORN_LOG_ERR("VORN_IMPORT_EXPORT: the imported virtual dbs are not served until the next start.");
    }
    return task->result;
}

// After the fetch the master knows which databases the import brings.
s32 fetchDone(ImportTask *task)
{
    if (task->result != 0) {
        return task->result;
    }
    std::vector<std::string> names;
    if (task->option == VORN_IMPORT_SINGLE) {
        names = {task->dbName};
    } else if (vornImportTaskEnv().stagedDbs(&names) != 0 || names.empty()) {
        return VORN_ERR;
    }
    task->dbNames = names;
    task->stopNames.clear();
    for (const std::string &name : names) {
        u64 seq = 0;
        std::string type;
        if (vornImportEnv().existing(name.c_str(), &seq, &type)) {
            task->stopNames.push_back(name);
        }
    }
    return 0;
}

// What the records hold is the write's own answer: the task may fail for
// another cause meanwhile (its servers changed) while the write went
// through. A write not answered in time may still be decided: the task
// fails keeping the copies the records may name, and the client is told
// so. The server serves on; only the task fails.
s32 writeLogTaskAcitonDone(ImportTask *task)
{
    if (task->stepResult == 1) {
        VORN_LOG_ERR("VORN_IMPORT_EXPORT: write log timeout, the import of db(%s) fails.", task->dbName.c_str());
        task->logUnknown = true;
    }
    task->logWritten = task->stepResult == 0;
    return task->result;
}

s32 undoLogDone(ImportTask *task)
{
    if (task->unwinding && task->logWritten && task->childTaskNum > 0) {
        task->logWritten = task->stepResult != 0;
        if (task->logWritten) {
            VORN_LOG_ERR("VORN_IMPORT_EXPORT: import of db(%s) failed, its records stay(%d).", task->dbName.c_str(),
                         task->stepResult);
        }
    }
    return task->result;
}

void endImportAction(ImportTask *task)
{
    if (s_liveTask == task) {
        s_liveTask = nullptr;
    }
    const s32 answer = importClientAnswer(task);
    const std::string busy = answer == VORN_ERR_DB_BUSY ? task->busyDb : "";
    vornImportTaskEnv().answerClient(task->msg, answer, busy.c_str());
    task->msg = nullptr;
    destoryImportTask(task);
    vornImportTaskEnv().removeStage();
    releaseImportSlot();
}

s32 importOver(ImportTask *task)
{
    endImportAction(task);
    return 0;
}

constexpr u32 kFirstTakeBackId = 10;

s32 indexOfAction(const ImportTask *task, u32 actionId)
{
    for (u32 i = 0; i < task->actionNum; i++) {
        if (task->actions[i].actionId == actionId) {
            return static_cast<s32>(i);
        }
    }
    return -1;
}

void runAction(ImportTask *task);

// The running action is complete: its done function decides. A failed task
// goes on through the steps that take back and the unlock before it
// answers, whatever they answer.
void completeAction(ImportTask *task)
{
    const ImportAction &a = task->actions[task->curAction];
    std::vector<u16> now;
    if (workingNow(&now)) {
        noteMembersChanged(task, now);
    }
    s32 ret = a.done(task);
    VORN_LOG_INFO("VORN_IMPORT_EXPORT: VORN server  import action(%s) done,result(%d).", a.name,
                  task->unwinding ? task->stepResult : ret);
    s32 next = task->curAction + 1;
    if (ret != 0 && !task->unwinding) {
        if (task->result == 0) {
            task->result = ret;
        }
        task->unwinding = true;
        next = indexOfAction(task, kFirstTakeBackId);
    }
    if (next < 0 || static_cast<u32>(next) >= task->actionNum) {
        endImportAction(task);
        return;
    }
    task->curAction = next;
    task->childTaskNum = 0;
    task->childTaskDoneNum = 0;
    task->stepResult = 0;
    VORN_LOG_INFO("VORN_IMPORT_EXPORT: VORN server begin import action(%s).", task->actions[next].name);
    runAction(task);
}

void checkImportChildActonAllDone(ImportTask *task)
{
    const ImportAction &a = task->actions[task->curAction];
    VORN_LOG_INFO("VORN_IMPORT_EXPORT: VORN server  import action(%s) check, childTaskDoneNum(%u),  childTaskNum(%u).",
                  a.name, task->childTaskDoneNum, task->childTaskNum);
    if (task->childTaskDoneNum >= task->childTaskNum) {
        completeAction(task);
    }
}

void runAction(ImportTask *task)
{
    const ImportAction &a = task->actions[task->curAction];
    if (a.action == importOver) {
        endImportAction(task);
        return;
    }
    task->step++;
    task->awaiting.clear();
    task->stepDbs.clear();
    task->sendingItem = 0;
    if (a.action(task) != 0) {
        noteResult(task, VORN_ERR);
        task->childTaskNum = task->childTaskDoneNum;
    }
    checkImportChildActonAllDone(task);
}

}  // namespace

const ImportAction importEntry[] = {
    {7, "lock import", lockImport, defaultDone},
    {0, "fetch pkg", fetchPkg, fetchDone},
    {2, "write log", writeLog, writeLogTaskAcitonDone},
    {9, "stop db", stopDbs, defaultDone},
    {13, "stop db elsewhere", stopDbsElsewhere, defaultDone},
    {6, "restart db", restartDbs, restartDone},
    {4, "write dirty flag", writeDirtyFlag, defaultDone},
    {kFirstTakeBackId, "undo log", undoLog, undoLogDone},
    {11, "start db", startStopped, defaultDone},
    {12, "clean pkg", cleanCopies, defaultDone},
    {8, "unlock import", unlockImport, defaultDone},
    {5, "import over", importOver, defaultDone},
};
const u32 importEntryNum = sizeof(importEntry) / sizeof(importEntry[0]);

const ImportSteps &importSteps()
{
    static const ImportSteps steps {lockImport, unlockImport,     writeLog,   writeLogTaskAcitonDone, stopDbs,
                                    stopDbsElsewhere, restartDbs, importOver, defaultDone};
    return steps;
}

s32 notifyImportTaskToVornServ(ImportTask *task, u64 opcode, u32 timeoutSec)
{
    return notifyAll(task, opcode, timeoutSec, {task->archive});
}

s32 importClientAnswer(const ImportTask *task)
{
    if (task->actions != importEntry || task->result == 0) {
        return task->result;
    }
    if (task->kept) {
        return VORN_ERR_IN_PROCESS;
    }
    return task->unanswered ? VORN_ERR_DB_BUSY : task->result;
}


u32 importFetchTimeout(u64 pkgBytes)
{
    if (pkgBytes == 0) {
        return kFetchTimeoutMax;
    }
    u64 t = VORN_IMPORT_ACK_TIMEOUT + pkgBytes / kFetchBytesPerSecond;
    return static_cast<u32>(t < kFetchTimeoutMax ? t : kFetchTimeoutMax);
}

ImportTask *initImportTask(void *msg, ARCHIVE_OBJ_S *archive, const char *dbName, u32 option)
{
    if (option > 1) {
        VORN_LOG_ERR("VORN_IMPORT_EXPORT: import option %u is wrong.", option);
        return nullptr;
    }
    auto *task = new (std::nothrow) ImportTask;
    if (task == nullptr) {
        return nullptr;
    }
    task->actions = importEntry;
    task->actionNum = importEntryNum;
    task->msg = msg;
    task->archive = archive;
    task->dbName = dbName != nullptr ? dbName : "";
    task->option = option;
    return task;
}

s32 beginImportAction(ImportTask *task)
{
    if (task == nullptr || task->actionNum == 0) {
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(s_vornServImportRetLock);
    task->curAction = 0;
    task->childTaskNum = 0;
    task->childTaskDoneNum = 0;
    task->serial = ++s_lastSerial;
    (void)workingNow(&task->members);
    s_liveTask = task;
    vornImportTaskEnv().watchMembers();
    VORN_LOG_INFO("VORN server begin import action(%s) successfuly.", task->actions[0].name);
    runAction(task);
    return 0;
}

void destoryImportTask(ImportTask *task)
{
    if (task == nullptr) {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(s_vornServImportRetLock);
        if (s_liveTask == task) {
            s_liveTask = nullptr;
        }
    }
    freeArchiveObj(task->archive);
    delete task;
}

namespace {

void ackOfItem(ImportTask *task, s32 msgResult, s16 node, s32 result, u32 item)
{
    std::lock_guard<std::recursive_mutex> guard(s_vornServImportRetLock);
    const ImportAction &a = task->actions[task->curAction];
    s32 got = msgResult != 0 ? msgResult : result;
    VORN_LOG_INFO("VORN_IMPORT_EXPORT: VORN server rcv action ack(%s), and result(%d).", a.name, got);
    u16 at = node >= 0 ? static_cast<u16>(node) : vornImportTaskEnv().localNode();
    if (at < VORN_IMPORT_NODE_MAX) {
        task->nodeResult[at] = got;
    }
    (void)stopAwaiting(task, at);
    noteResult(task, got, msgResult != 0, item);
    task->childTaskDoneNum++;
    checkImportChildActonAllDone(task);
}

}  // namespace

void importActionAck(ImportTask *task, s32 msgResult, s16 node, s32 result)
{
    if (task != nullptr) {
        ackOfItem(task, msgResult, node, result, UINT32_MAX);
    }
}

ImportAckTicket *newImportAckTicket(const ImportTask *task, u16 node)
{
    return new (std::nothrow) ImportAckTicket {task->serial, task->step, node, task->sendingItem};
}

void importTicketAck(ImportAckTicket *ticket, s32 msgResult, s32 result)
{
    if (ticket == nullptr) {
        return;
    }
    const ImportAckTicket t = *ticket;
    delete ticket;
    std::lock_guard<std::recursive_mutex> guard(s_vornServImportRetLock);
    ImportTask *task = s_liveTask;
    if (task == nullptr || task->serial != t.serial || task->step != t.step) {
        VORN_LOG_WARN("VORN_IMPORT_EXPORT: answer(%d) of node(%u) came after its import step ended, ignored.",
                      msgResult != 0 ? msgResult : result, t.node);
        return;
    }
    ackOfItem(task, msgResult, static_cast<s16>(t.node), result, t.item);
}

bool checkImportMembers()
{
    std::lock_guard<std::recursive_mutex> guard(s_vornServImportRetLock);
    ImportTask *task = s_liveTask;
    std::vector<u16> now;
    if (task == nullptr || !workingNow(&now)) {
        return task != nullptr;
    }
    noteMembersChanged(task, now);
    // A server that left answers nothing: it is counted as not answering
    // at once instead of at its step's time-out.
    std::vector<u16> gone;
    for (u16 node : task->awaiting) {
        if (std::find(now.begin(), now.end(), node) == now.end()) {
            gone.push_back(node);
        }
    }
    for (u16 node : gone) {
        VORN_LOG_WARN("VORN_IMPORT_EXPORT: node(%u) left, import action(%s) does not wait for it.", node,
                      task->actions[task->curAction].name);
        (void)stopAwaiting(task, node);
        if (node < VORN_IMPORT_NODE_MAX) {
            task->nodeResult[node] = VORN_ERR_DB_BUSY;
        }
        noteResult(task, VORN_ERR_DB_BUSY, true);
        task->childTaskDoneNum++;
    }
    if (!gone.empty()) {
        checkImportChildActonAllDone(task);
    }
    return s_liveTask != nullptr;
}
