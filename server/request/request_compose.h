// How request admission and execution plug into vorn_server: the builders
// of what the subsystem offers (each fills the slots it serves; only the
// composition root installs the records), and the init-table rows of the
// subsystem.
#ifndef VORN_SERVER_REQUEST_REQUEST_COMPOSE_H
#define VORN_SERVER_REQUEST_REQUEST_COMPOSE_H

#include "server/core/request_ops.h"
#include "server/publish/pub_env.h"
#include "server/replication/repl_env.h"
#include "server/request/request_env.h"
#include "server/storage/exec/db_submit.h"
#include "server/storage/instance/db_inst.h"
#include "server/storage/storage_peers.h"
#include "server/storage/write_mode/write_mode_env.h"

// The subsystem's entry points for the core, from an empty table.
VornRequestOps vornRequestTable();
// The admission index of each database, which storage builds and drops with
// the database.
void offerRequestToStoragePeers(VornStoragePeers &peers);
// The processors of all databases and of one, which the write-mode switch
// suspends and resumes.
void offerRequestToWriteMode(VornWriteModeEnv &env);
// Publication refuses a subscription to a table the database's admission
// index does not know.
void offerRequestToPublish(VornPubEnv &env);
// The completion of the requests the executor runs (the client's answer,
// check-index update, publication, the hand-on to the disk copy) and what
// admission alone knows of a new request, registered once with the executor.
void offerRequestToExecutor(VornDbReqOwner &owner);
// A decided value that replication drops leaves the writes in flight.
void offerRequestToReplication(VornReplEnv &env);
// Storage's instance queries, queues and versions, into request execution's
// environment (request_storage_bind.cpp).
void offerStorageToRequest(VornReqEnv &env);
// The release of a request still queued when its database goes (with its
// message).
void freeQueuedDbDiskReq(void *req);
void offerRequestToQueues(VornQueuedReqFree &release);
// Init-table rows "init check" and "init db processor" and their undo.
s32 initCheckRow();
s32 exitCheckRow();
s32 initDbProcessorRow();
s32 exitDbProcessorRow();
// Rows "proc view hash table" and "proc disk hash table" of the
// database-service flows (by start priority) and their common undo.
s32 startViewDbCheckRow(u8 priority);
s32 startDiskDbCheckRow(u8 priority);
s32 stopOpsCheckRow();

#endif
