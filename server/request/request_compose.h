// How request admission and execution plug into vorn_server: the table of
// entry points the core calls, and the init-table rows of the subsystem.
#ifndef VORN_SERVER_REQUEST_REQUEST_COMPOSE_H
#define VORN_SERVER_REQUEST_REQUEST_COMPOSE_H

#include "server/core/request_ops.h"

// The subsystem's entry points for the core.
VornRequestOps vornRequestTable();
// Fills the subsystem's view of its neighbours (storage and the rest) from
// what is linked into the server. Called once before the init table runs.
void bindVornRequestNeighbours();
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
