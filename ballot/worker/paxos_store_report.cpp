#include "ballot/worker/paxos_store_report.h"

#include "ballot/lib/paxos_log_limit.h"
#include "ballot/store/paxos_db_log.h"
#include "ballot/store/paxos_db_report.h"

namespace {

// Counts the reported writes in the instance's statistics; every 500th write
// reports the figures so far (at most about once in two hours). Writes past
// the few whose times a report holds count with the last time it holds.
void countWrites(PAXOS_INSTANCE_S *inst, const PAXOS_DB_REPORT_S &report)
{
    PAXOS_DIAGNOSE_S &d = inst->stDiagnose;
    for (uint32_t i = 0; i < report.writes; i++) {
        paxosDiagnoseCountWriteTime(&d, report.writeMs[i < PAXOS_DB_REPORT_WRITES ? i : PAXOS_DB_REPORT_WRITES - 1]);
        if (d.diagnoseAllWriteNum % PAXOS_DIAGNOSE_RING == 0) {
            PAXOS_DB_LOG_LIMIT(7200U, DBG_LOG_EVENT,
                               "Pid=%d countWrTime Aver:%llu ms Min:%llu ms Max:%llu ms MaxDate:%s.",
                               inst->iPaxosInstanceId,
                               (unsigned long long)(d.diagnoseAllWriteTime / d.diagnoseAllWriteNum),
                               (unsigned long long)d.diagnoseMinWriteTime, (unsigned long long)d.diagnoseMaxWriteTime,
                               d.diagnoseMaxWriteDate);
        }
    }
}

}  // namespace

void paxosApplyStoreReport(PAXOS_INSTANCE_S *inst, const PAXOS_DB_REPORT_S &report)
{
    countWrites(inst, report);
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
