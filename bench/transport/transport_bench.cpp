// Round trip and one-way throughput of the node-message layer, each printed
// as a ratio against raw stream sockets measured in the same run.
//
//   bench_transport [rounds] [unix|tcp] [callback|wait|oneway]
//
// The optional words restrict a run to one socket kind and one measurement
// (for profiling one path at a time). "lone" is node messages (the
// consensus rounds' kind) sent one at a time with a pause before each, as
// one client's writes send them: the round trip and the process's context
// switches per round trip, the sender's own sleep before it included.
// Two endpoints in this process stand for nodes 0 and 1, over Unix sockets
// and over TCP on the loopback. Context switches are the whole process's,
// per round trip. The round trip is measured two ways: a caller waiting for
// an acknowledgement call back (which wakes it from the acknowledgement
// thread), and a caller waiting in the waiting send itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/transport/bench_echo.h"
#include "bench/transport/raw_sockets.h"
#include "outside/nodefabric/rpm.h"
#include "outside/nodefabric/transport_endpoint.h"
#include "outside/nodefabric/transport_socket.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kSmall = 64;
constexpr size_t kOneWaySize = 1024;
constexpr int kRoundTrips = 20000;
constexpr int kOneWay = 200000;
constexpr int kLoneRoundTrips = 1500;
constexpr std::chrono::microseconds kLoneGap{2000};
constexpr u16 kLonePid = 77;

double percentile(std::vector<double> v, double p)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

long contextSwitches()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_nvcsw + ru.ru_nivcsw;
}

// --- the sending side -----------------------------------------------------------

struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    s32 result = -1;
};

void onAck(s32 result, void *msg, void *context)
{
    auto *w = static_cast<Waiter *>(context);
    freeRemoteProcessMsg(msg);
    {
        std::lock_guard<std::mutex> lock(w->mu);
        w->result = result;
        w->done = true;
    }
    w->cv.notify_one();
}

struct Pair {
    std::string dir;
    std::unique_ptr<FabricEndpoint> a, b;
};

bool startPair(RawKind kind, Pair &p)
{
    char tmpl[] = "/tmp/benchfabricXXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return false;
    }
    p.dir = tmpl;
    NodeConfig c;
    for (u16 i = 0; i < 2; ++i) {
        NodeEndpoint &ep = c.endpoints[i];
        if (kind == RawKind::UNIX) {
            ep.kind = NodeEndpointKind::UNIX_DIR;
            ep.dir = p.dir + "/n" + std::to_string(i);
        } else {
            ep.kind = NodeEndpointKind::TCP;
            ep.host = "127.0.0.1";
            ep.basePort = static_cast<u16>(pickFreeTcpPort() - 2);
        }
    }
    std::string error;
    for (u16 node = 0; node < 2; ++node) {
        EndpointOptions o;
        o.config = c;
        o.config.nodeId = node;
        o.sid = 2;
        auto ep = FabricEndpoint::start(o, error);
        if (!ep) {
            fprintf(stderr, "endpoint %u: %s\n", node, error.c_str());
            return false;
        }
        ep->registerHandler(kBenchPid, &benchEchoHandler);
        (node == 0 ? p.a : p.b) = std::move(ep);
    }
    return true;
}

void stopPair(Pair &p)
{
    p.a.reset();
    p.b.reset();
    std::filesystem::remove_all(p.dir);
}

bool fabricRoundTrip(FabricEndpoint &a, Waiter &w, size_t size)
{
    w.done = false;
    ASYNC_RPM_CONTEXT_S ctx{&onAck, &w};
    RPM_HEAD_INFO_S h = benchHead(kBenchRequest, static_cast<u32>(size));
    if (a.send(nullptr, &h, allocRemoteProcessMsg(static_cast<u32>(size)), &ctx) != 0) {
        return false;
    }
    std::unique_lock<std::mutex> lock(w.mu);
    w.cv.wait(lock, [&] { return w.done; });
    return w.result == RPM_ACK_OK;
}

bool fabricCall(FabricEndpoint &a, size_t size)
{
    RPM_HEAD_INFO_S h = benchHead(kBenchRequest, static_cast<u32>(size));
    s32 result = -1;
    void *reply = nullptr;
    if (a.call(nullptr, &h, allocRemoteProcessMsg(static_cast<u32>(size)), &result, &reply) != 0) {
        return false;
    }
    freeRemoteProcessMsg(reply);
    return result == RPM_ACK_OK;
}

std::vector<double> fabricRoundTrips(FabricEndpoint &a, size_t size, int count, bool waitInCall, double &switchesPer)
{
    Waiter w;
    auto once = [&] { return waitInCall ? fabricCall(a, size) : fabricRoundTrip(a, w, size); };
    std::vector<double> out;
    for (int i = 0; i < 200; ++i) {  // connections up and warm
        once();
    }
    long cs0 = contextSwitches();
    for (int i = 0; i < count; ++i) {
        Clock::time_point t0 = Clock::now();
        if (!once()) {
            break;
        }
        out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    switchesPer = out.empty() ? 0 : static_cast<double>(contextSwitches() - cs0) / static_cast<double>(out.size());
    return out;
}

// Node messages of 200 bytes: node 1 sends each back as it comes, node 0
// wakes the sender with it.
void *loneNodeMsg(u16 from, u16 to)
{
    void *m = fabricAllocNodeMsg(12 + 200);
    const u16 head[6] = {from, 2, kLonePid, to, 2, kLonePid};
    memcpy(m, head, sizeof(head));
    return m;
}

std::vector<double> loneNodeRoundTrips(Pair &p, int count, double &switchesPer)
{
    Waiter w;
    FabricEndpoint *b = p.b.get();
    b->registerRaw(kLonePid, [b](void *m) {
        fabricFreeNodeMsg(m);
        b->sendRaw(loneNodeMsg(1, 0));
    });
    p.a->registerRaw(kLonePid, [&w](void *m) {
        fabricFreeNodeMsg(m);
        std::lock_guard<std::mutex> lock(w.mu);
        w.done = true;
        w.cv.notify_one();
    });
    auto once = [&] {
        std::this_thread::sleep_for(kLoneGap);
        Clock::time_point t0 = Clock::now();
        {
            std::lock_guard<std::mutex> lock(w.mu);
            w.done = false;
        }
        if (p.a->sendRaw(loneNodeMsg(0, 1)) != 0) {
            return -1.0;
        }
        std::unique_lock<std::mutex> lock(w.mu);
        if (!w.cv.wait_for(lock, std::chrono::seconds(5), [&] { return w.done; })) {
            return -1.0;
        }
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    };
    for (int i = 0; i < 50; ++i) {  // connections up and warm
        once();
    }
    std::vector<double> out;
    long cs0 = contextSwitches();
    for (int i = 0; i < count; ++i) {
        double us = once();
        if (us < 0) {
            break;
        }
        out.push_back(us);
    }
    switchesPer = out.empty() ? 0 : static_cast<double>(contextSwitches() - cs0) / static_cast<double>(out.size());
    p.a->unregisterRaw(kLonePid);
    b->unregisterRaw(kLonePid);
    return out;
}

// Sends count one-way messages; a refused send is retried once room is
// reported (or after a yield), and counted. Returns messages per second.
double fabricOneWayRate(FabricEndpoint &a, size_t size, int count, u64 &refused)
{
    Waiter w;
    fabricRoundTrip(a, w, kSmall);
    g_benchOneWayReceived = 0;
    refused = 0;
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        for (;;) {
            RPM_HEAD_INFO_S h = benchHead(kBenchOneWay, static_cast<u32>(size));
            if (a.send(nullptr, &h, allocRemoteProcessMsg(static_cast<u32>(size)), nullptr) == 0) {
                break;
            }
            ++refused;
            a.waitSendRoom(1, 2, 1000);
        }
    }
    while (g_benchOneWayReceived.load() < static_cast<u64>(count)) {
        if (Clock::now() - t0 > std::chrono::seconds(120)) {
            fprintf(stderr, "one-way: only %llu of %d arrived\n",
                    static_cast<unsigned long long>(g_benchOneWayReceived.load()), count);
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return count / std::chrono::duration<double>(Clock::now() - t0).count();
}

// Sends count one-way messages and never retries: the share that does not
// arrive, and how many of those the sender refused.
double fabricOneWayLoss(FabricEndpoint &a, size_t size, int count, int &refused)
{
    Waiter w;
    fabricRoundTrip(a, w, kSmall);
    g_benchOneWayReceived = 0;
    int accepted = 0;
    for (int i = 0; i < count; ++i) {
        RPM_HEAD_INFO_S h = benchHead(kBenchOneWay, static_cast<u32>(size));
        accepted += a.send(nullptr, &h, allocRemoteProcessMsg(static_cast<u32>(size)), nullptr) == 0 ? 1 : 0;
    }
    Clock::time_point t0 = Clock::now();
    while (g_benchOneWayReceived.load() < static_cast<u64>(accepted) && Clock::now() - t0 < std::chrono::seconds(60)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    refused = count - accepted;
    return 1.0 - static_cast<double>(g_benchOneWayReceived.load()) / count;
}

std::string g_only;  // one measurement only (empty: all)

bool wanted(const char *what)
{
    return g_only.empty() || g_only == what;
}

void runRound(RawKind kind, const char *name)
{
    std::vector<double> raw = rawRoundTrips(kind, kSmall, kRoundTrips);
    double rawRate = rawOneWayRate(kind, kOneWaySize, kOneWay);
    Pair p;
    if (!startPair(kind, p)) {
        return;
    }
    double switches = 0;
    std::vector<double> fab;
    if (wanted("callback")) {
        fab = fabricRoundTrips(*p.a, kSmall, kRoundTrips, false, switches);
    }
    double callSwitches = 0;
    std::vector<double> call;
    if (wanted("wait")) {
        call = fabricRoundTrips(*p.a, kSmall, kRoundTrips, true, callSwitches);
    }
    double loneSwitches = 0;
    std::vector<double> lone;
    if (wanted("lone")) {
        lone = loneNodeRoundTrips(p, kLoneRoundTrips, loneSwitches);
    }
    u64 refused = 0;
    double fabRate = wanted("oneway") ? fabricOneWayRate(*p.a, kOneWaySize, kOneWay, refused) : 0;
    int lossRefused = 0;
    u64 dropsBefore = p.b->stats().requestsDropped;
    double loss = wanted("oneway") ? fabricOneWayLoss(*p.a, kOneWaySize, kOneWay, lossRefused) : 0;
    u64 receiverDrops = p.b->stats().requestsDropped - dropsBefore;
    stopPair(p);
    printf("%-4s round trip %zu B: raw p50 %.1f us p99 %.1f | fabric, call back: p50 %.1f us p99 %.1f ratio p50"
           " %.2fx %.1f switches/rt | fabric, waiting send: p50 %.1f us p99 %.1f ratio p50 %.2fx %.1f switches/rt\n",
           name, kSmall, percentile(raw, 0.5), percentile(raw, 0.99), percentile(fab, 0.5), percentile(fab, 0.99),
           percentile(fab, 0.5) / percentile(raw, 0.5), switches, percentile(call, 0.5), percentile(call, 0.99),
           percentile(call, 0.5) / percentile(raw, 0.5), callSwitches);
    printf("%-4s lone node messages (%lld us apart): round trip p50 %.1f us p90 %.1f | %.2f switches/rt\n", name,
           static_cast<long long>(kLoneGap.count()), percentile(lone, 0.5), percentile(lone, 0.9), loneSwitches);
    printf("%-4s one-way %zu B: raw %.0f msg/s | fabric %.0f msg/s | ratio %.2fx | %llu refused sends retried"
           " | %.1f %% lost without retry (%d refused by the sender, %llu dropped by the receiver's full request"
           " queue)\n",
           name, kOneWaySize, rawRate, fabRate, fabRate / rawRate, static_cast<unsigned long long>(refused),
           loss * 100.0, lossRefused, static_cast<unsigned long long>(receiverDrops));
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 3;
    std::string kind = argc > 2 ? argv[2] : "";
    g_only = argc > 3 ? argv[3] : "";
    for (int r = 0; r < rounds; ++r) {
        printf("round %d\n", r + 1);
        if (kind.empty() || kind == "unix") {
            runRound(RawKind::UNIX, "unix");
        }
        if (kind.empty() || kind == "tcp") {
            runRound(RawKind::TCP, "tcp");
        }
    }
    return 0;
}
