// Virtual databases against plain replicated writes, on one local 3-node
// cluster and in one run:
//  - creates: each create of 206 virtual databases of one type (answered
//    ok), its p99 against the p99 of three replicated writes one after
//    another to a plain database (a create writes its metadata row, makes
//    its table and records its state);
//  - writes while creating: single-client writes to existing virtual
//    databases, their p99 while the last 50 creates of the type run (256 in
//    all, the type's limit) against their p99 with no create running.
//
//   bench_virtual [CLUSTER_DIR]     (as root; default /tmp/vorn_bench_virtual)
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/cluster/vorn_side.h"
#include "bench/virtual/vir_bench_client.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/vorn_msg_code.h"
#include "tools/vornc/vornc_client.h"
#include "tools/vornc/vornc_db.h"

using namespace clusterbench;
using namespace virbench;

namespace {

constexpr const char *kType = "vir_real_database";
constexpr int kFirstCreates = 206;
constexpr int kConcurrentCreates = 50;
constexpr int kWrittenVirtual = 20;

bool createVirtual(u16 master, const std::string &name)
{
    return answeredOk(master, VORN_OP_CREATE_DB, createDbDesArch(name.c_str(), kType, 0, nullptr, 0, nullptr, 1));
}

bool writeVirtual(u16 master, s32 dbId, const std::string &key)
{
    return answeredOk(master, VORN_OP_SET,
                      vornc::buildSetRequest(dbId, {{VORN_OP_INSERT, "vir_item", key, "vir_value", std::string(100, 'v')}}));
}

// Single-client writes to the written virtual databases in turn, until stop
// is set (or count writes when count > 0): each write's microseconds.
std::vector<double> writeLoop(u16 master, const std::vector<s32> &ids, const std::string &prefix,
                              std::atomic<bool> *stop, int count, u64 *failures)
{
    std::vector<double> us;
    for (int i = 0; count > 0 ? i < count : !stop->load(); i++) {
        auto t0 = Clock::now();
        if (writeVirtual(master, ids[i % ids.size()], prefix + std::to_string(i))) {
            us.push_back(usSince(t0));
        } else {
            (*failures)++;
        }
    }
    return us;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string dir = argc > 1 ? argv[1] : "/tmp/vorn_bench_virtual";
    VornCluster cluster;
    std::string err;
    if (cluster.start(VORN_CLUSTER_BIN, VORN_SERVER_BIN, dir, &err) != 0) {
        fprintf(stderr, "bench_virtual: %s\n", err.c_str());
        return 1;
    }
    u16 master = cluster.master();

    // Baseline of the creates: three replicated writes one after another.
    s32 plain = cluster.createDatabase("vbplain", "cfg_param", &err);
    if (plain < 0) {
        fprintf(stderr, "bench_virtual: %s\n", err.c_str());
        return 1;
    }
    std::vector<double> triple;
    for (int i = 0; i < kFirstCreates; i++) {
        auto t0 = Clock::now();
        bool ok = true;
        for (int w = 0; w < 3 && ok; w++) {
            ok = cluster.write(plain, "cfg_param", std::to_string(i * 3 + w + 1), std::string(100, 'v'));
        }
        if (ok) {
            triple.push_back(usSince(t0));
        }
    }

    std::vector<double> creates;
    for (int i = 0; i < kFirstCreates; i++) {
        auto t0 = Clock::now();
        if (createVirtual(master, "vb" + std::to_string(i))) {
            creates.push_back(usSince(t0));
        }
    }
    std::vector<s32> ids;
    for (int i = 0; i < kWrittenVirtual; i++) {
        s32 id = openId(master, "vb" + std::to_string(i));
        if (id < 0) {
            ids.push_back(id);
        }
    }
    if (ids.empty()) {
        fprintf(stderr, "bench_virtual: no virtual database opened\n");
        return 1;
    }

    // Writes alone, then while the last creates of the type run.
    std::atomic<bool> stop {false};
    u64 baseFailures = 0;
    std::vector<double> alone = writeLoop(master, ids, "a", &stop, 400, &baseFailures);
    std::vector<double> concurrentCreates;
    std::thread creator([&] {
        for (int i = 0; i < kConcurrentCreates; i++) {
            auto t0 = Clock::now();
            if (createVirtual(master, "vc" + std::to_string(i))) {
                concurrentCreates.push_back(usSince(t0));
            }
        }
        stop = true;
    });
    u64 busyFailures = 0;
    std::vector<double> during = writeLoop(master, ids, "b", &stop, 0, &busyFailures);
    creator.join();

    printf("three replicated writes: %zu rounds, p99 %.0f us\n", triple.size(), percentile(triple, 99));
    printf("virtual creates:         %zu of %d, p99 %.0f us  ratio %.2fx (aim <= 1.5x)\n", creates.size(),
           kFirstCreates, percentile(creates, 99), percentile(triple, 99) > 0 ? percentile(creates, 99) / percentile(triple, 99) : 0);
    printf("virtual writes alone:    %zu (%llu failed), p99 %.0f us\n", alone.size(), (unsigned long long)baseFailures,
           percentile(alone, 99));
    printf("writes during %zu of %d creates: %zu (%llu failed), p99 %.0f us  ratio %.2fx (aim <= 2x)\n",
           concurrentCreates.size(), kConcurrentCreates, during.size(), (unsigned long long)busyFailures, percentile(during, 99),
           percentile(alone, 99) > 0 ? percentile(during, 99) / percentile(alone, 99) : 0);
    return 0;
}
