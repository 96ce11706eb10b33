/*
 * Hands the management service the two import handlers: request intake and package fetch.
 */
#include "server/schema/import_compose.h"

#include "server/schema/import_fetch.h"
#include "server/schema/import_request.h"

void offerImportToManage(VornManageImportOps &ops)
{
    ops.procVornImportReq = procVornImportReq;
    ops.procVornFetchImportReq = procVornFetchImportReq;
}
