// The module's start-up and its four threads: two publication threads (one
// per publication queue) and two retry threads (one per retry queue).
#include <atomic>
#include <thread>

#include "server/proto/vorn_log.h"
#include "server/publish/pub_ack.h"
#include "server/publish/pub_engine.h"
#include "server/publish/pub_queue.h"

std::atomic<u8> g_pubRunFlag {0};
std::atomic<u8> g_retrypubRunFlag {0};

namespace {
// Stop flags: nothing sets them, the threads live as long as the process.
std::atomic<u8> g_pubhreadExitFlag {0};
std::atomic<u8> g_retrypubhreadExitFlag {0};
// Longest real-time wait of a retry thread before it looks at its held-back
// contexts again.
constexpr u32 VORN_RETRY_WAIT_MS = 100;
constexpr u32 VORN_IDLE_WAIT_MS = 10;

void pubLoop(u8 blocking)
{
    while (g_pubhreadExitFlag.load() == 0) {
        if (g_pubRunFlag.load() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(VORN_IDLE_WAIT_MS));
            continue;
        }
        blocking ? waitPubQueueSem() : waitUnBlockPubQueueSem();
        (void)vornGetPubContextToPubNotify(blocking);
    }
}

void retryLoop(u8 blocking)
{
    while (g_retrypubhreadExitFlag.load() == 0) {
        if (g_retrypubRunFlag.load() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(VORN_IDLE_WAIT_MS));
            continue;
        }
        waitRetryQueue(blocking, VORN_RETRY_WAIT_MS);
        // Everything due now, then wait again.
        for (u32 n = retryQueueDepth(blocking); n > 0; n--) {
            (void)vornRetryPubNotify(blocking);
        }
    }
}

bool startDetached(void (*loop)(u8), u8 blocking)
{
    try {
        std::thread(loop, blocking).detach();
        return true;
    } catch (...) {
        return false;
    }
}

struct PubInitStep {
    s32 (*init)();
    s32 (*exit)();
};

const PubInitStep g_vornServPubInitTable[] = {
    {vornInitSubRegister, vornExitSubRegister},
    {initServPubQueue, exitServPubQueue},
    {initServRetryPubQueue, exitServRetryPubQueue},
    {initpubThread, nullptr},
    {initpubRetryThread, nullptr},
};
}  // namespace

s32 initpubThread()
{
    if (!startDetached(pubLoop, 1)) {
        VORN_LOG_ERR("VORN_PUB_SERV:Fail to create thread for Pub on server!");
        return -1;
    }
    if (!startDetached(pubLoop, 0)) {
        VORN_LOG_ERR("VORN_PUB_SERV:Fail to create unblock thread for Pub on server!");
        return -1;
    }
    return 0;
}

s32 initpubRetryThread()
{
    if (!startDetached(retryLoop, 1) || !startDetached(retryLoop, 0)) {
        VORN_LOG_ERR("VORN_PUB_SERV:Fail to create thread for RETRY PUB on server!");
        return -1;
    }
    return 0;
}

s32 initVornServPub()
{
    constexpr s32 steps = (s32)(sizeof(g_vornServPubInitTable) / sizeof(g_vornServPubInitTable[0]));
    for (s32 i = 0; i < steps; i++) {
        const PubInitStep &step = g_vornServPubInitTable[i];
        if (step.init == nullptr) {
            VORN_LOG_INFO("VORN_PUB_SERV:vorn server pub init flow(step %d) is NULL, pass it.", i);
            continue;
        }
        if (step.init() != 0) {
            VORN_LOG_WARN("VORN_PUB_SERV:vorn server pub init flow(step %d) exec fail.", i);
            for (s32 j = i - 1; j >= 0; j--) {
                if (g_vornServPubInitTable[j].exit != nullptr) {
                    (void)g_vornServPubInitTable[j].exit();
                }
            }
            return -1;
        }
        VORN_LOG_INFO("VORN_PUB_SERV:vorn server pub init flow(step %d) exec success.", i);
    }
    VORN_LOG_INFO("VORN_PUB_SERV:vorn server pub init flow exec success.");
    return 0;
}

s32 vornInitPubMg()
{
    if (initVornServPub() != 0) {
        return -1;
    }
    g_pubRunFlag.store(1);
    g_retrypubRunFlag.store(1);
    return 0;
}

s32 vornFinsPubMg()
{
    // The threads have no stop signal; with the run flags down they no
    // longer touch the queues once their current pass ends.
    g_pubRunFlag.store(0);
    g_retrypubRunFlag.store(0);
    std::lock_guard<std::mutex> g(g_pubMutex);
    (void)vornExitSubRegister();
    if (exitServRetryPubQueue() != 0) {
        return -1;
    }
    return exitServPubQueue();
}
