/*
 * Finds the peak write rate with an unpaced load, then runs a longer load at a share of it while a
 * second thread samples each node's resident memory. The sampler fills the tracks until the load's
 * end is signalled; the report reads them after the join.
 */
#include "bench/cluster/soak.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace clusterbench {

long residentKb(long pid)
{
    // A PID of 0 or below, such as the -1 of a node that is not running, is never looked up.
    FILE *f = pid > 0 ? fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re") : nullptr;
    if (f == nullptr) {
        return -1;
    }
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (strncmp(line, "VmRSS:", 6) == 0) {
            kb = atol(line + 6);
            break;
        }
    }
    fclose(f);
    return kb;
}

void RssTrack::add(long kb)
{
    // Failed reads are dropped, so they neither reset first nor pull last down to -1.
    if (kb < 0) {
        return;
    }
    if (first < 0) {
        first = kb;
    }
    last = kb;
    max = kb > max ? kb : max;
    all.push_back(kb);
}

std::string runSoak(const SoakPlan &plan, const std::function<std::vector<long>()> &pids,
                    const std::function<bool(int client, u64 i)> &peakOp,
                    const std::function<bool(int client, u64 i)> &soakOp)
{
    LoadResult peak = runLoad(plan.clients, plan.peakSeconds, peakOp);
    if (!peak.usable()) {
        return "soak: the peak load acknowledged no write\n";
    }
    // A peak of 5000 writes/s with a share of 0.8 gives a pace of 4000.
    double target = peak.perSecond() * plan.share;
    std::vector<long> nodes = pids();
    std::vector<RssTrack> tracks(nodes.size());
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int samples = 0;
    // Samples at the start, every period, and once more at the end.
    std::thread sampler([&] {
        // The lock is held while sampling and released only inside wait_for(). With a 30 s period,
        // a 100 s load is sampled at about 0, 30, 60 and 90 s, then once more at the end.
        std::unique_lock<std::mutex> lock(m);
        do {
            for (size_t n = 0; n < nodes.size(); n++) {
                tracks[n].add(residentKb(nodes[n]));
            }
            samples++;
        } while (!cv.wait_for(lock, std::chrono::duration<double>(plan.sampleSeconds), [&] { return done; }));
        for (size_t n = 0; n < nodes.size(); n++) {
            tracks[n].add(residentKb(nodes[n]));
        }
        samples++;
    });
    LoadResult soak = runLoad(plan.clients, plan.seconds, soakOp, target);
    {
        // Setting done under the mutex keeps the wake-up from falling between the sampler's check
        // and its wait.
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_all();
    sampler.join();
    std::vector<long> after = pids();
    char t[256];
    snprintf(t, sizeof(t), "soak: peak %.0f writes/s (%d clients); %.0f s paced at %.0f/s (%.0f %%)\n",
             peak.perSecond(), plan.clients, soak.seconds, target, plan.share * 100);
    std::string text = t;
    text += "  reached " + describe(soak) + ", " + std::to_string(soak.failures) + " failed\n";
    for (size_t n = 0; n < tracks.size(); n++) {
        // The tracks follow the PIDs read before the paced load; a different PID now means they
        // describe the earlier process.
        bool same = n < after.size() && after[n] == nodes[n];
        snprintf(t, sizeof(t), "  node %zu RSS: first %.1f  half-way %.1f  last %.1f  max %.1f MiB  (%d samples%s)\n",
                 n, tracks[n].first / 1024.0, tracks[n].half() / 1024.0, tracks[n].last / 1024.0,
                 tracks[n].max / 1024.0, samples,
                 same ? "" : ", the node restarted");
        text += t;
    }
    return text;
}

}  // namespace clusterbench
