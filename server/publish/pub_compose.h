// How publication plugs into vorn_server: its slots of the replication
// table the core calls, its neighbours bound from what the server links, and
// the init-table row "init publish". Linked only into the server.
#ifndef VORN_SERVER_PUBLISH_PUB_COMPOSE_H
#define VORN_SERVER_PUBLISH_PUB_COMPOSE_H

#include "server/core/replication_ops.h"

// Fills publication's slots (subscription requests, answers to publications
// and version-sync messages, session end); the other slots are left alone.
void fillVornPublishOps(VornReplicationOps &ops);
// Fills publication's view of its neighbours. Called once before the init
// table runs.
void bindVornPublishNeighbours();
// All of the above, and publication's slots of the request pipeline's
// neighbour table (applied writes, dropped tables). Called after the other
// subsystems registered, so their slots of the shared tables stay.
void composeVornPublish();
// Init-table row "init publish".
s32 vornInitPubMg();
s32 vornFinsPubMg();

#endif
