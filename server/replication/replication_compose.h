// How replication plugs into vorn_server: the builders of its view of its
// neighbours (the real storage, whose executor takes decided values, and the
// core) and of what it offers (the consensus binding storage calls, its slots
// of the core's table); only the composition root installs them. And the
// functions of its init-table rows.
#ifndef VORN_SERVER_REPLICATION_REPLICATION_COMPOSE_H
#define VORN_SERVER_REPLICATION_REPLICATION_COMPOSE_H

#include "platform/types.h"
#include "server/core/replication_ops.h"
#include "server/replication/repl_env.h"
#include "server/storage/paxos_binding.h"

// Replication's view of its neighbours as linked into the server, from an
// empty record.
VornReplEnv vornReplEnvOfServer();
void offerReplicationToStorage(VornPaxosBinding &binding);
void offerReplicationToCore(VornReplicationOps &ops);
// Init-table rows "init paxos" and "init resoult handle" and their undo.
s32 initPaxosModule();
s32 finiPaxosModule();
s32 initResolutionHandler();
s32 exitResolutionHandler();
// Init-table row "init snap manager" and its undo.
s32 initVornSnapshotManager();
s32 destoryVornSnapshotManager();

#endif
