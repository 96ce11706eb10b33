/*
 * Lets a thread wait for an answer in short slices, with one atomic exchange settling whether the
 * answer or the wish to leave came first. beginReportWait makes the context, awaitReportAnswer
 * waits on it, and the answering side calls takeReportAnswer before it applies anything. An
 * abandoned context goes on a locked list, which later calls sweep to free those woken since.
 */
#include "server/replication/snapshot_report_wait.h"

#include <errno.h>
#include <semaphore.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Both sides leave waiting by compare-exchange, so just one of them wins, and the state does not
// change again.
enum class ReportWaitState : int { waiting, answering, gaveWay };

// Kept in the context's private data; both go together.
struct ReportWait {
    std::atomic<ReportWaitState> state {ReportWaitState::waiting};
};

std::mutex s_leftLock;
std::vector<SyncContext *> s_left;

void release(SyncContext *sync)
{
    delete static_cast<ReportWait *>(sync->privateData);
    sync->privateData = nullptr;
    freeSyncContext(sync);
}

// The contexts whose late answer has come are released.
void sweepLeftBehind()
{
    std::lock_guard<std::mutex> guard(s_leftLock);
    for (size_t i = 0; i < s_left.size();) {
        if (sem_trywait(&s_left[i]->sem) == 0) {
            release(s_left[i]);
            // The last entry fills the gap and i stays put, so the moved entry is tested next.
            s_left[i] = s_left.back();
            s_left.pop_back();
        } else {
            i++;
        }
    }
}

// true when woken within ms.
bool waitSlice(SyncContext *sync, u32 ms)
{
    timespec until {};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // tv_nsec must stay below one second: 900000000 plus 200 ms gives 1100000000, carried as one
    // second and 100000000.
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    // The deadline is absolute, so a retry after a signal does not lengthen the slice.
    while (sem_clockwait(&sync->sem, CLOCK_MONOTONIC, &until) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

}  // namespace

SyncContext *beginReportWait()
{
    sweepLeftBehind();
    SyncContext *sync = allocSyncContext();
    if (sync == nullptr) {
        return nullptr;
    }
    sync->privateData = new (std::nothrow) ReportWait;
    if (sync->privateData == nullptr) {
        freeSyncContext(sync);
        return nullptr;
    }
    return sync;
}

void dropUnsentReportWait(SyncContext *sync)
{
    if (sync != nullptr) {
        release(sync);
    }
}

s32 awaitReportAnswer(SyncContext *sync, bool (*giveWay)(), u32 sliceMs)
{
    auto *wait = static_cast<ReportWait *>(sync->privateData);
    while (!waitSlice(sync, sliceMs)) {
        // Set anew each round, because a failed exchange overwrites it with the state it found.
        ReportWaitState expected = ReportWaitState::waiting;
        // An answer being applied (a copy being fetched) is waited for.
        if (giveWay != nullptr && giveWay() && wait->state.compare_exchange_strong(expected, ReportWaitState::gaveWay)) {
            std::lock_guard<std::mutex> guard(s_leftLock);
            s_left.push_back(sync);
            return -1;
        }
    }
    release(sync);
    return 0;
}

bool takeReportAnswer(SyncContext *sync)
{
    if (sync == nullptr || sync->privateData == nullptr) {
        return true;
    }
    ReportWaitState expected = ReportWaitState::waiting;
    auto *wait = static_cast<ReportWait *>(sync->privateData);
    return wait->state.compare_exchange_strong(expected, ReportWaitState::answering);
}

u32 reportWaitsLeftBehind()
{
    sweepLeftBehind();
    std::lock_guard<std::mutex> guard(s_leftLock);
    return static_cast<u32>(s_left.size());
}
