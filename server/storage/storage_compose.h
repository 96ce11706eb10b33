// How storage plugs into the server: its table of entry points for the core
// and the functions of its init-table rows.
#ifndef VORN_SERVER_STORAGE_STORAGE_COMPOSE_H
#define VORN_SERVER_STORAGE_STORAGE_COMPOSE_H

#include "server/core/storage_ops.h"

// Storage's entry points; slots it does not serve yet keep their absent
// answer.
VornStorageOps vornStorageTable();
// Installs what storage gives to the shared codecs (the result-column
// lookup); before the init table runs.
void bindVornStorageNeighbours();
// Fills request execution's environment with storage's instance queries,
// queues, connections and versions (its other slots are kept).
void bindStorageToRequest();

#endif
