// Where an instance's log files live: on disk, or in NVRAM (the disk still
// holds an older SQLite log, and files left there from before a move). A row
// is chosen at open and swapped by a move between the two; the store asks
// the row instead of asking where it is.
#ifndef VORN_BALLOT_PAXOS_DB_PLACEMENT_OPS_H
#define VORN_BALLOT_PAXOS_DB_PLACEMENT_OPS_H

#include <stdint.h>

#include "ballot/store/paxos_db_types.h"

struct PAXOS_DB_INSTANCE_INFO_S;
struct PAXOS_DB_SIZES_S;

typedef struct PAXOS_DB_PLACEMENT_S {
    // The kind of the log files made here.
    PAXOS_DB_TYPE_E fileType;
    // The prefix new log files and the epoch file are named after.
    const char *(*prefix)(const PAXOS_DB_INSTANCE_INFO_S *db);
    // The prefix of the other placement, where a move cut short by a crash
    // may have left newer epochs.
    const char *(*otherPrefix)(const PAXOS_DB_INSTANCE_INFO_S *db);
    // Finds the members at a start: their names and kinds, and how many (0 to 2).
    // 0, or 1 when a directory or a file cannot be read.
    int32_t (*scan)(PAXOS_DB_INSTANCE_INFO_S *db, int32_t *num);
    // The sizes the store works with here.
    PAXOS_DB_SIZES_S (*sizes)(const PAXOS_DB_INSTANCE_INFO_S *db);
    // Besides the disk prefix, the prefix whose old logs a removal also
    // clears, or null.
    const char *(*alsoRemoves)(const PAXOS_DB_INSTANCE_INFO_S *db);
} PAXOS_DB_PLACEMENT_S;

const PAXOS_DB_PLACEMENT_S &paxosDbDiskPlacement();
const PAXOS_DB_PLACEMENT_S &paxosDbNvramPlacement();

#endif
