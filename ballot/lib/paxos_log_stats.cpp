/*
 * Adds one log write to an instance's totals, its slowest and fastest times, and the ring of
 * recent writes. It takes no lock.
 */
#include "ballot/lib/paxos_log_stats.h"

#include <time.h>

#include "ballot/lib/paxos_wrapper.h"

void paxosDiagnoseCountWriteTime(PAXOS_DIAGNOSE_S *diagnose, uint64_t ms)
{
    PAXOS_DIAGNOSE_S &d = *diagnose;
    int64_t now = static_cast<int64_t>(time(nullptr));
    d.diagnoseAllWriteNum++;
    d.diagnoseAllWriteTime += ms;
    if (ms > d.diagnoseMaxWriteTime) {
        d.diagnoseMaxWriteTime = ms;
        paxosGetCurStrTime(now, d.diagnoseMaxWriteDate, sizeof(d.diagnoseMaxWriteDate));
    }
    // Works only if the minimum was first set high; starting from zero it would never change.
    if (ms < d.diagnoseMinWriteTime) {
        d.diagnoseMinWriteTime = ms;
        paxosGetCurStrTime(now, d.diagnoseMinWriteDate, sizeof(d.diagnoseMinWriteDate));
    }
    int32_t i = d.diagnoseWriteIndex;
    if (i < 0 || i >= PAXOS_DIAGNOSE_RING) {
        i = 0;
    }
    d.diagnoseWriteDate[i] = now;
    d.diagnoseWriteTime[i] = ms;
    // Counts the filled slots and stays at 500 once the ring wraps, when index 499 is followed by
    // 0.
    if (d.diagnoseWriteMaxIndex < PAXOS_DIAGNOSE_RING) {
        d.diagnoseWriteMaxIndex++;
    }
    d.diagnoseWriteIndex = (i + 1) % PAXOS_DIAGNOSE_RING;
}
