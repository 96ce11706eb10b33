/*
 * Empties the caller's struct first, so an unknown id leaves no stale notes, then moves the report
 * out.
 */
#include "ballot/store/paxos_db_report.h"

#include "ballot/store/paxos_db_adapter.h"

extern "C" bool paxosDBTakeReport(int32_t id, PAXOS_DB_REPORT_S *out)
{
    *out = PAXOS_DB_REPORT_S{};
    PAXOS_DB_INSTANCE_INFO_S *db = paxosDBGetInstance(id);
    if (db == nullptr) {
        return false;
    }
    *out = db->report;
    db->report = PAXOS_DB_REPORT_S{};
    return true;
}
