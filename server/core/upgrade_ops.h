// Entry points of schema, upgrade, backup and import/export (the database
// manager and the backup service) that the server core calls.
//
// How the subsystem plugs in: server/schema builds one VornUpgradeOps with
// its own functions (slots it does not fill may stay null and keep their
// absent answer) and the composition root server/main/vorn_compose.cpp, calls
// registerVornUpgradeOps(table) in composeVornServer() before the init table
// runs. Its init and start-work rows ("init upgrade", "init db manager",
// "init vorn backup", "proc vorn backup", ...) go into the tables of that
// same file.
//
// The absent answers: the service schema version is the server's constant;
// the database-manager requests the core can answer itself (ping, log
// status, schema version) are answered at once, a snapshot report goes to
// replication's handler when replication is linked in (which takes it), and
// every other one is
// refused (-1, answered with that error); backup queries fail (-1); an import
// lock result is answered to its requester as a plain result; a restart of
// instances is answered as failed, since no instance can be restarted.
#ifndef VORN_SERVER_CORE_UPGRADE_OPS_H
#define VORN_SERVER_CORE_UPGRADE_OPS_H

#include "platform/types.h"
#include "server/core/subsys_ops.h"

s32 absentVornDbManageReq(u64 opcode, void *msg, u32 length);
s32 absentVornReplyImportRet(s32 result, void *msg, u64 opcode);
s32 absentVornReStartInstanceReq(void *msg, u32 length);

struct VornUpgradeOps {
    void (*setServiceSchemaVersion)(u32 schema) = [](u32) {};
    // The database manager's queue: 0 when the request is taken (queued or
    // answered), else a refusal and the message stays the caller's.
    s32 (*addDbManageReqToQueue)(u64 opcode, void *msg, u32 length) = absentVornDbManageReq;
    // Backup service. The text is released with freeVornMemSub.
    s32 (*getAllBackupFiles)(char **text) = [](char **) { return -1; };
    s32 (*vornServerBackupCfgDb)() = [] { return -1; };
    // The product name, schema version and time of the newest
    // configuration-database backup.
    s32 (*getCfgdbBackupInfo)(char *productName, u32 nameLen, u32 *version, u64 *time) =
        [](char *, u32, u32 *, u64 *) { return -1; };
    // One backup of every disk database of this node (protect non-zero also
    // leaves a protection copy): 0, VORN_ERR_IN_PROCESS while another runs,
    // or -1.
    s32 (*startHandleVornBackup)(u32 protect) = [](u32) { return -1; };
    // Answers a coordination request of the master (import lock and unlock)
    // with its result; takes the message in every case.
    s32 (*replyImportRetToMaster)(s32 result, void *msg, u64 opcode) = absentVornReplyImportRet;
    // The restart of database instances the master asks for (run by the
    // monitor client's worker as its operation 41); takes the message and
    // answers it.
    s32 (*procVornReStartInstanceReq)(void *msg, u32 length) = absentVornReStartInstanceReq;
};

using VornUpgradeTable = VornSubsysTable<VornUpgradeOps>;

inline const VornUpgradeOps &vornUpgrade() { return VornUpgradeTable::installed(); }
// Installs the table whole; returns the number of null slots that kept their
// absent answer.
inline u32 registerVornUpgradeOps(const VornUpgradeOps &ops) { return VornUpgradeTable::install(ops); }

#endif
