// bench_gather_pause: how long the leader's 2 ms gathering pause really
// lasts, against a plain 2 ms sleep of the same thread measured in turns in
// the same run. Every single write pays the pause once, so what it overruns
// the 2 ms by is latency a lone client sees on every write.
//
//   bench_gather_pause [--count N]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "ballot/worker/paxos_leader_batch_pause.h"

namespace {

// A 2 ms sleep as a thread sleeps it with the kernel's default timer slack.
void plainSleep()
{
    timespec ts{0, static_cast<long>(PAXOS_GATHER_PAUSE_US) * 1000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

struct Spread {
    double p50 = 0;
    double p90 = 0;
    double p99 = 0;
};

Spread spreadOf(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[v.size() * 9 / 10], v[v.size() * 99 / 100]};
}

double microsOf(void (*pause)())
{
    auto start = std::chrono::steady_clock::now();
    pause();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv)
{
    int count = 1000;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
            count = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: bench_gather_pause [--count N]\n");
            return 2;
        }
    }
    count = std::max(count, 10);
    // Each on a thread of its own, as the worker is: the pause changes the
    // slack of the thread that pauses, which the plain sleep must not meet.
    std::vector<double> plain, gather;
    for (int i = 0; i < count; i++) {
        std::thread([&] { plain.push_back(microsOf(plainSleep)); }).join();
        std::thread([&] {
            gather.push_back(microsOf(paxosGatherPause));
        }).join();
    }
    Spread p = spreadOf(plain);
    Spread g = spreadOf(gather);
    printf("2 ms sleeps, %d each, in turns (us):        p50      p90      p99\n", count);
    printf("  plain sleep, default timer slack      %8.0f %8.0f %8.0f\n", p.p50, p.p90, p.p99);
    printf("  gathering pause                       %8.0f %8.0f %8.0f\n", g.p50, g.p90, g.p99);
    printf("  overrun of the 2 ms at p50: plain %.0f us, pause %.0f us\n", p.p50 - PAXOS_GATHER_PAUSE_US,
           g.p50 - PAXOS_GATHER_PAUSE_US);
    return 0;
}
