// How the virtual databases plug into vorn_server: the builders of what they
// offer to the core (the interception of client requests), to storage (the
// row reader of the metadata database) and to publication (the reversion of
// its archives); only the composition root
// installs them. The manager's rows ("init virManager", "vir db upgrade",
// "start virManager ok") are in vir_manager.h.
#ifndef VORN_SERVER_VIRTUAL_VIR_COMPOSE_H
#define VORN_SERVER_VIRTUAL_VIR_COMPOSE_H

#include "server/core/virtual_ops.h"
#include "server/publish/pub_env.h"
#include "server/storage/storage_peers.h"
#include "server/virtual/vir_manager.h"

void offerVirtualToCore(VornVirtualOps &ops);
void offerVirtualToStoragePeers(VornStoragePeers &peers);
// Publication's reversion of what it sends subscribers of a virtual
// database.
void offerVirtualToPublish(VornPubEnv &env);

#endif
