// A soak: committed writes for a long time at a fixed share of the peak
// the same clients reach, with the resident memory of every node sampled at
// a fixed period, so growth over the run shows.
#ifndef VORN_BENCH_CLUSTER_SOAK_H
#define VORN_BENCH_CLUSTER_SOAK_H

#include <functional>
#include <string>
#include <vector>

#include "bench/cluster/load.h"

namespace clusterbench {

// Resident memory of a process in KiB, -1 when it cannot be read.
long residentKb(long pid);

// One node's resident memory over a run: the first, last and largest sample.
struct RssTrack {
    long first = -1;
    long last = -1;
    long max = -1;
    std::vector<long> all;  // every sample: growth in the second half is what a leak shows
    long half() const { return all.empty() ? -1 : all[all.size() / 2]; }
    void add(long kb);
};

struct SoakPlan {
    int clients = 64;
    double share = 0.8;        // of the peak
    double peakSeconds = 5;    // of the closed-loop load that finds the peak
    double seconds = 600;      // of the paced load
    double sampleSeconds = 30; // between memory samples
};

// Runs the peak load, then the paced one with op, sampling pids() (one per
// node) every plan.sampleSeconds from its start to its end; the report's
// lines.
std::string runSoak(const SoakPlan &plan, const std::function<std::vector<long>()> &pids,
                    const std::function<bool(int client, u64 i)> &peakOp,
                    const std::function<bool(int client, u64 i)> &soakOp);

}  // namespace clusterbench

#endif
