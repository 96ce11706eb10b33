/*
 * Compares the write rate into one database with the rate into several, each with the same number
 * of clients. measureSpread sets up the cluster and databases and supplies the write; runSpread
 * takes the two loads of a round back to back and keeps their keys apart; describeSpread turns the
 * rounds into text and a ratio summary. The write comes in as a function, so runSpread itself
 * knows nothing of the cluster.
 */
#include "bench/cluster/load_spread.h"

#include <stdio.h>

#include <algorithm>

#include "bench/cluster/vorn_side.h"

namespace clusterbench {

namespace {

std::string ratioText(double r)
{
    char t[32];
    snprintf(t, sizeof(t), "%.2f", r);
    return t;
}

}  // namespace

std::vector<SpreadRound> runSpread(const SpreadPlan &plan, int firstKey, const SpreadWrite &write)
{
    std::vector<SpreadRound> rounds;
    // A round uses one key per client of both loads. With 64 clients, 8 databases and firstKey 1,
    // round 0 has keys 1 to 64 for the single load and 65 to 576 for the spread one, and round 1
    // begins at 577.
    int perRound = plan.clients * (1 + plan.databases);
    for (int r = 0; r < plan.rounds; r++) {
        int oneKeys = firstKey + r * perRound;
        int spreadKeys = oneKeys + plan.clients;
        SpreadRound round;
        round.one = runLoad(plan.clients, plan.seconds, [&](int c, u64 i) { return write(0, oneKeys + c, i); });
        // There are clients * databases threads, so the remainder gives every database exactly
        // plan.clients writers.
        round.spread = runLoad(plan.clients * plan.databases, plan.seconds,
                               [&](int c, u64 i) { return write(c % plan.databases, spreadKeys + c, i); });
        rounds.push_back(round);
    }
    return rounds;
}

std::string describeSpread(const SpreadPlan &plan, const std::vector<SpreadRound> &rounds)
{
    std::string text;
    std::vector<double> ratios;
    char line[320];
    for (size_t r = 0; r < rounds.size(); r++) {
        const SpreadRound &round = rounds[r];
        // A load without a single success has a rate of 0, so a ratio is formed only when both got
        // through; ratios.back() below is this round's for the same reason.
        bool both = round.one.usable() && round.spread.usable();
        if (both) {
            ratios.push_back(round.spread.perSecond() / round.one.perSecond());
        }
        snprintf(line, sizeof(line), "round %zu\n  1 database   %s\n  %d databases  %s\n  ratio %s\n", r + 1,
                 describe(round.one).c_str(), plan.databases, describe(round.spread).c_str(),
                 both ? ratioText(ratios.back()).c_str() : "-");
        text += line;
    }
    std::sort(ratios.begin(), ratios.end());
    if (ratios.empty()) {
        snprintf(line, sizeof(line), "%d databases / 1 database: no round got writes through\n", plan.databases);
    } else {
        snprintf(line, sizeof(line), "%d databases / 1 database, %d clients each: min %.2f  median %.2f  max %.2f  (%zu of %zu rounds)\n",
                 plan.databases, plan.clients, ratios.front(), ratios[ratios.size() / 2], ratios.back(),
                 ratios.size(), rounds.size());
    }
    return text + line;
}

std::string measureSpread(const std::string &launcher, const std::string &server, const std::string &scripts,
                          const std::string &dir, const SpreadPlan &plan)
{
    VornCluster c;
    std::string err;
    if (c.start(launcher, server, dir, &err) != 0 || (!scripts.empty() && c.installScripts(scripts, &err) != 0)) {
        return "spread: " + err + "\n";
    }
    std::vector<s32> dbs;
    // Stops at the first error. The ids are stored in creation order, because a write picks its
    // database by index.
    for (int d = 0; d < plan.databases && err.empty(); d++) {
        s32 id = c.createDatabase("spreaddb" + std::to_string(d), "cfg_param", &err);
        if (id >= 0) {
            dbs.push_back(id);
        }
    }
    if (!err.empty()) {
        return "spread: " + err + "\n";
    }
    const std::string value(100, 'v');
    // Whole-number keys, as the configuration table's key column wants.
    return describeSpread(plan, runSpread(plan, 1, [&](int db, int key, u64 i) {
                              // Client key 65 writes 6500000, 6500001 and so on; the ranges stay
                              // apart while a client makes fewer than 100000 writes in a load. The
                              // cast comes before the multiplication so that it is done in 64
                              // bits.
                              return c.write(dbs[db], "cfg_param", std::to_string((u64)key * 100000 + i), value);
                          }));
}

}  // namespace clusterbench
