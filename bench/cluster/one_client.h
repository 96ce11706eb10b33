// One client's committed writes, ours against etcd, in rounds that take
// turns so both meet the same stretch of the machine's load, with the
// client path's own floor measured in the same rounds: a status round trip
// to our master (the request and reply path with no consensus and no disk).
// A single client's write pays every stage of the path once and in series,
// so its median is what the gathering pause plus the path's floor comes to.
#ifndef VORN_BENCH_CLUSTER_ONE_CLIENT_H
#define VORN_BENCH_CLUSTER_ONE_CLIENT_H

#include <string>
#include <vector>

#include "bench/cluster/load.h"

namespace clusterbench {

struct OneClientPlan {
    double seconds = 8;  // of each load in a round
    int rounds = 3;
    bool etcd = true;    // false: ours alone (no peer on the machine)
};

struct OneClientRound {
    LoadResult ours;
    LoadResult etcd;
    LoadResult status;
};

// Each round's p50 of ours, etcd's and the status round trip, then the
// min / median / max of each over the rounds and of ours / etcd's p50.
std::string describeOneClient(const std::vector<OneClientRound> &rounds);

// A cluster of the given build under dir/ours and, unless plan.etcd is
// false, a 3-member etcd under dir/etcd, both up for every round; the
// report, or what stopped it.
std::string measureOneClient(const std::string &launcher, const std::string &server, const std::string &scripts,
                             const std::string &dir, const OneClientPlan &plan);

}  // namespace clusterbench

#endif
