// The engine's side of the log store's report: after a call into the store
// the driver takes what the store's writes changed and copies it into the
// instance (the store itself writes none of the instance's fields).
#ifndef VORN_BALLOT_PAXOS_STORE_REPORT_H
#define VORN_BALLOT_PAXOS_STORE_REPORT_H

#include "ballot/store/paxos_instance.h"

// Takes the store's report of the instance and applies it.
void paxosTakeStoreReport(PAXOS_INSTANCE_S *inst);
// Applies one report to the instance.
void paxosApplyStoreReport(PAXOS_INSTANCE_S *inst, const PAXOS_DB_REPORT_S &report);

#endif
