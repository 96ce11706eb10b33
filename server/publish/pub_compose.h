// How publication plugs into vorn_server: the builders of what it offers and
// of its view of its neighbours (only the composition root installs them),
// and the init-table row "init publish". Linked only into the server.
#ifndef VORN_SERVER_PUBLISH_PUB_COMPOSE_H
#define VORN_SERVER_PUBLISH_PUB_COMPOSE_H

#include "server/core/replication_ops.h"
#include "server/publish/pub_env.h"

// Fills publication's slots (subscription requests, answers to publications
// and version-sync messages, session end); the other slots are left alone.
void fillVornPublishOps(VornReplicationOps &ops);
// Publication's view of its neighbours as linked into the server, from an
// empty record.
VornPubEnv vornPubEnvOfServer();
// Init-table row "init publish".
s32 vornInitPubMg();
s32 vornFinsPubMg();

#endif
