// Requests handed to the executor (db_executor.h): built here from what their
// submitter gives (a decided value with its times and admission archive, a
// direct request, the disk copy of a cache write), with the completion the
// submitter registered once. Replication hands decided values in; admission
// hands direct requests in and registers the completion that answers clients.
#ifndef VORN_SERVER_STORAGE_DB_SUBMIT_H
#define VORN_SERVER_STORAGE_DB_SUBMIT_H

#include "outside/nodefabric/archive.h"
#include "platform/types.h"
#include "server/proto/vorn_msg_code.h"
#include "server/storage/instance/db_inst.h"
#include "server/storage/exec/db_req.h"

// Times handed over with a decided consensus value.
struct PaxosResolution {
    u64 arrivalTime;
    u64 checkStartTime;
    u64 proposalTime;
    u64 decisionTime;
};

// What a proposal carries through consensus (allocated with new by the
// admission; replication frees it with delete once the value is decided).
struct ProposalContext {
    u64 serialNum;
    s32 dbId;
    u64 arrivalTime;
    u64 checkStartTime;
    u64 submitTime;
    u64 decisionTime;
    ARCHIVE_OBJ_S *archive;
};

// What the submitter of requests registers once: the completion of a
// request's run and of its disk copy's, and what only it knows of a new
// request (the processor mode its admission counted it in; the service schema
// version, at which a metadata-database write is the schema's own upgrade).
// Absent: nothing completes, every request runs in mode 0, the schema
// version is storage's own.
struct VornDbReqOwner {
    void (*done)(DbDiskReq *req) = [](DbDiskReq *) {};
    void (*diskCopyDone)(DbDiskReq *req) = [](DbDiskReq *) {};
    u16 (*processorModeOf)(s32 dbId) = [](s32) { return static_cast<u16>(0); };
    u32 (*serviceSchemaVersion)() = [] { return VORN_SERVICE_SCHEMA_VERSION; };
};

// Installed by the one rule of the subsystem tables: slots left null keep
// their absent answers, and their count is returned.
const VornDbReqOwner &dbReqOwner();
u32 installDbReqOwner(const VornDbReqOwner &owner);

// A new request onto its database's queue: 0 when queued (the archives and
// message are taken); otherwise they stay the caller's: 3 when the database
// has no queue, VORN_REQ_QUEUE_FULL when its queue is full (a request with a
// resolution, already decided, is retried until it fits and never refused
// for it), -1 on allocation failure.
s32 insertDBReqToQueue(u32 dbId, u64 serialNum, u64 version, ARCHIVE_OBJ_S *reqArchive,
                       ARCHIVE_OBJ_S *admissionArchive, void *msg, s32 msgLength, u32 reqType, s32 createdStoreType,
                       const PaxosResolution *resolution);
// A built request onto the queue of a processor mode (same answers; the
// request stays the caller's unless 0).
s32 insertDBReqToInstanceQueue(u32 dbId, DbDiskReq *req, u32 processorMode, u32 reqType);
// A write of the disk copy of a version, completed as a disk copy: same
// answers; the archive is taken only on 0.
s32 insertDiskCopyReq(s32 dbId, u64 serial, u64 version, u16 mode, ARCHIVE_OBJ_S *archive);

// Result of the insertions for a full queue.
constexpr s32 VORN_REQ_QUEUE_FULL = VORN_ERR_IN_PROCESS;

#endif
