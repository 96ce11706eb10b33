#include "ballot/worker/paxos_leader_batch_pause.h"

#include <errno.h>
#include <sys/prctl.h>
#include <time.h>

namespace {

// The least slack the kernel grants (1 ns); set once per thread, since the
// slack is a property of the thread that sleeps.
void leastTimerSlack()
{
    static thread_local bool set = false;
    if (!set) {
        set = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    }
}

}  // namespace

void paxosGatherPause(void)
{
    leastTimerSlack();
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_nsec += static_cast<long>(PAXOS_GATHER_PAUSE_US) * 1000L;
    end.tv_sec += end.tv_nsec / 1000000000L;
    end.tv_nsec %= 1000000000L;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {
    }
}
