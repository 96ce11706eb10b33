// Writes of many clients into one database against several databases each
// written by as many clients (client c writes database c % databases),
// measured in turns so that each pair of figures shares one stretch of the
// machine's load, and the ratio of every pair kept. With a fixed number of
// clients split over the databases the ratio stays near one: each
// client waits for its write, and a consensus round takes as long for a
// batch of 8 as for one of 64.
#ifndef VORN_BENCH_CLUSTER_LOAD_SPREAD_H
#define VORN_BENCH_CLUSTER_LOAD_SPREAD_H

#include <functional>
#include <string>
#include <vector>

#include "bench/cluster/load.h"

namespace clusterbench {

struct SpreadPlan {
    int clients = 64;
    int databases = 8;
    double seconds = 5;
    int rounds = 3;
};

struct SpreadRound {
    LoadResult one;
    LoadResult spread;
};

// write(db, key, i): one write of client `key` (unique to its round and
// load, so no insert meets a key an earlier load wrote) into database index
// db, its i-th; true when acknowledged.
using SpreadWrite = std::function<bool(int db, int key, u64 i)>;

std::vector<SpreadRound> runSpread(const SpreadPlan &plan, int firstKey, const SpreadWrite &write);

// Each round's two loads and their ratio, then the ratio's min / median /
// max over the rounds where both loads got writes through.
std::string describeSpread(const SpreadPlan &plan, const std::vector<SpreadRound> &rounds);

// A cluster of the given build under dir, plan.databases databases made,
// then runSpread with writes of 100-byte values: the report's lines, or
// what stopped it.
std::string measureSpread(const std::string &launcher, const std::string &server, const std::string &scripts,
                          const std::string &dir, const SpreadPlan &plan);

}  // namespace clusterbench

#endif
