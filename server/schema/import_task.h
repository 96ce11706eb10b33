// The master's import task: an ordered list of actions, each sent to every
// working server (or to the master itself), whose acknowledgements are
// counted before the next action starts; the client is answered once, at the
// end. One import (or restore) task runs at a time. A task that fails after
// it took the monitor's import lock releases the lock before it answers.
// The servers that take part are those working when the task begins: a
// change of them (a slave lost, another taken in) fails the task, and a
// server that leaves is not waited for. An answer that comes after its step
// ended (from a server that was restarted, say) is ignored.
#ifndef VORN_SERVER_SCHEMA_IMPORT_TASK_H
#define VORN_SERVER_SCHEMA_IMPORT_TASK_H

#include "server/schema/import_slot.h"
#include <string>
#include <vector>

#include "outside/nodefabric/archive.h"
#include "outside/nodefabric/rpm.h"
#include "platform/types.h"
#include "server/core/serv_facts.h"
#include "server/core/subsys_ops.h"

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
    bool unanswered = false;              // the result is a server that gave no answer (time-out, unreachable)
    bool kept = false;                    // a failed task could not take back its copies and records
    u64 serial = 0;                       // the task's own number, carried by each send's ticket
    u32 step = 0;                         // moves on at every action begun: a ticket of an older one is late
    std::vector<u16> members;             // the working servers when the task began
    std::vector<u16> awaiting;            // the servers whose answer the running action still waits for
    std::vector<std::string> stepDbs;     // the database each archive of the running action names, if any
    u32 sendingItem = 0;                  // the archive of the running action being sent
    std::string busyDb;                   // the database a server answered busy for, when that is the result
};

// What a send carries to its acknowledgement: the task, the action it was
// sent for, the server it went to and which of the action's archives it
// carried. The acknowledgement consumes it.
struct ImportAckTicket {
    u64 serial;
    u32 step;
    u16 node;
    u32 item;
};

// What the engine needs of the server, in one record. A slot left absent
// answers as a node that cannot take part: no working servers, nothing sent
// or written, nothing staged, the client's message released unanswered,
// and this node's id from the server's facts. The composition root installs
// the server's answers (offerServerToImportTask).
struct VornImportTaskEnv {
    // The working servers, in node-id order.
    s32 (*workNodes)(std::vector<u16> *nodes) = [](std::vector<u16> *) { return -1; };
    u16 (*localNode)() = [] { return vornServFacts().localNodeId(); };
    // Sends an archive with an opcode to a node's server; its
    // acknowledgement comes to importActionAck. 0 when sent.
    s32 (*send)(u16 node, ARCHIVE_OBJ_S *archive, u64 opcode, u32 timeoutSec, ImportTask *task) =
        [](u16, ARCHIVE_OBJ_S *, u64, u32, ImportTask *) { return -1; };
    // Sends the metadata records of the import as one replicated set to this
    // node's server; acknowledged through importActionAck. 0 when sent.
    s32 (*writeLog)(ImportTask *task) = [](ImportTask *) { return -1; };
    // Sends the set that takes those records back, the same way.
    s32 (*undoLog)(ImportTask *task) = [](ImportTask *) { return -1; };
    // The database files the master staged for an all-databases import.
    s32 (*stagedDbs)(std::vector<std::string> *names) = [](std::vector<std::string> *) { return -1; };
    // Answers the client's request with the task's result (takes the
    // message) and, when a server answered busy for a database (the result
    // is then VORN_ERR_DB_BUSY), that database's name; else "".
    void (*answerClient)(void *msg, s32 result, const char *busyDb) = [](void *msg, s32, const char *) {
        freeRemoteProcessMsg(msg);
    };
    void (*removeStage)() = [] {};
    // Has checkImportMembers called about once a second while a task runs.
    void (*watchMembers)() = [] {};
};

// The server's answers, which the composition root installs.
void offerServerToImportTask(VornImportTaskEnv &env);

inline const VornImportTaskEnv &vornImportTaskEnv() { return VornSubsysTable<VornImportTaskEnv>::installed(); }
// Installs the record by the one rule of the subsystem tables: null slots
// keep their absent answer, and their count is returned.
inline u32 setVornImportTaskEnv(const VornImportTaskEnv &env)
{
    return VornSubsysTable<VornImportTaskEnv>::install(env);
}

// The actions of an import, of one database or of all: a step that has
// nothing to do for the task's kind or state completes at once. The steps
// that take back what the earlier ones did run only in a failed task.
extern const ImportAction importEntry[];
extern const u32 importEntryNum;

// What the client of an import is answered at its end. 0 when it
// succeeded. A failed import that took back everything it did (the
// database is as before) answers the failure: a server's own code, or
// VORN_ERR_DB_BUSY when a server did not answer in time or could not be
// reached (say a node restarting): the messaging layer's time-out is no
// result code of the server. A failed import whose copies and records could
// not be taken back (the records' write was not answered, or a server may
// already serve the copies) answers VORN_ERR_IN_PROCESS: the nodes come to
// one state as the cluster configures them again, and the database may then
// hold the package's rows. The restore of the configuration databases,
// which runs on the same engine, answers its result as it stands.
s32 importClientAnswer(const ImportTask *task);

// A task of the option (0 one database, 1 all databases); null for another.
ImportTask *initImportTask(void *msg, ARCHIVE_OBJ_S *archive, const char *dbName, u32 option);
// Starts the first action; 0, or -1 when it could not start (the task is
// then still the caller's to destroy).
s32 beginImportAction(ImportTask *task);
void destoryImportTask(ImportTask *task);
// One acknowledgement of the running action: the messaging result, the node
// that answered and its result.
void importActionAck(ImportTask *task, s32 msgResult, s16 node, s32 result);
// The acknowledgement of a send made with the ticket (which it frees): it
// counts for the task's running action only when it was sent for it.
ImportAckTicket *newImportAckTicket(const ImportTask *task, u16 node);
void importTicketAck(ImportAckTicket *ticket, s32 msgResult, s32 result);
// Compares the working servers with the task's: a change fails the running
// task (once no server may serve its copies, what it did is kept), and the
// running action stops waiting for a server that left. False when no task
// runs.
bool checkImportMembers();
// The acknowledgement time-out of the fetch step: it grows with what the
// package unpacks to.
u32 importFetchTimeout(u64 pkgBytes);

// The engine's own steps, for the table of another kind of task (the
// restore of the configuration databases brings its files in as an import
// does): the monitor's import lock and its release, the metadata records of
// task->dbNames, the stop of task->stopNames on the master and then on the
// other servers, the restart of task->dbNames on every server, the end of
// the task, and the done functions. A failed task goes on at the row of id 10 (the first that
// takes back) and through every row after it, whatever they answer; a table
// that takes the lock puts its release there or after it.
struct ImportSteps {
    ImportActionFn lock;
    ImportActionFn unlock;
    ImportActionFn writeLog;
    ImportActionFn writeLogDone;
    ImportActionFn stopDbs;
    ImportActionFn stopDbsElsewhere;
    ImportActionFn restartDbs;
    ImportActionFn over;
    ImportActionFn done;
};
const ImportSteps &importSteps();
// Sends the task's archive with the opcode to every working server; the
// acknowledgements complete the running action.
s32 notifyImportTaskToVornServ(ImportTask *task, u64 opcode, u32 timeoutSec);

#endif
