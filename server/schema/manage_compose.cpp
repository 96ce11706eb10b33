/*
 * Copies this service's functions into the caller's two tables; slots it does not name are left as
 * they were.
 */
#include "server/schema/manage_compose.h"

#include "server/schema/inst_cmd.h"

void offerManageToCore(VornUpgradeOps &ops)
{
    ops.addDbManageReqToQueue = addDbManageReqToQueue;
    ops.replyImportRetToMaster = replyImportRetToMaster;
    ops.procVornReStartInstanceReq = procVornReStartInstanceReq;
}

void offerManageToRequest(VornReqEnv &env) { env.addViewDbManageReqToQueue = addViewDbManageReqToQueue; }
