// Start and stop of the agent and its threads: keep-alive, receive and four
// command threads.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "platform/clock.h"
#include "platform/console_agent_core.h"
#include "platform/console_log.h"
#include "platform/console_seam.h"
#include "platform/console_server.h"
#include "platform/thread.h"

namespace diag {

Agent &g_agent = *new Agent;  // never destroyed: detached threads may still look at it
// Slot number in g_agent.thrd on a command thread, -1 on every other thread; currentCmdThread
// relies on it.
thread_local int t_cmdThreadIndex = -1;

namespace {

constexpr u32 kKeepAliveMs = 3000;
// Step of the waiting loops, and so roughly the delay before a sleeping loop notices a new
// generation.
constexpr u32 kPollMs = 100;
constexpr u32 kDispatchWaitMs = 40000;
// A start count that reaches this value stays there: further starts no longer raise it and stops
// no longer lower it, so the agent then keeps running.
constexpr u32 kRefCountMax = 0xFFFFFFFFu;

// Start record: successful starts are counted; every agent thread belongs to a
// generation and ends when the generation moves on.
std::mutex s_startLock;
// Read and changed only under s_startLock.
u32 s_refCount = 0;
// Atomic because the agent's threads compare it without taking s_startLock.
std::atomic<u32> s_generation{0};

// Takes the id from g_agent, so agentId must be set before a message is built and cleared only
// after the logout.
void initHead(DiagMsg &msg, u8 type, u8 option)
{
    diag_initMsgHead(&msg.head);
    msg.head.msgType = type;
    msg.head.msgOption = option;
    msg.head.agentid = g_agent.agentId.load();
}

// The name travels without a terminator; dataLen alone gives its length.
void setNameData(DiagMsg &msg)
{
    size_t len = strnlen(g_agent.name, sizeof(g_agent.name));
    memcpy(msg.data, g_agent.name, len);
    msg.head.dataLen = static_cast<u16>(len);
}

// The message is built once and sent again every 3 s. Sleeping in 100 ms steps rather than 3 s
// lets a stop be noticed quickly.
void *keepAliveThread(void *)
{
    DiagMsg alive{};
    initHead(alive, DIAG_MSG_ALIVE, DIAG_ALIVE_AGENT);
    setNameData(alive);
    u32 id = alive.head.agentid;
    u64 last = 0;
    while (!generationChanged()) {
        u64 now = diag_getmillisec();
        // last == 0 makes the first message go out at once.
        if (last == 0 || now - last >= kKeepAliveMs) {
            diag_sendSocket(g_agent.socket, &g_agent.server, &alive);
            last = now;
        }
        ZULT_msleep(kPollMs);
    }
    DIAG_LOG(DBG_LOG_INFO, "Keep alive thread tid: %d initId: %u exit success", static_cast<int>(ZULT_GetTid()), id);
    // stopThreads waits for this flag before the socket is closed, so it is cleared after the last
    // use of the agent.
    g_agent.keepAliveRunning = false;
    return nullptr;
}

// Gives a command to the first idle command thread; waits while all are busy.
void dispatchCommand(const DiagMsg &msg, const sockaddr_in &from)
{
    for (u32 waited = 0;; waited += kPollMs) {
        for (CmdThread &t : g_agent.thrd) {
            // Reset for each slot, because a failed exchange overwrites it with the state it
            // found.
            u32 idle = CMD_IDLE;
            // The exchange claims the slot, so the command can be written while its thread still
            // sleeps on the semaphore. The post must come after both writes, as it lets the thread
            // read them.
            if (t.slotState.compare_exchange_strong(idle, CMD_RUNNING)) {
                t.cmd = msg;
                t.from = from;
                sem_post(&t.sem);
                return;
            }
        }
        // Checked after a full scan, so the slots are tried at least once. The generation check
        // keeps a stop from waiting out the 40 s.
        if (waited >= kDispatchWaitMs || generationChanged()) {
            DIAG_LOG(DBG_LOG_ERROR, "Diagnose all cmd threads busy, cmd dropped");
            return;
        }
        ZULT_msleep(kPollMs);
    }
}

// Hands the operator's answer to the command that asked this client for it.
void deliverInput(const DiagMsg &msg)
{
    for (CmdThread &t : g_agent.thrd) {
        std::lock_guard<std::mutex> lock(t.inputLock);
        // An answer counts only for a command that is waiting for input from the same client; if
        // none matches, it is dropped.
        if (t.slotState.load() != CMD_WAIT_INPUT || t.cmd.head.clientid != msg.head.clientid) {
            continue;
        }
        // Longer answers are cut to kInputLen - 1 bytes to leave room for the terminator.
        size_t n = std::min<size_t>(msg.head.dataLen, kInputLen - 1);
        memcpy(t.input, msg.data, n);
        t.input[n] = '\0';
        t.hasInput = true;
        t.inputReady.notify_all();
        return;
    }
}

void *recvThread(void *)
{
    u32 id = g_agent.agentId.load();
    while (!generationChanged()) {
        sockaddr_in from{};
        // A failed receive only leads back to the loop condition, where a stop is noticed.
        if (diag_recvSocket(g_agent.socket, &from, &g_agent.recvBuf, 0) != 0) {
            continue;
        }
        if (diag_isSocketAddrEqual(&from, &g_agent.server) != 0) {
            continue;  // only the console server speaks to the agent
        }
        g_agent.from = from;
        if (g_agent.recvBuf.head.msgType == DIAG_MSG_COMMAND) {
            dispatchCommand(g_agent.recvBuf, from);
        } else if (g_agent.recvBuf.head.msgType == DIAG_MSG_PROMPT) {
            deliverInput(g_agent.recvBuf);
        }
    }
    DIAG_LOG(DBG_LOG_INFO, "Socket recv thread tid: %d initId: %u exit success", static_cast<int>(ZULT_GetTid()), id);
    g_agent.recvRunning = false;
    return nullptr;
}

void *cmdThread(void *argument)
{
    // The slot number is passed inside the pointer value itself, so there is no argument to keep
    // alive or free.
    auto index = static_cast<u32>(reinterpret_cast<uintptr_t>(argument));
    CmdThread &t = g_agent.thrd[index];
    DIAG_LOG(DBG_LOG_INFO, "diag_agentCmdThread: %u tid: %d initId: %u begin running", index,
             static_cast<int>(ZULT_GetTid()), g_agent.agentId.load());
    t_cmdThreadIndex = static_cast<int>(index);
    for (;;) {
        // From here dispatchCommand may claim the slot again, so everything about the previous
        // command must be finished.
        t.slotState = CMD_IDLE;
        // A signal can interrupt the wait without a post; going on then would run a command that
        // was not handed over.
        while (sem_wait(&t.sem) != 0 && errno == EINTR) {
        }
        // The post may come from stopThreads instead of dispatchCommand. A command handed over
        // just before a stop is not run.
        if (generationChanged() || t.thrdState.load() != THRD_RUNNING) {
            break;
        }
        runCommand(t);
    }
    DIAG_LOG(DBG_LOG_INFO, "Cmd exec thread: %u tid: %d initId: %u exit success", index,
             static_cast<int>(ZULT_GetTid()), g_agent.agentId.load());
    t_cmdThreadIndex = -1;
    t.thrdState = THRD_ENDED;
    return nullptr;
}

// Needs the open socket and a nonzero agentId, so it runs before closeAgent and before the id is
// cleared.
void logoutAgent()
{
    DiagMsg request{};
    initHead(request, DIAG_MSG_CONTROL, DIAG_CTRL_AGENT_LOGOUT);
    diag_logout(g_agent.socket, &g_agent.server, &request);
}

// Stops every thread of the agent (the generation has moved on) and waits.
void stopThreads(u32 started)
{
    for (;;) {
        bool allEnded = true;
        // Only slots whose thread was created are waited for; the others are marked THRD_RUNNING
        // too, but nothing would ever end them.
        for (u32 i = 0; i < started; ++i) {
            CmdThread &t = g_agent.thrd[i];
            if (t.thrdState.load() != THRD_ENDED) {
                allEnded = false;
                t.thrdState = THRD_STOPPING;
                sem_post(&t.sem);
            }
        }
        if (allEnded) {
            break;
        }
        ZULT_msleep(kPollMs);
    }
    // Both threads use the socket, so they must be gone before closeAgent. They end only once
    // s_generation has moved.
    while (g_agent.recvRunning.load() || g_agent.keepAliveRunning.load()) {
        ZULT_msleep(kPollMs);
    }
}

// Call only after stopThreads: the semaphores are destroyed here and must have no thread waiting
// on them.
void closeAgent()
{
    shutdown(g_agent.socket, SHUT_RDWR);
    close(g_agent.socket);
    g_agent.socket = -1;
    for (CmdThread &t : g_agent.thrd) {
        sem_destroy(&t.sem);
    }
}

// Starts the agent in a fixed order: tables, generation, socket, name and id, login, then the
// threads. Once a thread creation fails, it logs out, moves the generation, stops what was started
// and clears the id, so a later start begins afresh.
int agentInit(u32 agentId, const char *agentName)
{
    if (agentId == 0 || agentName == nullptr) {
        DIAG_LOG(DBG_LOG_ERROR, "diag_agentInit fail uiCurPid(%u) pAppName(%p)", agentId,
                 static_cast<const void *>(agentName));
        return -1;
    }
    {
        // Every real start empties both command tables, so commands registered earlier are not
        // kept.
        std::lock_guard<std::mutex> lock(g_agent.tableLock);
        for (CmdTable *table : {&g_agent.console, &g_agent.cli}) {
            for (CmdEntry &e : *table) {
                e.state = ENTRY_FREE;
                e.users = 0;
                e.info = DbgCmdRegInfo{};
            }
        }
    }
    // Must precede the threads, which would otherwise see a changed generation and end at once.
    g_agent.generation = s_generation.load();
    if (diag_initSocketAddr(&g_agent.server, diag_getServerPort()) != 0 || diag_initSocket(&g_agent.socket, 0) != 0) {
        return -1;
    }
    // Keeps what follows the last slash: "/opt/bin/app" becomes "app".
    const char *base = strrchr(agentName, '/');
    base = base != nullptr ? base + 1 : agentName;
    memset(g_agent.name, 0, sizeof(g_agent.name));
    strncpy(g_agent.name, base, sizeof(g_agent.name) - 1);
    g_agent.agentId = agentId;

    DiagMsg request{};
    DiagMsg reply{};
    initHead(request, DIAG_MSG_CONTROL, DIAG_CTRL_AGENT_LOGIN);
    setNameData(request);
    if (diag_login(g_agent.socket, &g_agent.server, &request, &reply) != 0) {
        DIAG_LOG(DBG_LOG_ERROR, "Diagnose Agent Login fail");  // the keep-alive registers it later
    }

    for (CmdThread &t : g_agent.thrd) {
        sem_init(&t.sem, 0, 0);
        t.slotState = CMD_RUNNING;  // not idle until its thread waits
        t.thrdState = THRD_RUNNING;
        t.outLen = 0;
        t.hasInput = false;
    }
    // Set before the thread exists, because the thread clears it on exit; setting it afterwards
    // could undo that and leave stopThreads waiting.
    g_agent.keepAliveRunning = true;
    if (ZULT_CreateThread(&keepAliveThread, nullptr, nullptr) != 0) {
        g_agent.keepAliveRunning = false;
        DIAG_LOG(DBG_LOG_ERROR, "Diagnose agent create keep alive thread fail.");
        logoutAgent();
        ++s_generation;
        stopThreads(0);
        closeAgent();
        g_agent.agentId = 0;
        return -1;
    }
    u32 started = 0;
    for (; started < kCmdThreads; ++started) {
        if (ZULT_CreateThread(&cmdThread, reinterpret_cast<void *>(static_cast<uintptr_t>(started)), nullptr) != 0) {
            break;
        }
    }
    // The receive thread comes last, so no command arrives before all command threads exist.
    g_agent.recvRunning = started == kCmdThreads;
    if (started < kCmdThreads || ZULT_CreateThread(&recvThread, nullptr, nullptr) != 0) {
        g_agent.recvRunning = false;
        DIAG_LOG(DBG_LOG_ERROR, "Diagnose agent create cmd thread fail.");
        logoutAgent();
        ++s_generation;
        stopThreads(started);
        closeAgent();
        g_agent.agentId = 0;
        return -1;
    }
    DIAG_LOG(DBG_LOG_INFO, "Diagnose agent init success. agentId: %u agentName: %s", agentId, g_agent.name);
    return 0;
}

// The caller holds s_startLock and has already moved s_generation; without that, stopThreads would
// wait forever for the receive and keep-alive loops.
int agentDestroy()
{
    ZULT_msleep(kPollMs);
    logoutAgent();
    stopThreads(kCmdThreads);
    closeAgent();
    DIAG_LOG(DBG_LOG_INFO, "Diagnose agent exit. agentId: %u agentName: %s", g_agent.agentId.load(), g_agent.name);
    g_agent.agentId = 0;
    return 0;
}

}  // namespace

bool agentStarted() { return g_agent.agentId.load() != 0; }

// Compares the global counter with the number the agent took over in agentInit; they differ from
// the moment a stop begins.
bool generationChanged() { return s_generation.load() != g_agent.generation; }

CmdThread *currentCmdThread()
{
    if (t_cmdThreadIndex < 0 || t_cmdThreadIndex >= static_cast<int>(kCmdThreads)) {
        return nullptr;
    }
    return &g_agent.thrd[static_cast<size_t>(t_cmdThreadIndex)];
}

}  // namespace diag

extern "C" {

// Only the first start does the work; later calls ignore their arguments and just raise the count.
// A failed start leaves the count at 0, so the next call tries again.
int DBG_DiagnoseAgentInit(u32 agentId, const char *agentName)
{
    std::lock_guard<std::mutex> lock(diag::s_startLock);
    if (diag::s_refCount != 0) {
        if (diag::s_refCount != diag::kRefCountMax) {
            ++diag::s_refCount;
        }
        return 0;
    }
    if (diag_initServerMain() != 0) {
        return -1;
    }
    if (diag::agentInit(agentId, agentName) != 0) {
        return -1;
    }
    ++diag::s_refCount;
    return 0;
}

// Only the stop that matches the first start ends the agent: after two starts, the first call
// lowers the count to 1 and the second to 0. The lock is held until the threads have ended, so a
// new start cannot overlap them.
int DBG_DiagnoseAgentDestroy(u32)
{
    std::lock_guard<std::mutex> lock(diag::s_startLock);
    if (diag::s_refCount == 0 || diag::s_refCount == diag::kRefCountMax) {
        return 0;
    }
    if (--diag::s_refCount != 0) {
        return 0;
    }
    ++diag::s_generation;
    return diag::agentDestroy();
}

}
