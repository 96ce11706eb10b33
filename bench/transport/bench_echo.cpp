/*
 * Takes in the benchmark's messages: one-way ones are counted and freed, others are answered with
 * a copy of equal length.
 */
#include "bench/transport/bench_echo.h"

#include <cstring>

std::atomic<u64> g_benchOneWayReceived{0};

void benchEchoHandler(void *msg)
{
    RPM_INFO_S info{};
    getRpmInfo(msg, &info);
    if (info.rpmOpCode == kBenchOneWay) {
        // Relaxed order is enough, as the counter stands alone and publishes no other data.
        g_benchOneWayReceived.fetch_add(1, std::memory_order_relaxed);
        freeRemoteProcessMsg(msg);
        return;
    }
    void *reply = allocRemoteProcessMsg(info.rpmLen);
    memcpy(reply, msg, info.rpmLen);
    replyAsycRpmACK(msg, reply, info.rpmLen);
}

RPM_HEAD_INFO_S benchHead(u64 opcode, u32 len)
{
    RPM_HEAD_INFO_S h{};
    h.sPid = kBenchPid;
    h.dNid = 1;
    h.dSid = 2;
    h.dPid = kBenchPid;
    h.opCode = opcode;
    h.msglen = len;
    h.msgTimeOut = 10;
    h.msgVersion = 1;
    return h;
}
