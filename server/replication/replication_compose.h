// How replication plugs into vorn_server: its neighbours bound to the real
// storage, request execution and core, the consensus binding handed to
// storage, the proposal and gap entries handed to request execution, and the
// functions of its init-table rows.
#ifndef VORN_SERVER_REPLICATION_REPLICATION_COMPOSE_H
#define VORN_SERVER_REPLICATION_REPLICATION_COMPOSE_H

#include "platform/types.h"

// Called once before the init table runs, after request execution bound its
// own neighbours (its table is extended, not replaced).
void bindVornReplicationNeighbours();
// Init-table rows "init paxos" and "init resoult handle" and their undo.
s32 initPaxosModule();
s32 finiPaxosModule();
s32 initResolutionHandler();
s32 exitResolutionHandler();
// Init-table row "init snap manager" and its undo.
s32 initVornSnapshotManager();
s32 destoryVornSnapshotManager();

#endif
