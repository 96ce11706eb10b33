/*
 * Sends one dirty-flag block to the store and blocks the caller until the answer arrives.
 * setVornDirtyFlagSync checks and serialises the block, sends it from the current messaging
 * endpoint and sleeps on a SyncWait; onAnswer reads the reply and wakes it. The two sides share
 * the SyncWait through separate shared pointers, so whichever finishes last frees it.
 */
#include "outside/dirtyflags/dirtyflags.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "outside/dirtyflags/dirty_flag_store.h"
#include "outside/dirtyflags/dirtyflags_seam.h"
#include "outside/nodefabric/nodefabric.h"
#include "platform/byte_order.h"

namespace {

struct SyncWait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool stored = false;
};

void onAnswer(s32 result, void *ackMsg, void *context)
{
    // The context is the caller's share of the wait; it may have given up.
    auto *holder = static_cast<std::shared_ptr<SyncWait> *>(context);
    // Copy the share before deleting its holder; otherwise the wait could be freed while it is
    // still used below.
    std::shared_ptr<SyncWait> wait = *holder;
    delete holder;
    RPM_INFO_S info{};
    // Success needs a delivered reply of exactly 28 bytes whose first word is
    // DIRTY_FLAG_RESULT_OK; a refusal, a time-out or an odd length leaves stored false.
    bool stored = result == RPM_ACK_OK && ackMsg != nullptr && getRpmInfo(ackMsg, &info) == 0 &&
                  info.rpmLen == DIRTY_FLAG_ANSWER_LEN &&
                  getU32(static_cast<const u8 *>(ackMsg)) == DIRTY_FLAG_RESULT_OK;
    if (ackMsg != nullptr) {
        freeRemoteProcessMsg(ackMsg);
    }
    {
        // Both flags change under the mutex the waiter tests them with, so the wake-up cannot be
        // lost.
        std::lock_guard<std::mutex> lock(wait->mu);
        wait->done = true;
        wait->stored = stored;
    }
    wait->cv.notify_all();
}

std::atomic<DirtyFlagWriteFunc> s_writeForTest{nullptr};

} // namespace

void setDirtyFlagWriteForTest(DirtyFlagWriteFunc func) { s_writeForTest.store(func); }

extern "C" s32 setVornDirtyFlagSync(const VORN_DIRTY_FLAG_VALID_S *dirtyFlag)
{
    if (dirtyFlag == nullptr || !dirtyFlagBlockValid(*dirtyFlag)) {
        return -1;
    }
    if (DirtyFlagWriteFunc write = s_writeForTest.load()) {
        return write(dirtyFlag);
    }
    FabricEndpoint *ep = currentFabric();
    if (ep == nullptr) {
        return -1;
    }
    void *msg = allocRemoteProcessMsg(CLS_MON_DIRTY_FLAG_LEN);
    if (msg == nullptr) {
        return -1;
    }
    u8 *out = static_cast<u8 *>(msg);
    for (u32 row = 0; row < CLS_MON_DIRTY_ROW_NUM; ++row) {
        for (u32 node = 0; node < CLS_MON_DIRTY_NODE_NUM; ++node) {
            // Row by row: row 1, node 2 goes to byte 1 * 8 + 2 = 10.
            out[row * CLS_MON_DIRTY_NODE_NUM + node] = dirtyFlag->flagBitMap[row][node];
        }
    }
    RPM_HEAD_INFO_S head{};
    head.dNid = ep->config()->monitorNode;
    head.dSid = DIRTY_FLAG_STORE_SID;
    head.dPid = DIRTY_FLAG_STORE_PID;
    head.sPid = DIRTY_FLAG_STORE_PID;
    head.msgTimeOut = DIRTY_FLAG_SYNC_TIMEOUT;
    head.opCode = DIRTY_FLAG_OP_SET;
    head.msglen = CLS_MON_DIRTY_FLAG_LEN;
    auto wait = std::make_shared<SyncWait>();
    ASYNC_RPM_CONTEXT_S ctx{onAnswer, new std::shared_ptr<SyncWait>(wait)};
    if (sendRemoteProcessMsg(&head, msg, &ctx) != 0) {
        // A refused send never calls back: the context is still ours.
        delete static_cast<std::shared_ptr<SyncWait> *>(ctx.pAsynContext);
        return -1;
    }
    // The transport always answers an accepted request (with a time-out at
    // worst); the extra margin only guards against a stuck library.
    std::unique_lock<std::mutex> lock(wait->mu);
    wait->cv.wait_for(lock, std::chrono::seconds(DIRTY_FLAG_SYNC_TIMEOUT + 10), [&] { return wait->done; });
    // The lock is held again here, so both flags come from the same answer.
    return wait->done && wait->stored ? 0 : -1;
}
