// Which archive operation codes a client request may carry: per admission
// type at admission, and per request type (read or write) at execution, so
// a client can never reach the transaction, version or upgrade operations.
#ifndef VORN_SERVER_STORAGE_REQUEST_OPCODES_H
#define VORN_SERVER_STORAGE_REQUEST_OPCODES_H

#include "outside/nodefabric/archive.h"
#include "platform/types.h"
#include "server/proto/seri_id.h"

// The serial id a set request carries (its serial-id record); false when it
// carries none or cannot be read. Moves the archive's read position.
bool seriIdOfSetRequest(ARCHIVE_OBJ_S *archive, VornSeriId *id);

bool isOpAllowedForTransType(u16 transType, u64 code);
bool isOpAllowedForReqType(u32 reqType, u64 code);
// A row or table operation of a set request: it runs when the table-name
// record after it runs.
bool isSetRowOpCode(u64 code);
// Walks every operation of the archive (and leaves the position at the
// first): 0 when each is allowed for the admission type, else -1 (logged
// with the refused code).
s32 checkArchiveOpsOfTransType(ARCHIVE_OBJ_S *archive, u16 transType);

#endif
