// Test seam of the log store: fixed system paths replaced by private
// directories, so unit tests running in parallel never touch the real ones.
// Not part of the store's interface; null restores the default.
#ifndef VORN_BALLOT_PAXOS_DB_SEAM_H
#define VORN_BALLOT_PAXOS_DB_SEAM_H

#define PAXOS_REPAIR_DIR_DEFAULT "/ORX/zozove_data/paxos_repair_tmp"
#define PAXOS_SCRIPT_DIR_DEFAULT "/ORX/script"

extern "C" {
void paxosDbSeamSetRepairDir(const char *dir);
void paxosDbSeamSetScriptDir(const char *dir);
const char *paxosDbSeamRepairDir(void);
const char *paxosDbSeamScriptDir(void);
}

#endif
