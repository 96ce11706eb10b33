/*
 * Measures the latency one client sees: a status round trip and a write on our cluster, and a put
 * on etcd. The three loads of a round run one after another, while both clusters stay up for all
 * rounds. Our cluster is required, and a failure to set it up is returned as the whole report;
 * etcd is optional, and without it the report still comes out with dashes in its place. Medians
 * are collected per round and then summed up as min, median and max.
 */
#include "bench/cluster/one_client.h"

#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "bench/cluster/etcd_peer.h"
#include "bench/cluster/vorn_side.h"

namespace clusterbench {

namespace {

// The etcd members' ports, apart from the full comparison's so that both can
// run on one machine.
constexpr u16 kEtcdPort = 25379;

std::string p50Text(const LoadResult &r)
{
    char t[32];
    if (!r.usable()) {
        // As wide as the "%7.0f" below, so the columns stay in line.
        return "      -";
    }
    snprintf(t, sizeof(t), "%7.0f", r.p50Us);
    return t;
}

// "min A  median B  max C" of the values, or "-" when there are none.
std::string spreadOf(std::vector<double> v, const char *format)
{
    if (v.empty()) {
        return "-";
    }
    // v is a copy, so sorting leaves the caller's order alone. For an even count the median below
    // is the upper of the two middle values.
    std::sort(v.begin(), v.end());
    char t[128];
    // format is used three times, so it must take exactly one double: "%.2f" becomes "min %.2f
    // median %.2f  max %.2f".
    std::string f = std::string("min ") + format + "  median " + format + "  max " + format;
    snprintf(t, sizeof(t), f.c_str(), v.front(), v[v.size() / 2], v.back());
    return t;
}

}  // namespace

std::string describeOneClient(const std::vector<OneClientRound> &rounds)
{
    std::string text = "one client, p50 in us:   ours     etcd   status round trip (ours)\n";
    std::vector<double> ours, etcd, status, ratio;
    char line[160];
    for (size_t r = 0; r < rounds.size(); r++) {
        const OneClientRound &round = rounds[r];
        snprintf(line, sizeof(line), "  round %-3zu            %s  %s  %s\n", r + 1, p50Text(round.ours).c_str(),
                 p50Text(round.etcd).c_str(), p50Text(round.status).c_str());
        text += line;
        // Pairs each load with the list its median goes into; a load with no success is left out,
        // as its 0 would pass for the best latency.
        const std::pair<const LoadResult *, std::vector<double> *> kept[] = {
            {&round.ours, &ours}, {&round.etcd, &etcd}, {&round.status, &status}};
        for (const auto &k : kept) {
            if (k.first->usable()) {
                k.second->push_back(k.first->p50Us);
            }
        }
        // The ratio is taken within a round and summed up afterwards: 300 us against 400 us gives
        // 0.75. It can therefore differ from the quotient of the two medians printed above it.
        if (round.ours.usable() && round.etcd.usable()) {
            ratio.push_back(round.ours.p50Us / round.etcd.p50Us);
        }
    }
    text += "  ours p50:              " + spreadOf(ours, "%.0f") + " us\n";
    text += "  etcd p50:              " + spreadOf(etcd, "%.0f") + " us\n";
    text += "  status round trip p50: " + spreadOf(status, "%.0f") + " us\n";
    text += "  ours p50 / etcd p50:   " + spreadOf(ratio, "%.2f") + "\n";
    return text;
}

std::string measureOneClient(const std::string &launcher, const std::string &server, const std::string &scripts,
                             const std::string &dir, const OneClientPlan &plan)
{
    // Made first because both clusters' directories lie inside it and mkdir does not create
    // parents.
    mkdir(dir.c_str(), 0700);
    VornCluster ours;
    std::string err;
    s32 db = -1;
    // The steps run in this order and stop at the first failure, so err tells of that one.
    if (ours.start(launcher, server, dir + "/ours", &err) != 0 ||
        (!scripts.empty() && ours.installScripts(scripts, &err) != 0) ||
        (db = ours.createDatabase("onedb", "cfg_param", &err)) < 0) {
        return "one client: " + err + "\n";
    }
    EtcdCluster peer;
    EtcdClient client;
    bool etcdUp = false;
    std::string notes;
    if (plan.etcd) {
        mkdir((dir + "/etcd").c_str(), 0700);
        etcdUp = peer.start("/usr/bin/etcd", dir + "/etcd", kEtcdPort, 60, &err) == 0 &&
                 client.connect(peer.clientPort(0));
        if (!etcdUp) {
            // start fills err when it fails; an empty err means the members came up but the client
            // could not connect.
            notes = "etcd: " + (err.empty() ? std::string("no connection") : err) + "\n";
        }
    }
    const std::string value(100, 'v');
    std::vector<OneClientRound> rounds;
    for (int r = 0; r < plan.rounds; r++) {
        OneClientRound round;
        // Keys of their own in every round: an insert of a key written
        // before is refused, not measured. Whole numbers, as the
        // configuration table's key column wants.
        u64 first = static_cast<u64>(r + 1) * 10000000ULL;
        // Writes nothing and so needs no keys; it gets a quarter of the time. It shows how much of
        // a write's latency is the bare round trip.
        round.status = runLoad(1, plan.seconds / 4, [&](int, u64) { return ours.status(); });
        // Round 0 counts up from 10000000 and round 1 from 20000000, which stay apart below ten
        // million writes a round.
        round.ours = runLoad(1, plan.seconds, [&](int, u64 i) {
            return ours.write(db, "cfg_param", std::to_string(first + i), value);
        });
        // Without etcd, round.etcd keeps its zero counts, which the report shows as a dash and
        // leaves out of the ratio.
        if (etcdUp) {
            round.etcd = runLoad(1, plan.seconds, [&](int, u64 i) {
                return client.put("one/" + std::to_string(first + i), value);
            });
        }
        rounds.push_back(round);
    }
    if (plan.etcd) {
        // Also right after a failed start, which has already emptied the list of members.
        peer.stop();
    }
    ours.stop();
    return notes + describeOneClient(rounds);
}

}  // namespace clusterbench
