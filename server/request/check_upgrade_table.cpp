// The upgrade-table check.
#include "server/core/core_log.h"
#include "server/request/check_engine.h"

s32 processUpgradeTblReqCheck(ServTrans *trans)
{
    // Table upgrades need the schema catalogue, which this server does not
    // hold yet: the request is refused rather than proposed unchecked.
    VORN_LOG_WARN("VORN_SCHEMA:Check db id:%d info fail:%d.", trans->dbId, -1);
    return -1;
}
