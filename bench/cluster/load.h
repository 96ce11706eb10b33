// A closed-loop load: N clients, each on a thread of its own, run one
// operation after another for a fixed time; every operation's latency is
// kept so the median and the 99th percentile come from all of them.
#ifndef VORN_BENCH_CLUSTER_LOAD_H
#define VORN_BENCH_CLUSTER_LOAD_H

#include <functional>
#include <string>

#include "bench/cluster/disk_meter.h"
#include "platform/types.h"

namespace clusterbench {

struct LoadResult {
    u64 ops = 0;
    u64 failures = 0;
    double seconds = 0;
    double p50Us = 0;
    double p99Us = 0;
    DiskUse disk;  // of the device watched (watchDiskOf), over the load's time
    double perSecond() const { return seconds > 0 ? ops / seconds : 0; }
    bool usable() const { return ops > 0; }
};

// op(client, i) performs operation i of one client; false counts as a
// failure (not in the latencies). A client stops early after 100 failures
// in a row, so a dead peer does not spin for the whole time. With perSecond
// above 0 the clients together start that many operations a second, each
// at its own even pace (an open loop: a late client starts its next
// operation at once, and one more than a second late starts its pace
// again from now rather than bursting); 0 runs them back to back.
LoadResult runLoad(int clients, double seconds, const std::function<bool(int client, u64 i)> &op,
                   double perSecond = 0);

// Operations a second and latencies, then what each operation cost the disk
// when the disk is watched and something was written.
std::string describe(const LoadResult &r);

}  // namespace clusterbench

#endif
