// What request admission and execution need of their neighbours: the
// database instances and their queues, connections and versions (storage),
// the proposal to consensus and the publication (replication), the schema
// version and the view-database manager, and the replies to clients. One
// table, installed whole; each slot defaults to the neighbour's "absent"
// answer (no database, nothing proposed), so callers never test for null.
// The server's composition fills it from the neighbours' own headers; tests
// put their own doubles in.
#ifndef VORN_SERVER_REQUEST_REQUEST_ENV_H
#define VORN_SERVER_REQUEST_REQUEST_ENV_H

#include <sqlite3.h>

#include <string>
#include <vector>

#include "outside/nodefabric/archive.h"
#include "outside/nodefabric/rpm.h"
#include "outside/objdesc/objdesc.h"
#include "platform/types.h"
#include "server/core/serv_facts.h"
#include "server/core/serv_reply.h"
#include "server/core/serv_send.h"
#include "server/proto/vorn_msg_code.h"

struct DbDiskReq;
struct ProposalContext;

// The store types as the instance lookups answer them, in the unsigned form
// of this environment's slots.
constexpr u32 VORN_DB_STORE_DISK = VORN_INST_STORE_DISK;
constexpr u32 VORN_DB_STORE_VIEW = VORN_INST_STORE_VIEW;
constexpr u32 VORN_DB_STORE_MEMORY = VORN_INST_STORE_MEMORY;
constexpr u32 VORN_DB_STORE_UNKNOWN = VORN_INST_STORE_UNKNOWN;

// A copy of one business instance as the dispatch walks them.
struct ReqInstElement {
    s32 dbId;
    char name[32];
    u8 writeCacheRunStatus;  // 0 normal, 1 paused
    bool isSupportWriteCache;
};

// One table of a database's schema catalogue (tables added by upgrades):
// its name and the names of its fields.
struct VornSchemaTable {
    std::string name;
    std::vector<std::string> fields;
};

struct VornReqEnv {
    // Instances and their attributes (a database's id, name and type by the
    // instance lookups of server/core/serv_facts.h; its readability by the
    // core's storage table, server/core/storage_ops.h).
    u32 (*getDbStoreTypeByDbId)(s32 dbId) = [](s32) { return VORN_DB_STORE_UNKNOWN; };
    u32 (*getDbStoreTypeByName)(const char *name) = [](const char *) { return VORN_DB_STORE_UNKNOWN; };
    s32 (*checkDbInstCanWriteById)(s32 dbId, u8 *flag) = [](s32, u8 *) { return -1; };
    // The database was stopped by its instance command and is not started
    // again yet: false for any other.
    bool (*isDbInstStopped)(s32 dbId) = [](s32) { return false; };
    void (*setDbInstState)(s32 dbId, u8 state) = [](s32, u8) {};
    bool (*getDbIsSupportCacheOfDbInst)(s32 dbId) = [](s32) { return false; };
    bool (*isNeedWriteDisk)(s32 dbId, u32 mode) = [](s32, u32) { return false; };
    // Copies of all business instances in list order: 0 or -1.
    s32 (*getAllDBInsts)(std::vector<ReqInstElement> *out) = [](std::vector<ReqInstElement> *) { return 0; };
    // The table list of a view database (names separated by ","): 0 or -1.
    s32 (*getViewTablesByDbId)(s32 dbId, std::string *list) = [](s32, std::string *) { return -1; };
    // Instances of a database type (the disk or view ones only when asked).
    s32 (*getDBInstsByDBType)(const char *type, u32 storeFilter, std::vector<ReqInstElement> *out) =
        [](const char *, u32, std::vector<ReqInstElement> *) { return 0; };

    // The state of a database's write queue (its fill level class).
    s32 (*getDbQueueState)(s32 dbId, u8 *state) = [](s32, u8 *) { return -1; };

    // Replication: the proposal (0, after which message and context come back
    // with the decision; -1 and both stay the caller's), and gaps.
    // (Publication is called directly: server/publish.)
    s32 (*submitProposalToPaxos)(u32 paxosId, void *msg, u32 length, ProposalContext *context) =
        [](u32, void *, u32, ProposalContext *) { return -1; };
    s32 (*processResolutionGapOfCache)(s32 dbId, u64 version, u64 serial, u16 mode) =
        [](s32, u64, u64, u16) { return 0; };

    // The stored schema of a table (the database's schema tables): 0 with
    // the name left empty when the table is not stored; each field through
    // addField. -1 on failure.
    s32 (*loadSchemaTable)(s32 dbId, const char *table, std::string *name, std::string *key, u64 *attrs,
                           void (*addField)(void *out, const char *name, u16 type, u32 size, u64 attrs), void *out) =
        [](s32, const char *, std::string *, std::string *, u64 *, void (*)(void *, const char *, u16, u32, u64),
           void *) { return 0; };
    // The tables of a database's schema catalogue, under the catalogue's read
    // lock: 0 with the tables, 1 when the database has no catalogue record,
    // -1 on failure.
    s32 (*getDbSchemaTables)(s32 dbId, std::vector<VornSchemaTable> *out) = [](s32, std::vector<VornSchemaTable> *) {
        return 1;
    };
    // (A description built from the catalogue entry of a table is storage's
    // peer, server/storage/storage_peers.h.)
    // Once a database's deletion has reached disk its catalogue entry goes:
    // 0, or -1 when it had none (as every database has without a catalogue).
    s32 (*delSchemaDbFromList)(s32 dbId) = [](s32) { return -1; };
    // (Whether an upgraded table can be taken into the schema catalogue is
    // storage's isSchemaUpgradeServed, server/storage/storage_peers.h.)

    // Schema and the view-database manager.
    u32 (*getServiceSchemaVersion)() = [] { return 20170937u; };
    s32 (*addViewDbManageReqToQueue)(u64 opcode, s32 dbId, void *msg, s32 length) =
        [](u64, s32, void *, s32) { return -1; };

    // Replies to clients (each takes the message).
    s32 (*servReplyOkMsg)(void *msg) = [](void *msg) { return ::servReplyOkMsg(msg); };
    s32 (*servReplyErrorMsg)(void *msg, s32 code) = [](void *msg, s32 code) { return ::servReplyErrorMsg(msg, code); };
    s32 (*postAckToSrcNode)(void *msg, ARCHIVE_OBJ_S *archive) = [](void *msg, ARCHIVE_OBJ_S *archive) {
        return ::postAckToSrcNode(msg, archive);
    };
};


// The installed table. Installed by the one rule of the subsystem tables:
// slots left null keep their defaults, and their count is returned.
const VornReqEnv &vornReqEnv();
u32 installVornReqEnv(const VornReqEnv &env);

#endif
