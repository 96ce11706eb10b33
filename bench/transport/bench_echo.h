// What the transport benchmarks share: the echoing receiver and the head of
// the messages node 0 sends it (node 1, sid 2, module 1035).
#ifndef VORN_BENCH_TRANSPORT_BENCH_ECHO_H
#define VORN_BENCH_TRANSPORT_BENCH_ECHO_H

#include <atomic>

#include "outside/nodefabric/rpm.h"

constexpr u16 kBenchPid = 1035;
// Opcode 1 is answered with a copy of the request; opcode 2 is one-way.
constexpr u64 kBenchRequest = 1;
constexpr u64 kBenchOneWay = 2;

// One-way messages received so far.
extern std::atomic<u64> g_benchOneWayReceived;

void benchEchoHandler(void *msg);
RPM_HEAD_INFO_S benchHead(u64 opcode, u32 len);

#endif
