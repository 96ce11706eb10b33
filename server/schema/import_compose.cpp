#include "server/schema/import_compose.h"

#include "server/schema/import_fetch.h"

void offerImportToManage(VornManageImportOps &ops) { ops.procVornFetchImportReq = procVornFetchImportReq; }
