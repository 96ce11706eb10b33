// Seeded random schedules whose logs outgrow the safe log region: bursts of
// values long enough to rotate the log files, the servers' removal of the
// files no longer used, database copies for members left below the leader's
// log (before a start, after a start that asked for one, after a
// reconfiguration that ended beyond the safe region, or at random), members
// added and removed by reconfiguration, with kills, restarts, partitions and
// leader changes between them (among them a member that returns behind while
// the leader is lost and the member just copied is named). The schedule's
// monitor names, as the product's does, only a member holding every decided
// write. The checker looks at every node after every step; at the end, with
// the network healed and every member back, a value written must be
// committed.
#ifndef VORN_BALLOT_SIM_PAXOS_SIM_REMOVAL_SCHEDULE_H
#define VORN_BALLOT_SIM_PAXOS_SIM_REMOVAL_SCHEDULE_H

#include <stdint.h>

#include <string>

namespace ballot_sim {

// What a run of schedules went through, so a run that never reached what it
// is for (a log beginning past the safe region, a copy, a reconfiguration)
// shows as such instead of passing quietly.
struct RemovalCoverage {
    uint64_t logsPastRegion = 0;    // schedules where a member's log began past the safe region
    uint64_t filesRemoved = 0;      // log files the removals took away
    uint64_t copies = 0;            // database copies taken
    uint64_t copiesBeforeStart = 0; // of them, for a member below the next leader's log, before its start
    uint64_t startsAskingCopy = 0;  // leader starts that ended asking for a copy
    uint64_t reconfsDone = 0;       // reconfigurations that ended with 0
    uint64_t reconfsBeyondRegion = 0;  // reconfigurations that ended beyond the safe region
};

// One schedule over the logs in dir; empty when every check held, else what
// broke. sqlite: the members keep their logs in the older SQLite store.
std::string runRemovalSchedule(uint64_t seed, const std::string &dir, bool sqlite, RemovalCoverage *coverage);

}  // namespace ballot_sim

#endif
