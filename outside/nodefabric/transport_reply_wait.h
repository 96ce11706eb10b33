// Private to the endpoint's files (see transport_endpoint_impl.h).
#ifndef VORN_OUTSIDE_NODEFABRIC_TRANSPORT_REPLY_WAIT_H
#define VORN_OUTSIDE_NODEFABRIC_TRANSPORT_REPLY_WAIT_H

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "outside/nodefabric/rpm.h"
#include "outside/nodefabric/rpm_message.h"

// A caller waiting for the answer to its own request. Where it can, the
// caller reads the connection the answer comes on itself (see
// InboundLoop::lend), waiting in poll(); otherwise it sleeps on a futex word.
// The thread that reads the answer, or finds its time-out, hands it over and
// wakes the caller directly: through the futex, or through the caller's
// wake-up descriptor while it polls. A mutex and condition variable would
// cost the woken caller another system call to let the mutex go, and an
// answer that comes before the caller sleeps costs no wake-up at all.
class ReplyWait {
public:
    // Exactly one completion per wait. The completing thread holds a share of
    // the object, so the word outlives the wake-up.
    void complete(s32 result, MsgRecord *rec)
    {
        result_ = result;
        rec_ = rec;
        u32 was = state_.exchange(kDone, std::memory_order_acq_rel);
        if (was == kSleeping) {
            syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        } else if (was == kPolling) {
            u64 one = 1;
            (void)!write(pollFd_, &one, sizeof(one));
        }
    }
    bool done() const { return state_.load(std::memory_order_acquire) == kDone; }
    // The caller is about to wait in poll() with wakeFd among its
    // descriptors; false when the wait is over already.
    bool beginPoll(int wakeFd)
    {
        pollFd_ = wakeFd;
        u32 expected = kWaiting;
        return state_.compare_exchange_strong(expected, kPolling, std::memory_order_acq_rel);
    }
    // The poll() is over; false when the wait was completed meanwhile (the
    // completion's signal on wakeFd is consumed, so the next wait of the
    // thread does not see it).
    bool endPoll()
    {
        u32 expected = kPolling;
        if (state_.compare_exchange_strong(expected, kWaiting, std::memory_order_acq_rel)) {
            return true;
        }
        u64 count = 0;
        (void)!read(pollFd_, &count, sizeof(count));
        return false;
    }
    s32 await(MsgRecord *&rec)
    {
        u32 expected = kWaiting;
        if (state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) {
            while (state_.load(std::memory_order_acquire) == kSleeping) {
                syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
            }
        }
        rec = rec_;
        return result_;
    }

private:
    static constexpr u32 kWaiting = 0;
    static constexpr u32 kSleeping = 1;
    static constexpr u32 kDone = 2;
    static constexpr u32 kPolling = 3;
    std::atomic<u32> state_{kWaiting};
    int pollFd_ = -1;
    s32 result_ = RPM_ACK_TIMEOUT;
    MsgRecord *rec_ = nullptr;
};

#endif
