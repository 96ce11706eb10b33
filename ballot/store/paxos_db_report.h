// The store's side of its report to the engine: what its writes changed that
// the engine keeps in its own instance (the statistics of the writes, whether
// the flagged epochs are stored, where the log now begins...). The store
// notes it in its record of the instance; the engine takes it after each call
// and copies it into its instance, so no store code writes the engine's fields.
#ifndef VORN_BALLOT_PAXOS_DB_REPORT_H
#define VORN_BALLOT_PAXOS_DB_REPORT_H

#include "ballot/store/paxos_db_types.h"

extern "C" {
// Hands over what was noted since the last take and starts a new report.
// False (and *out empty) for an instance the store does not know.
bool paxosDBTakeReport(int32_t id, PAXOS_DB_REPORT_S *out);
}

#endif
