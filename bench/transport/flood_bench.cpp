// What a flood of connections costs a node: 10,000 connections made to one
// endpoint over Unix sockets, first silent, then each saying hello and
// sending one 1 KiB message. Printed: the endpoint's threads and resident
// memory before and during each flood, what the flood cost per connection
// made, the connections it serves at once, and a peer's round trip during
// the flood against the same round trip before it.
//
//   bench_flood [connections]
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/transport/bench_echo.h"
#include "outside/nodefabric/rpm.h"
#include "outside/nodefabric/transport_endpoint.h"
#include "outside/nodefabric/transport_frame.h"
#include "outside/nodefabric/transport_socket.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBody = 1024;

// A line of /proc/self/status as a number ("Threads", "VmRSS" in KiB).
long statusValue(const char *key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    size_t keyLen = strlen(key);
    while (std::getline(in, line)) {
        if (line.compare(0, keyLen, key) == 0 && line.size() > keyLen && line[keyLen] == ':') {
            return atol(line.c_str() + keyLen + 1);
        }
    }
    return -1;
}

double roundTripP50(FabricEndpoint &a, int count)
{
    std::vector<double> us;
    for (int i = 0; i < count; ++i) {
        RPM_HEAD_INFO_S h = benchHead(kBenchRequest, 64);
        s32 result = -1;
        void *reply = nullptr;
        Clock::time_point t0 = Clock::now();
        if (a.call(nullptr, &h, allocRemoteProcessMsg(64), &result, &reply) != 0 || result != RPM_ACK_OK) {
            return -1;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        freeRemoteProcessMsg(reply);
    }
    std::sort(us.begin(), us.end());
    return us[us.size() / 2];
}

// The hello of node 0's sid 2 (this process listens as it, so the claim
// holds), then one one-way message of kBody.
bool sayHelloAndSend(int fd, u16 sid)
{
    FrameHeader hello;
    hello.kind = FRAME_HELLO;
    hello.sNid = 0;
    hello.sSid = sid;
    hello.dNid = 1;
    hello.dSid = 2;
    FrameHeader msg = hello;
    msg.kind = FRAME_ONEWAY;
    msg.length = kBody;
    msg.sPid = kBenchPid;
    msg.dPid = kBenchPid;
    msg.opCode = kBenchOneWay;
    msg.msgTimeOut = 10;
    msg.msgVersion = 1;
    u8 heads[2 * FRAME_HEADER_LEN];
    encodeFrameHeader(hello, heads);
    encodeFrameHeader(msg, heads + FRAME_HEADER_LEN);
    static u8 body[kBody];
    struct iovec iov[2] = {{heads, sizeof(heads)}, {body, sizeof(body)}};
    return writev(fd, iov, 2) == static_cast<ssize_t>(sizeof(heads) + sizeof(body));
}

struct Sample {
    long threads, rssKiB;
};

Sample sample() { return {statusValue("Threads"), statusValue("VmRSS")}; }

void flood(const char *name, FabricEndpoint &a, FabricEndpoint &b, const NodeEndpoint &target, int count,
           bool hello, double quietP50)
{
    Sample before = sample();
    std::vector<int> fds;
    int made = 0;
    for (int i = 0; i < count; ++i) {
        int fd = connectToEndpoint(target, 2);
        if (fd < 0) {
            break;
        }
        ++made;
        if (hello && !sayHelloAndSend(fd, 2)) {
            ::close(fd);
            continue;
        }
        fds.push_back(fd);
    }
    // Let the loop take what was sent before measuring.
    usleep(500 * 1000);
    Sample during = sample();
    double p50 = roundTripP50(a, 2000);
    EndpointStats s = b.stats();
    printf("%-6s flood: %d connections made | served at once %llu, cut for room %llu, frames in %llu,"
           " refused %llu | threads %ld -> %ld | "
           "RSS %ld -> %ld KiB (%.2f KiB per connection made) | peer round trip p50 %.1f us during ÷ %.1f us before"
           " = %.2fx\n",
           name, made, static_cast<unsigned long long>(s.connections), static_cast<unsigned long long>(s.roomCuts),
           static_cast<unsigned long long>(s.framesIn), static_cast<unsigned long long>(s.framesRefused), before.threads, during.threads,
           before.rssKiB, during.rssKiB,
           made > 0 ? static_cast<double>(during.rssKiB - before.rssKiB) / made : 0.0, p50, quietP50,
           quietP50 > 0 ? p50 / quietP50 : 0.0);
    fflush(stdout);
    for (int fd : fds) {
        ::close(fd);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    int count = argc > 1 ? atoi(argv[1]) : 10000;
    rlimit nofile{};
    getrlimit(RLIMIT_NOFILE, &nofile);
    nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, static_cast<rlim_t>(count) * 2 + 4096);
    setrlimit(RLIMIT_NOFILE, &nofile);

    char tmpl[] = "/tmp/benchfloodXXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return 1;
    }
    NodeConfig c;
    for (u16 i = 0; i < 2; ++i) {
        c.endpoints[i].kind = NodeEndpointKind::UNIX_DIR;
        c.endpoints[i].dir = std::string(tmpl) + "/n" + std::to_string(i);
    }
    std::unique_ptr<FabricEndpoint> ep[2];
    for (u16 node = 0; node < 2; ++node) {
        EndpointOptions o;
        o.config = c;
        o.config.nodeId = node;
        o.sid = 2;
        // The flood stands for many processes: the bound of one peer's share
        // would refuse it first (this process is one peer).
        o.maxConnectionsPerPeer = static_cast<size_t>(count) + 16;
        std::string error;
        ep[node] = FabricEndpoint::start(o, error);
        if (!ep[node]) {
            fprintf(stderr, "endpoint %u: %s\n", node, error.c_str());
            return 1;
        }
        ep[node]->registerHandler(kBenchPid, &benchEchoHandler);
    }
    double quiet = roundTripP50(*ep[0], 2000);
    flood("silent", *ep[0], *ep[1], c.endpoints[1], count, false, quiet);
    usleep(200 * 1000);
    quiet = roundTripP50(*ep[0], 2000);
    flood("hello", *ep[0], *ep[1], c.endpoints[1], count, true, quiet);
    ep[0].reset();
    ep[1].reset();
    std::filesystem::remove_all(tmpl);
    return 0;
}
