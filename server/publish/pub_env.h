// What publication needs of its neighbours: the consensus log of a database,
// the applied versions (storage), the check index (request execution),
// the sessions, the messaging and a clock. One table, installed whole; every
// slot defaults to the neighbour's "absent" answer (no database, nothing
// sent), so callers never test for null. The server's composition fills it;
// tests put their own doubles and a controlled clock in.
#ifndef VORN_SERVER_PUBLISH_PUB_ENV_H
#define VORN_SERVER_PUBLISH_PUB_ENV_H

#include "ballot/paxos.h"
#include "outside/nodefabric/archive.h"
#include "platform/types.h"
#include "server/proto/vorn_clock.h"

// Completion of a send: result 0 with the answer, non-zero (time-out,
// undeliverable) with a null answer; the context is the one given to send.
using VornPubAckFunc = void (*)(s32 result, ARCHIVE_OBJ_S *answer, void *context);

struct VornPubEnv {
    // Storage: the version the database has applied (cache copy, else disk
    // copy). Its name, type, store type, readability and id come from
    // server/core/serv_facts.h.
    s32 (*getDbRealSnapshotVersionById)(s32 dbId, u64 *version) = [](s32, u64 *) { return -1; };

    // Consensus: the newest version of the database's log, and one logged
    // value (0, or the library's code: PAXOS_ERROR_READ_DB_NOT_EXIST when it
    // has left the log). A value read is released with freeLog.
    s32 (*getPaxosMaxVersion)(s32 dbId, u64 *version) = [](s32, u64 *) { return -1; };
    s32 (*readPaxosLog)(s32 dbId, u64 version, void **value, u32 *length) = [](s32, u64, void **, u32 *) {
        return (s32)PAXOS_ERROR_READ_DB_NOT_EXIST;
    };
    void (*freeLog)(void *value) = [](void *) {};

    // Request execution: the table exists in the database's check index.
    bool (*isTableInCheckIndex)(s32 dbId, const char *table) = [](s32, const char *) { return false; };
    // The spelling the database's descriptions give a table named in any
    // ASCII case: 0 with it in out (size bytes), or -1 and the name stands.
    s32 (*storedTableName)(s32 dbId, const char *table, char *out, u32 size) = [](s32, const char *, char *, u32) {
        return -1;
    };

    // Sessions: a client's session epoch check (0 passes; else it must match).
    s32 (*checkSessionEpoch)(const char *site, u16 nodeId, u16 sid, u64 epoch) = [](const char *, u16, u16, u64) {
        return -1;
    };

    // Messaging. send: 0 when the message has gone (the context then belongs
    // to the completion), else the context stays the caller's. The archive
    // stays the caller's in every case. postAck answers a request message and
    // consumes it; freeMsg releases one.
    s32 (*send)(const char *site, u16 nodeId, u16 sid, ARCHIVE_OBJ_S *archive, u64 opcode, VornPubAckFunc done,
                void *context) = [](const char *, u16, u16, ARCHIVE_OBJ_S *, u64, VornPubAckFunc, void *) {
        return -1;
    };
    s32 (*postAck)(void *msg, ARCHIVE_OBJ_S *archive) = [](void *, ARCHIVE_OBJ_S *) { return -1; };
    // The sender of a request message, from its head: node, session and site.
    s32 (*getMsgSender)(void *msg, u16 *nodeId, u16 *sid, char site[32]) = [](void *, u16 *, u16 *, char *) {
        return -1;
    };

    // Virtual databases: whether the database holds virtual databases'
    // tables, and the archive turned into the form of the virtual database
    // the mapped table belongs to (0 with *out, the caller's to free; else
    // nothing to send). Absent: no database holds virtual databases, and a
    // reversion asked for anyway fails, so nothing in real names reaches a
    // subscriber of a virtual database.
    bool (*isNeedConversionPubData)(s32 dbId) = [](s32) { return false; };
    s32 (*requestArchiveObjReversion)(const char *table, ARCHIVE_OBJ_S *archive, ARCHIVE_OBJ_S **out) =
        [](const char *, ARCHIVE_OBJ_S *, ARCHIVE_OBJ_S **out) {
            *out = nullptr;
            return -1;
        };

    // The message comes from this node's own server (node, sid and module of
    // its head), which registers subscriptions on behalf of the clients of
    // virtual databases. Absent: no message does.
    bool (*isFromOwnServer)(void *msg) = [](void *) { return false; };
};

VornPubEnv &vornPubEnv();
// Installs the table whole; null slots keep the absent answer and their count
// is returned.
u32 registerVornPubEnv(const VornPubEnv &env);

#endif
