// Replacing a lost slave while many databases are served: the standby taken
// in as the new slave holds none of them and must receive every copy before
// the cluster is whole again.
#ifndef VORN_BENCH_CLUSTER_REPLACE_H
#define VORN_BENCH_CLUSTER_REPLACE_H

#include <string>
#include <vector>

namespace clusterbench {

struct ReplaceTimes {
    double allCopies = -1;  // ms from the kill until the new slave holds every copy at the master's version
    double allWrites = -1;  // ms from the kill until a write was acknowledged on every database after that
};

// One round per entry on a 3-node cluster of its own under dir/replaceR:
// databases disk databases of one table with a row each, every node normal,
// the slave killed (-9). scripts: stand-in scripts put in place of the
// launcher's ("" keeps them). A round that did not get as far as the kill
// is named in *notes.
std::vector<ReplaceTimes> measureReplace(const std::string &launcher, const std::string &server,
                                         const std::string &scripts, const std::string &dir, int rounds,
                                         int databases, std::string *notes);

}  // namespace clusterbench

#endif
