// The manager's record of set-wide steps, as the store's entry point installs
// it for the log-file back end and the file members.
#include "ballot/store/paxos_db_manage.h"
#include "ballot/store/paxos_db_manage_ops.h"

PAXOS_DB_MANAGE_OPS_S paxosDbManageSteps()
{
    PAXOS_DB_MANAGE_OPS_S ops{};
    ops.openMembers = paxosDBInitConn;
    ops.startSet = paxosDBStartFileSet;
    ops.rotate = paxosDBJudgeCreateNewDb;
    ops.startHistory = paxosDBJudgeCreateHistoryDb;
    ops.skipsLearnt = paxosDBIsPartSqliteStudy;
    ops.fileCommit = paxosDbFileMemberCommit;
    ops.releaseMembers = paxosDBReleaseMembers;
    return ops;
}
