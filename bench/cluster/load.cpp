/*
 * Drives an operation from many threads for a set time and sums up rate, latencies and disk use.
 * Threads are created first and held at a flag, so that they start together once the disk mark,
 * start and end are set. Each thread records into slots of its own, and these are merged after the
 * joins, which is why they need no lock.
 */
#include "bench/cluster/load.h"

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace clusterbench {

LoadResult runLoad(int clients, double seconds, const std::function<bool(int client, u64 i)> &op, double perSecond)
{
    using Clock = std::chrono::steady_clock;
    std::vector<std::vector<u32>> latencies(clients);
    std::vector<u64> failures(clients, 0);
    std::atomic<bool> go{false};
    Clock::time_point start;
    Clock::time_point end;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; c++) {
        threads.emplace_back([&, c] {
            // start and end are plain variables: they are written before go is set and must not be
            // read until it is seen set.
            while (!go.load()) {
                std::this_thread::yield();
            }
            u32 inARow = 0;
            // Client c's operations of a paced load are due every `every`,
            // the clients' turns spread over one period.
            auto every = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(perSecond > 0 ? clients / perSecond : 0));
            // With 4 clients and perSecond 8, every is 0.5 s and the clients begin at 0, 0.125,
            // 0.25 and 0.375 s.
            Clock::time_point due = start + every * c / clients;
            // The end is checked between operations, so one already begun, or waiting for its
            // turn, still runs to completion.
            for (u64 i = 0; Clock::now() < end && inARow < 100; i++) {
                if (perSecond > 0) {
                    std::this_thread::sleep_until(due);
                    due += every;
                    // due already names the next turn here, not that of the operation about to
                    // run.
                    if (Clock::now() - due > std::chrono::seconds(1)) {
                        due = Clock::now();
                    }
                }
                // Taken after the sleep, so waiting for a turn is not part of the latency.
                auto t0 = Clock::now();
                bool ok = op(c, i);
                auto t1 = Clock::now();
                if (ok) {
                    inARow = 0;
                    latencies[c].push_back(
                        (u32)std::min<s64>(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count(),
                                           UINT32_MAX));
                } else {
                    failures[c]++;
                    inARow++;
                }
            }
        });
    }
    DiskMark disk = markDisk();
    start = Clock::now();
    end = start + std::chrono::microseconds((s64)(seconds * 1e6));
    go = true;
    for (auto &t : threads) {
        t.join();
    }
    LoadResult r;
    // The real time, including operations that ran past end, so the rate and the busy share are
    // not overstated.
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.disk = diskUseSince(disk, r.seconds);
    std::vector<u32> all;
    for (int c = 0; c < clients; c++) {
        all.insert(all.end(), latencies[c].begin(), latencies[c].end());
        r.failures += failures[c];
    }
    r.ops = all.size();
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        // For 200 sorted latencies this takes index 100 and the next line index 198.
        r.p50Us = all[all.size() / 2];
        r.p99Us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return r;
}

std::string describe(const LoadResult &r)
{
    char text[224];
    if (!r.usable()) {
        snprintf(text, sizeof(text), "no operation succeeded (%llu failed)", (unsigned long long)r.failures);
        return text;
    }
    int n = snprintf(text, sizeof(text), "%10.0f ops/s  p50 %8.0f us  p99 %8.0f us", r.perSecond(), r.p50Us, r.p99Us);
    // A load that wrote nothing of its own (reads, status) sees only the
    // nodes' logs go by: under 0.1 KB an operation it prints nothing.
    double kbPerOp = r.disk.known ? r.disk.bytesWritten / 1024 / r.ops : 0;
    // 0.05 is where the one-decimal figure starts to round to 0.1 instead of 0.0.
    if (kbPerOp >= 0.05) {
        n += snprintf(text + n, sizeof(text) - n, "  disk %6.1f KB/op, busy %3.0f %%", kbPerOp,
                      r.disk.busyShare * 100);
    }
    snprintf(text + n, sizeof(text) - n, "%s", r.failures != 0 ? "  (some failed)" : "");
    return text;
}

}  // namespace clusterbench
