// What replication needs of its neighbours: the consensus library, the
// database instances, their versions and the executor that takes decided
// values (storage), the release of writes in flight (request admission) and
// the server state (core). One table, installed
// whole; every slot defaults to the neighbour's "absent" answer (no
// instance, nothing queued), so callers never test for null. The server's
// composition fills it from the neighbours' own headers; tests put a
// controlled consensus library and their own doubles in.
#ifndef VORN_SERVER_REPLICATION_REPL_ENV_H
#define VORN_SERVER_REPLICATION_REPL_ENV_H

#include <string>
#include <utility>
#include <vector>

#include "ballot/paxos.h"
#include "outside/nodefabric/archive.h"
#include "platform/clock.h"
#include "platform/types.h"
#include "server/proto/vorn_msg_code.h"
#include "server/proto/vorn_clock.h"
#include "server/storage/instance/db_inst.h"

struct PaxosResolution;

// The consensus library's entry points: replication reaches the library
// through this record alone, so its tests control every answer (starts and
// stops that answer late or fail, logs read and freed, log files moved).
struct VornPaxosLib {
    s32 (*paxosGlobalInit)() = [] { return (s32)PAXOS_ERROR; };
    void (*paxosGlobalDestroy)() = [] {};
    s32 (*paxosCreate)(s32 *id) = [](s32 *) { return (s32)PAXOS_ERROR; };
    s32 (*paxosInit)(s32 id, PAXOS_INIT_SET_PARAM_S param) = [](s32, PAXOS_INIT_SET_PARAM_S) {
        return (s32)PAXOS_ERROR;
    };
    s32 (*paxosRegisterCb)(s32 id, PAXOS_CALLBACK_S callbacks) = [](s32, PAXOS_CALLBACK_S) {
        return (s32)PAXOS_ERROR;
    };
    s32 (*paxosUnregisterCb)(s32 id) = [](s32) { return (s32)PAXOS_ERROR; };
    s32 (*paxosConf)(s32 id, PAXOS_INIT_PARAM_S param) = [](s32, PAXOS_INIT_PARAM_S) { return (s32)PAXOS_ERROR; };
    s32 (*paxosStart)(s32 id, INFORM_CALLBACK cb, void *context) = [](s32, INFORM_CALLBACK, void *) {
        return (s32)PAXOS_ERROR;
    };
    s32 (*paxosStop)(s32 id, INFORM_CALLBACK cb, void *context) = [](s32, INFORM_CALLBACK, void *) {
        return (s32)PAXOS_ERROR;
    };
    s32 (*paxosDestroy)(s32 id) = [](s32) { return (s32)PAXOS_ERROR_INSTANCE_NOT_EXIST; };
    s32 (*paxosReconf)(s32 id, PAXOS_INIT_PARAM_S param, INFORM_CALLBACK cb, void *context) =
        [](s32, PAXOS_INIT_PARAM_S, INFORM_CALLBACK, void *) { return (s32)PAXOS_ERROR; };
    void (*paxosFreeProposal)(void *value) = [](void *) {};
    s32 (*paxosReadLog)(s32 id, u64 version, void **log, u32 *length) = [](s32, u64, void **, u32 *) {
        return (s32)PAXOS_ERROR_READ_DB_NOT_EXIST;
    };
    void (*paxosFreeLogUsedMemory)(void *log) = [](void *) {};
    // Moves a database's consensus log files between the directories of two
    // path patterns: 0, else a failure.
    s32 (*paxosCpNvramDBToDisk)(char *nvramPath, char *diskPath) = [](char *, char *) { return (s32)PAXOS_ERROR; };
    s32 (*paxosProposeValue)(s32 id, void *value, u32 size, void *context) = [](s32, void *, u32, void *) {
        return (s32)PAXOS_ERROR;
    };
    s32 (*paxosGetMaxVersion)(s32 id, u64 *version) = [](s32, u64 *) { return (s32)PAXOS_ERROR; };
    // The first version the instance's log still holds (0: an empty log).
    s32 (*paxosGetMinVersion)(s32 id, u64 *version) = [](s32, u64 *) { return (s32)PAXOS_ERROR; };
    s32 (*paxosRemoveLogs)(s32 id) = [](s32) { return (s32)PAXOS_ERROR; };
    s32 (*paxosShrinkConf)(s32 id, PAXOS_INIT_PARAM_S param) = [](s32, PAXOS_INIT_PARAM_S) {
        return (s32)PAXOS_ERROR;
    };
    // The write-mode switch's moves of the instance's log and its hang.
    s32 (*paxosThreadHung)(s32 id, INFORM_CALLBACK cb, void *context) = [](s32, INFORM_CALLBACK, void *) {
        return (s32)PAXOS_ERROR;
    };
    s32 (*paxosDiskToNvram)(s32 id, INFORM_CALLBACK cb, void *context) = [](s32, INFORM_CALLBACK, void *) {
        return (s32)PAXOS_ERROR;
    };
    s32 (*paxosNvramToDisk)(s32 id, INFORM_CALLBACK cb, void *context) = [](s32, INFORM_CALLBACK, void *) {
        return (s32)PAXOS_ERROR;
    };
    s32 (*paxosProcClusterEvent)(s32 id, PAXOS_NODE_INFO_S *node, PAXOS_EVENT_TYPE_E event, INFORM_CALLBACK cb,
                                 void *context) = [](s32, PAXOS_NODE_INFO_S *, PAXOS_EVENT_TYPE_E, INFORM_CALLBACK,
                                                     void *) { return (s32)PAXOS_ERROR; };
};

struct VornReplEnv {
    // Storage: the counters of a database's instance. Its lookups (ids, name,
    // media) are the instance lookups of server/core/serv_facts.h.
    s32 (*getDbSnapshotVersion)(s32 paxosId, u64 *version) = [](s32, u64 *) { return -1; };
    s32 (*setDbSnapshotVersion)(s32 paxosId) = [](s32) { return -1; };
    s32 (*getDbSnapshotVersionOfDiskQueue)(s32 dbId, u64 *version) = [](s32, u64 *) { return -1; };
    s32 (*setDbSnapshotVersionOfDiskQueue)(s32 dbId) = [](s32) { return -1; };

    // Storage's executor. insertDBReqToQueue: a decided value, completed by
    // the submitter's registered completion: 0 when queued (archives and
    // message taken), VORN_ERR_IN_PROCESS when the database's write
    // queue is full, any other code a refusal; in both last cases
    // everything stays the caller's. A resolution pointer makes the
    // submission wait for room itself.
    s32 (*insertDBReqToQueue)(u32 dbId, u64 serial, u64 version, ARCHIVE_OBJ_S *archive,
                              ARCHIVE_OBJ_S *proposalArchive, void *msg, s32 length,
                              const PaxosResolution *resolution) =
        [](u32, u64, u64, ARCHIVE_OBJ_S *, ARCHIVE_OBJ_S *, void *, s32, const PaxosResolution *) { return VORN_DB_REQ_NO_QUEUE; };
    // A write of the disk copy, straight onto the instance queue: same
    // answers; the archive is taken only on 0.
    s32 (*queueDiskCopyReq)(s32 dbId, u64 serial, u64 version, u16 mode, ARCHIVE_OBJ_S *archive) =
        [](s32, u64, u64, u16, ARCHIVE_OBJ_S *) { return VORN_DB_REQ_NO_QUEUE; };
    // Request admission: a decided or dropped write leaves the writes in
    // flight.
    void (*releaseInFlight)(s32 dbId, u64 serial) = [](s32, u64) {};
    // (The proposal context handed back with a decision is the executor's
    // record, ProposalContext of server/storage/exec/db_submit.h, read directly.)
    // The operations of a client's set request message (the proposed value):
    // null when the message does not parse or deserialise.
    ARCHIVE_OBJ_S *(*deserClientMsg)(void *msg, u32 length) = [](void *msg, u32 length) {
        return msg != nullptr ? deserArchiveObj(msg, length) : nullptr;
    };

    // Core: a node that lost a decided value or its consensus worker leaves
    // service (the monitor epoch reset, the state back to ready) until the
    // cluster monitor configures it again. The facts replication reads
    // (state, role, members, epochs, nodes) are those of
    // server/core/serv_facts.h.
    void (*leaveService)() = [] {};
    // Snapshot synchronisation.
    s32 (*getDbSnapshotVersionByDbName)(const char *name, u64 *version) = [](const char *, u64 *) { return -1; };
    // Exports this node's copy and puts it on a node: 0 or -1.
    s32 (*pushDbToNode)(u32 media, const char *name, u16 node) = [](u32, const char *, u16) { return -1; };
    // Brings a node's copy of a database into place here: 0 or -1.
    s32 (*fetchDbFromNode)(u32 media, const char *name, u16 node) = [](u32, const char *, u16) { return -1; };
    // The snapshot version stored in this node's copy, 0 when unreadable.
    u64 (*querySnapShotVersionByName)(u32 media, const char *name) = [](u32, const char *) { return (u64)0; };
    // Sends a report archive (taken in every case) to the master and waits
    // until its answer was applied: 0, or -1 when it could not be sent.
    s32 (*sendReportToMaster)(u16 master, ARCHIVE_OBJ_S *archive) = [](u16, ARCHIVE_OBJ_S *archive) {
        freeArchiveObj(archive);
        return -1;
    };
    // The file and directory of a database on every node: 0 or -1.
    s32 (*getDbFilePath)(u32 media, const char *name, char *path, u32 size) = [](u32, const char *, char *, u32) {
        return -1;
    };
    // Copies a node's file at srcPath into the local directory desDir: 0 or -1.
    s32 (*getFileFromNode)(u16 node, const char *srcPath, const char *desDir) = [](u16, const char *, const char *) {
        return -1;
    };
    // The push of this node's copy: a consistent export of the live database
    // into a directory (the file named as the database) and its transfer into
    // a directory of a node. Each 0 or -1.
    s32 (*exportDbToDir)(const char *name, const char *dir) = [](const char *, const char *) { return -1; };
    s32 (*putFileToNode)(const char *srcPath, u16 node, const char *desDir) = [](const char *, u16, const char *) {
        return -1;
    };
    // Start-work steps: the metadata database's directory, the disk
    // directories of the databases of priorities 2 to 5 (0 or -1).
    s32 (*makeMetaDbDirectory)() = [] { return -1; };
    s32 (*makeNonMirrorDbDirectory)() = [] { return -1; };
    // The names and import sequences of the databases of a start priority:
    // 0, or -1 when the list cannot be made.
    s32 (*listDbsByPrio)(u8 priority, std::vector<std::pair<std::string, u64>> *dbs) =
        [](u8, std::vector<std::pair<std::string, u64>> *) { return -1; };
    // The pause between two reports of the synchronisation loop (whose time
    // is the server's one clock): ends early once the sync list's progress
    // count differs from seen (absent: the whole pause).
    void (*waitSyncProgressMs)(u64 seen, u32 ms) = [](u64, u32 ms) { vornSleepMs(ms); };
};

// The facts replication reads in the form it uses them: the master's id
// (VORN_REPL_NO_MASTER when there is none), and whether a node that holds
// copies is not online (the synchronisation then stops).
constexpr u16 VORN_REPL_NO_MASTER = 0xFFFF;
u16 replMasterId();
bool replNeedStopSync();

// Installed by the one rule of the subsystem tables: slots left null keep
// their absent answer, and their count is returned.
const VornReplEnv &vornReplEnv();
u32 installVornReplEnv(const VornReplEnv &env);
const VornPaxosLib &vornPaxosLib();
u32 installVornPaxosLib(const VornPaxosLib &lib);
// The library of the process: libballot itself.
VornPaxosLib ballotPaxosLib();

#endif
