// A second failover soon after the first: the master killed, the first write
// acknowledged by the new one, then the new master killed at once. The slave
// configured beside the new master must be known to hold every decided write
// by then, or the cluster waits for a killed node.
#ifndef VORN_BENCH_CLUSTER_SECOND_FAILOVER_H
#define VORN_BENCH_CLUSTER_SECOND_FAILOVER_H

#include <string>
#include <vector>

namespace clusterbench {

struct SecondFailoverTimes {
    double first = -1;   // ms from the first kill to the first acknowledged write
    double second = -1;  // ms from the second kill to the next acknowledged write (-1: none within the limit)
};

// One round per entry on a 3-node cluster of its own under dir/secondR, with
// one disk database; scripts: stand-in scripts put in place of the
// launcher's ("" keeps them). A round that did not get as far as the first
// kill is named in *notes.
std::vector<SecondFailoverTimes> measureSecondFailover(const std::string &launcher, const std::string &server,
                                                       const std::string &scripts, const std::string &dir,
                                                       int rounds, double limitSec, std::string *notes);

}  // namespace clusterbench

#endif
