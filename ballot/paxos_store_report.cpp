/*
 * Carries what the disk log has noted for an instance into that instance's own fields. The report
 * is taken by instance id; a flag set in it changes one field, and a clear flag leaves its field
 * as it was.
 */
#include "ballot/paxos_store_report.h"

#include "ballot/paxos_db_log.h"
#include "ballot/paxos_db_report.h"

void paxosApplyStoreReport(PAXOS_INSTANCE_S *inst, const PAXOS_DB_REPORT_S &report)
{
    if (report.epochsFlushed) {
        inst->bIsEpochNeedFlush = false;
    }
    if (report.newFile) {
        inst->ullFirstCommitted = report.firstCommitted;
    }
    if (report.snapshotEqualEnded) {
        inst->bAllSnapshotEqualExist = false;
    }
    if (report.olderLogSkipped) {
        inst->stRecoverInfo.bNotWriteSqlite = true;
    }
}

void paxosTakeStoreReport(PAXOS_INSTANCE_S *inst)
{
    PAXOS_DB_REPORT_S report;
    if (paxosDBTakeReport(inst->iPaxosInstanceId, &report)) {
        paxosApplyStoreReport(inst, report);
    }
}
