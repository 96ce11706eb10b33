// A member that lags the master by many rows, two ways: restarted after it
// was killed while the rows were written, and cut off by a partition while
// they were written, then healed without restarting. Each is timed until
// the member reports the master's version, against the time to copy the
// master's database file on this machine.
#ifndef VORN_BENCH_CLUSTER_CATCHUP_H
#define VORN_BENCH_CLUSTER_CATCHUP_H

#include <string>
#include <vector>

namespace clusterbench {

// Milliseconds per round; -1 where a round did not get that far.
struct CatchUpTimes {
    std::vector<double> restartedBehind;  // killed, rows written, started again -> equal
    std::vector<double> restartReturned;  // of which the launcher's restart took
    std::vector<double> firstListed;      // the restarted member first listed the database
    std::vector<double> restartedAlone;   // the same member restarted with nothing missed -> equal
    std::vector<double> cutOffBehind;     // cut off, rows written, healed -> equal
    std::vector<double> copy;             // copying the master's database file
    std::string notes;                    // rounds that stopped early, and why
};

// One 2-node cluster per round under dir/catchupR (no standby takes the
// member's place); scripts: stand-in scripts put in place of the
// launcher's ("" keeps them).
CatchUpTimes measureCatchUpTimes(const std::string &launcher, const std::string &server, const std::string &scripts,
                                 const std::string &dir, int rounds);

}  // namespace clusterbench

#endif
