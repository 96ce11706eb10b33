// The master's import task: an ordered list of actions, each sent to every
// working server (or to the master itself), whose acknowledgements are
// counted before the next action starts; the client is answered once, at the
// end. One import (or restore) task runs at a time. A task that fails after
// it took the monitor's import lock releases the lock before it answers.
#ifndef VORN_SERVER_SCHEMA_IMPORT_TASK_H
#define VORN_SERVER_SCHEMA_IMPORT_TASK_H

#include <functional>
#include <string>
#include <vector>

#include "outside/nodefabric/archive.h"
#include "platform/types.h"

constexpr u32 VORN_IMPORT_NODE_MAX = 288;
constexpr u32 VORN_IMPORT_ACTION_NAME_LEN = 128;
// The acknowledgement time-out of a server step, in seconds.
constexpr u32 VORN_IMPORT_ACK_TIMEOUT = 8;

struct ImportTask;
using ImportActionFn = s32 (*)(ImportTask *task);

struct ImportAction {
    u32 actionId;
    char name[VORN_IMPORT_ACTION_NAME_LEN];
    ImportActionFn action;
    ImportActionFn done;
};

struct ImportTask {
    s32 curAction = 0;
    s32 result = 0;
    u32 childTaskNum = 0;
    u32 childTaskDoneNum = 0;
    s32 nodeResult[VORN_IMPORT_NODE_MAX] = {};
    const ImportAction *actions = nullptr;
    u32 actionNum = 0;
    void *msg = nullptr;                  // the client's request, answered at the end
    ARCHIVE_OBJ_S *archive = nullptr;     // the request archive, the body of every step
    std::string dbName;
    u32 option = 0;
    u64 pkgBytes = 0;                     // what the package unpacks to when the master can see it, else 0
    std::vector<std::string> dbNames;     // the databases restarted by name at the end
    std::vector<std::string> stopNames;   // those of them running before the import: stopped first
    s32 stepResult = 0;                   // the last non-zero result of the running action
    bool lockSent = false;                // the monitor's import lock may be held
    bool fetchSent = false;               // servers may hold copies of the package
    bool logWritten = false;              // the records name the copies
    bool logUnknown = false;              // the records' write was not answered in time
    bool stopSent = false;                // servers may have stopped the databases
    bool restartSent = false;             // servers may serve the copies: nothing is taken back
    bool unwinding = false;               // a failed task on its way out: taking back, then unlock
};

// What the engine needs of the server, in one seam (tests give their own).
struct VornImportTaskEnv {
    // The working servers, in node-id order.
    std::function<s32(std::vector<u16> *)> workNodes;
    std::function<u16()> localNode;
    // Sends an archive with an opcode to a node's server; its
    // acknowledgement comes to importActionAck. 0 when sent.
    std::function<s32(u16 node, ARCHIVE_OBJ_S *archive, u64 opcode, u32 timeoutSec, ImportTask *task)> send;
    // Sends the metadata records of the import as one replicated set to this
    // node's server; acknowledged through importActionAck. 0 when sent.
    std::function<s32(ImportTask *task)> writeLog;
    // Sends the set that takes those records back, the same way.
    std::function<s32(ImportTask *task)> undoLog;
    // The database files the master staged for an all-databases import.
    std::function<s32(std::vector<std::string> *)> stagedDbs;
    // Answers the client's request with the task's result (takes the message).
    std::function<void(void *msg, s32 result)> answerClient;
    // Leaves service (monitor epoch 0, state 2).
    std::function<void()> leaveService;
    std::function<void()> removeStage;
};

const VornImportTaskEnv &vornImportTaskEnv();
void setVornImportTaskEnv(const VornImportTaskEnv *env);

// The actions of an import, of one database or of all: a step that has
// nothing to do for the task's kind or state completes at once. The steps
// that take back what the earlier ones did run only in a failed task.
extern const ImportAction importEntry[];
extern const u32 importEntryNum;

// Takes the one task slot: false when a task runs.
bool tryTakeImportSlot();
void releaseImportSlot();
// A task of the option (0 one database, 1 all databases); null for another.
ImportTask *initImportTask(void *msg, ARCHIVE_OBJ_S *archive, const char *dbName, u32 option);
// Starts the first action; 0, or -1 when it could not start (the task is
// then still the caller's to destroy).
s32 beginImportAction(ImportTask *task);
void destoryImportTask(ImportTask *task);
// One acknowledgement of the running action: the messaging result, the node
// that answered and its result.
void importActionAck(ImportTask *task, s32 msgResult, s16 node, s32 result);
// The acknowledgement time-out of the fetch step: it grows with what the
// package unpacks to.
u32 importFetchTimeout(u64 pkgBytes);

// The engine's own steps, for the table of another kind of task (the
// restore of the configuration databases brings its files in as an import
// does): the monitor's import lock and its release, the metadata records of
// task->dbNames, the stop of task->stopNames and the restart of
// task->dbNames on every server, the end of the task, and the done
// functions. A failed task goes on at the row of id 10 (the first that
// takes back) and through every row after it, whatever they answer; a table
// that takes the lock puts its release there or after it.
struct ImportSteps {
    ImportActionFn lock;
    ImportActionFn unlock;
    ImportActionFn writeLog;
    ImportActionFn writeLogDone;
    ImportActionFn stopDbs;
    ImportActionFn restartDbs;
    ImportActionFn over;
    ImportActionFn done;
};
const ImportSteps &importSteps();
// Sends the task's archive with the opcode to every working server; the
// acknowledgements complete the running action.
s32 notifyImportTaskToVornServ(ImportTask *task, u64 opcode, u32 timeoutSec);

#endif
