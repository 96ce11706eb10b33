// How storage plugs into the server: the builders of what it offers. Each
// fills the slots storage serves and leaves the others as they are; only the
// composition root (server/main) installs the records.
#ifndef VORN_SERVER_STORAGE_STORAGE_COMPOSE_H
#define VORN_SERVER_STORAGE_STORAGE_COMPOSE_H

#include "server/core/serv_facts.h"
#include "server/core/storage_ops.h"
#include "server/storage/storage_peers.h"

// Storage's entry points for the core, from an empty table: slots it does
// not serve yet are left null.
VornStorageOps vornStorageTable();
// The lookups of database instances every subsystem reads.
void offerStorageLookups(VornInstLookup &lookup);

#endif
