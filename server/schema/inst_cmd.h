// Commands on the database instances of one server, by name: stop (58),
// start (59), restart (60) and the dirty flag written after an import (83).
// Each answers its sender with the import acknowledgement (this node's id and
// the result), so the master counts results per node. Option 0 acts on the
// named database; option 1 (all of them) is refused for stop, start and
// restart, and marks the dirty flags for the dirty-flag command.
#ifndef VORN_SERVER_SCHEMA_INST_CMD_H
#define VORN_SERVER_SCHEMA_INST_CMD_H

#include "platform/types.h"

using InstCmdFunc = s32 (*)(const char *dbName);
struct InstCmdRow {
    u32 option;
    InstCmdFunc func;
};
constexpr u32 VORN_INST_CMD_OPTIONS = 2;
using InstCmdTable = InstCmdRow[VORN_INST_CMD_OPTIONS];

extern const InstCmdTable stopInstanceTable;
extern const InstCmdTable startInstanceTable;
extern const InstCmdTable reStartInstanceTable;
extern const InstCmdTable writeDirtyFlagTable;

// Runs the table's function for the option the message names; 0 or its
// failure. The message stays the caller's. Stop, start and restart of one
// database run one at a time on it (see inst_cmd_guard.h); a client's is
// answered VORN_ERR_DB_BUSY when another runs or an import holds the
// database, VORN_ERR_REQ_REFUSED on one of the databases the server keeps
// for itself (the metadata databases, the real databases of the virtual
// ones), and VORN_ERR_NOT_MASTER for a stop or restart on a node that is not
// the master (its copy is a member of the database's consensus).
s32 procInstanceCmd(void *msg, u32 length, const InstCmdTable &table);

// Handlers of the management queue; each answers the message.
s32 procVornStopInstanceReq(void *msg, u32 length);
s32 procVornStartInstanceReq(void *msg, u32 length);
s32 procImportWriteDirtyFlagReq(void *msg, u32 length);
// Run by the monitor client's operation worker (its operation 41): a failed
// restart the master's server ordered is queued there again, one second
// later, at most three times; then it is answered as failed, and a server
// that is not the master leaves service (monitor epoch 0, state 2); the
// master serves on.
s32 procVornReStartInstanceReq(void *msg, u32 length);

// The single-database functions of the tables. Stop and start answer each
// step's real result; a database without views or cache skips those steps.
s32 stopSingleInstance(const char *dbName);
s32 startSingleInstance(const char *dbName);
s32 reStartSingleInstance(const char *dbName);
s32 ImportAllDbWriteDirtyFlag(const char *dbName);

// Test seam: the re-queue of a restart (null restores the monitor client's
// queue); its one-second pause is the server's one clock.
void setInstCmdRequeueForTest(s32 (*requeue)(void *msg, u32 length));
// The restart retry counter (for tests).
s32 instCmdRetryCount();
void resetInstCmdRetryCount();

#endif
