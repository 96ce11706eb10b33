// A failover while many databases are served: the master killed (-9), and
// the new master must start every database it serves before the first write
// on any of them.
#ifndef VORN_BENCH_CLUSTER_FAILOVER_DBS_H
#define VORN_BENCH_CLUSTER_FAILOVER_DBS_H

#include <string>
#include <vector>

namespace clusterbench {

struct FailoverDbsTimes {
    double firstWrite = -1;  // ms from the kill until a write to the last database created was acknowledged
    double allWrites = -1;   // ms from the kill until a write was acknowledged on every database after that
};

// One round per entry on a 3-node cluster of its own under dir/failoverdbsR:
// databases disk databases of one table with a row each (fewer when the
// consensus instances run out first), every node normal, the master killed
// (-9). scripts: stand-in scripts put in place of the
// launcher's ("" keeps them). A round that did not get as far as the kill
// is named in *notes.
std::vector<FailoverDbsTimes> measureFailoverDbs(const std::string &launcher, const std::string &server,
                                                 const std::string &scripts, const std::string &dir, int rounds,
                                                 int databases, std::string *notes);

}  // namespace clusterbench

#endif
