// The agent's record, shared by its start and stop, its command tables and its
// output functions.
#ifndef VORN_PLATFORM_CONSOLE_AGENT_CORE_H
#define VORN_PLATFORM_CONSOLE_AGENT_CORE_H

#include <netinet/in.h>
#include <semaphore.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/console_agent.h"
#include "platform/console_msg.h"

namespace diag {

enum EntryState : u32 {
    ENTRY_FREE = 0,
    ENTRY_REGISTERED = 1,
    ENTRY_FILLING = 2,
    ENTRY_UNREGISTERING = 5,
};

struct CmdEntry {
    std::atomic<u32> state{ENTRY_FREE};
    std::atomic<u64> users{0};  // threads using the entry right now
    DbgCmdRegInfo info{};
};

using CmdTable = std::array<CmdEntry, DBG_MAX_CMD_NUM>;

enum ThreadState : u32 {
    THRD_RUNNING = 1,
    THRD_STOPPING = 2,
    THRD_ENDED = 3,
};

enum CmdSlotState : u32 {
    CMD_IDLE = 0,
    CMD_RUNNING = 2,
    CMD_WAIT_INPUT = 3,
};

constexpr u32 kCmdThreads = 4;
constexpr u32 kOutputBufLen = 32768;
constexpr u32 kInputLen = 64;
constexpr u32 kMaxTextLen = DIAG_MSG_MAX_DATA_LEN - 1;  // characters per output message

struct CmdThread {
    sem_t sem;
    u64 lastCmdMs = 0;
    std::atomic<u32> thrdState{THRD_ENDED};
    std::atomic<u32> slotState{CMD_RUNNING};
    sockaddr_in from{};
    DiagMsg cmd{};
    std::mutex inputLock;  // input, hasInput and the change out of waiting
    std::condition_variable inputReady;
    bool hasInput = false;
    char input[kInputLen] = {};
    DiagMsg send{};
    DiagArgs args{};
    char out[kOutputBufLen] = {};
    u32 outLen = 0;
};

struct Agent {
    std::atomic<u32> agentId{0};  // 0 while the agent is not started
    char name[32] = {};
    int socket = -1;
    sockaddr_in server{};
    sockaddr_in from{};
    u32 generation = 0;  // the start generation the agent's threads belong to
    std::mutex tableLock;
    CmdTable console;
    CmdTable cli;
    std::array<CmdThread, kCmdThreads> thrd;
    DiagMsg recvBuf{};
    DiagMsg sendBuf{};
    std::atomic<bool> keepAliveRunning{false};
    std::atomic<bool> recvRunning{false};
};

extern Agent &g_agent;
// The command-thread index of the calling thread, -1 outside command threads.
extern thread_local int t_cmdThreadIndex;

bool agentStarted();
bool generationChanged();
// The calling command thread's record, or null outside a command context.
CmdThread *currentCmdThread();
CmdTable &tableOf(const CmdThread &t);

// Registered entry of a name with its use count raised, or null; release with
// releaseEntry.
CmdEntry *acquireEntry(CmdTable &table, const char *name, bool registeredOnly);
void releaseEntry(CmdEntry *entry);

// Runs the command in the thread's record and reports its end.
void runCommand(CmdThread &t);
void flushOutput(CmdThread &t);
int sendData(CmdThread &t, const char *data, u32 length);
void sendCmdDone(CmdThread &t);

}  // namespace diag

#endif
