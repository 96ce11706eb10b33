// Test support of the consensus engine: the server callbacks the library takes
// from the program, a loopback node message library, and a one-member instance
// with its log in a private directory.
#ifndef VORN_BALLOT_PAXOS_ENGINE_TEST_SUPPORT_H
#define VORN_BALLOT_PAXOS_ENGINE_TEST_SUPPORT_H

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ballot/lib/paxos_timer.h"
#include "ballot/net/paxos_msg_adapter.h"
#include "ballot/net/paxos_msg_adapter_seam.h"
#include "ballot/paxos.h"
#include "ballot/wire/paxos_serialize.h"
#include "ballot/worker/paxos_instance_manage.h"
#include "outside/nodefabric/archive.h"
#include "platform/test_tmpdir.h"

inline std::atomic<uint16_t> g_testServState{2};

extern "C" uint16_t getVornServState(void)
{
    return g_testServState;
}

extern "C" bool isVornServOnUpgrade(void)
{
    return false;
}

namespace engine_test {

// Loopback node messages: allocations are exact-size heap blocks, so a read
// past a message's end is caught by the address sanitizer.
struct FakeKelt {
    static inline std::atomic<int> allocs{0};
    static inline std::atomic<int> frees{0};
    static inline std::atomic<int> sends{0};
    static inline KELT_RECV_FUNC recv = nullptr;
    static inline std::mutex lock;
    // Never destroyed: the library's dispatch thread may still free messages
    // while the test program's statics are torn down at exit.
    static inline std::map<KELT_MESSAGE *, u32> &lengths = *new std::map<KELT_MESSAGE *, u32>;

    static s32 registerPid(u16, KELT_RECV_FUNC f)
    {
        recv = f;
        return 0;
    }
    static s32 unRegisterPid(u16)
    {
        recv = nullptr;
        return 0;
    }
    static KELT_MESSAGE *messageAlloc(u32 length)
    {
        if (length < KELT_MSG_HEAD_LEN) {
            return nullptr;
        }
        auto *m = static_cast<KELT_MESSAGE *>(calloc(1, length));
        std::lock_guard<std::mutex> g(lock);
        lengths[m] = length;
        allocs++;
        return m;
    }
    // Sees every message sent (before it is dropped), when set.
    static inline std::function<void(const KELT_MESSAGE *m)> onSend;
    static s32 messageSend(KELT_MESSAGE *m)
    {
        sends++;
        if (onSend) {
            onSend(m);
        }
        messageFree(m);
        return 0;
    }
    static s32 messageFree(KELT_MESSAGE *m)
    {
        {
            std::lock_guard<std::mutex> g(lock);
            if (lengths.erase(m) == 0) {
                return -1;
            }
        }
        frees++;
        free(m);
        return 0;
    }
    static s32 setMessagePriority(KELT_MESSAGE *, u32)
    {
        return 0;
    }
    static u32 getMessageLength(KELT_MESSAGE *m)
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = lengths.find(m);
        return it == lengths.end() ? 0 : it->second;
    }
    static const PAXOS_MSG_OPS_S *ops()
    {
        static const PAXOS_MSG_OPS_S o = {registerPid, unRegisterPid, messageAlloc, messageSend,
                                          messageFree, setMessagePriority, getMessageLength};
        return &o;
    }
    // Delivers payload as if the consensus process of node srcNid (sid 2,
    // as the test maps name it) had sent it.
    static void deliver(uint16_t srcNid, const void *payload, u32 len)
    {
        deliverFrom(PAXOS_NODE_MSG_INFO_S{srcNid, 2, PAXOS_MODULE_PID}, payload, len);
    }
    // Delivers payload as the transport names src its sender.
    static void deliverFrom(PAXOS_NODE_MSG_INFO_S src, const void *payload, u32 len)
    {
        KELT_MESSAGE *m = messageAlloc(KELT_MSG_HEAD_LEN + len);
        m->sNid = src.Nid;
        m->sSid = src.Sid;
        m->sPid = src.Pid;
        m->dPid = PAXOS_MODULE_PID;
        memcpy(KELT_MSG_DATA(m), payload, len);
        KELT_MODULE_MSG_CB(m);
    }
    static int outstanding()
    {
        std::lock_guard<std::mutex> g(lock);
        return static_cast<int>(lengths.size());
    }
};

// Stands in for the other members of a leader's map during its recovery:
// each answers COLLECT with the LAST of an empty log and RECOVERY_COMMIT with
// COMMIT_ACK, so a leader with members that run nowhere can start.
struct EmptyPeers {
    EmptyPeers() { FakeKelt::onSend = answer; }
    ~EmptyPeers() { FakeKelt::onSend = nullptr; }
    EmptyPeers(const EmptyPeers &) = delete;
    EmptyPeers &operator=(const EmptyPeers &) = delete;

    static void answer(const KELT_MESSAGE *m)
    {
        const void *msg = KELT_MSG_DATA(m);
        PAXOS_MSG_SERIALIZE_S h{};
        paxosMsgHeaderRead(msg, &h);
        uint32_t kind = h.vorn_msg_command;
        if (kind != PAXOS_MSG_COLLECT && kind != PAXOS_MSG_RECOVERY_COMMIT) {
            return;
        }
        ARCHIVE_OBJ_S *slot = nullptr;
        PAXOS_MSG_OP_COLLECT_S c{};
        PAXOS_MSG_OP_RECOVERY_COMMIT_S rc{};
        int32_t r = kind == PAXOS_MSG_COLLECT ? paxosGetArchiveRecoveryCollectInfo(&slot, msg, &c)
                                              : paxosGetArchiveRecoveryCommitInfo(&slot, msg, &rc);
        if (slot != nullptr) {
            freeArchiveObj(slot);
        }
        if (r != 0) {
            return;
        }
        PAXOS_NODE_INFO_S self{{m->dNid, 2, PAXOS_MODULE_PID}, static_cast<uint32_t>(m->dNid) + 1};
        PAXOS_ENGINE_INSTANCE_S peer{};
        peer.stNodemapInfo.clusterId = h.vorn_msg_iid;
        peer.stNodemapInfo.selfInfo = &self;
        peer.uiAcceptedEpoch = kind == PAXOS_MSG_COLLECT ? c.uiAcceptedEpoch : rc.uiAcceptedEpoch;
        peer.ullLastCommitted = rc.ullLastCommitted;
        PAXOS_UNCOMMITTED_VALUE none{};
        PAXOS_MSG_SERIALIZE_S *reply = paxosSerializeMsgMalloc(
            &peer, kind == PAXOS_MSG_COLLECT ? PAXOS_MSG_LAST : PAXOS_MSG_COMMIT_ACK, &none);
        if (reply != nullptr) {
            // Received like any message: queued for the dispatch thread.
            FakeKelt::deliver(m->dNid, reply, paxosSerializeMsgSize(reply));
            paxosSerializeMsgFree(reply);
        }
    }
};

// The library started once for the whole test program, over the loopback.
class LibraryEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        paxosMsgSeamSetOps(FakeKelt::ops());
        ASSERT_EQ(paxosGlobalInit(), 0);
    }
};

// Waits until pred holds; the limit is generous because the tests run in
// parallel under the sanitizers on small machines, and only a failing test
// ever waits that long.
// Whether the timer with this id is still on the pending list.
inline bool pending(uint32_t timerId)
{
    uint16_t slots[PAXOS_MAX_TIMER_NUM];
    int64_t deltas[PAXOS_MAX_TIMER_NUM];
    int n = paxosTimerSeamPending(slots, deltas, PAXOS_MAX_TIMER_NUM);
    for (int i = 0; i < n; i++) {
        if (slots[i] == (timerId & 0xFFFF)) {
            return true;
        }
    }
    return false;
}

template <typename Pred>
bool waitFor(Pred pred, int ms = 30000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// What came back through the callbacks, per context.
struct Results {
    std::mutex lock;
    std::condition_variable cv;
    std::map<uintptr_t, int> perContext;
    std::map<uintptr_t, uint32_t> resultOf;
    std::map<uintptr_t, version_t> versionOf;
    std::map<version_t, std::string> learned;
    int starts = 0;
    int startResult = -1;
    int stops = 0;
    int hungs = 0;
    int failures = 0;
    uint32_t failureCode = 0;
    std::function<void(uintptr_t)> onCommit;

    int proposedBack()
    {
        std::lock_guard<std::mutex> g(lock);
        int n = 0;
        for (auto &kv : perContext) {
            n += kv.second;
        }
        return n;
    }
};

// Each instance's results, by instance id.
inline Results *g_resultsById[PAXOS_MAX_INSTANCE_NUM] = {};
inline version_t g_snapshot = 0;

inline int32_t cbProposed(int32_t id, version_t v, uint32_t r, void *value, uint32_t, void *ctx)
{
    auto key = reinterpret_cast<uintptr_t>(ctx);
    std::function<void(uintptr_t)> hook;
    {
        std::lock_guard<std::mutex> g(g_resultsById[id]->lock);
        g_resultsById[id]->perContext[key]++;
        g_resultsById[id]->resultOf[key] = r;
        g_resultsById[id]->versionOf[key] = v;
        hook = g_resultsById[id]->onCommit;
    }
    free(value);
    if (hook) {
        hook(key);
    }
    g_resultsById[id]->cv.notify_all();
    return 0;
}

inline int32_t cbLearned(int32_t id, version_t v, uint32_t, void *value, uint32_t size, void *)
{
    {
        std::lock_guard<std::mutex> g(g_resultsById[id]->lock);
        g_resultsById[id]->learned[v] = std::string(static_cast<char *>(value), size);
    }
    paxosFreeProposal(value);
    return 0;
}

inline int32_t cbSnapshot(int32_t, version_t *v)
{
    *v = g_snapshot;
    return 0;
}

inline int32_t cbFailure(int32_t id, uint32_t code)
{
    std::lock_guard<std::mutex> g(g_resultsById[id]->lock);
    g_resultsById[id]->failures++;
    g_resultsById[id]->failureCode = code;
    return 0;
}

inline int32_t cbStart(int32_t id, uint32_t r, void *)
{
    std::lock_guard<std::mutex> g(g_resultsById[id]->lock);
    g_resultsById[id]->starts++;
    g_resultsById[id]->startResult = static_cast<int>(r);
    g_resultsById[id]->cv.notify_all();
    return 0;
}

inline int32_t cbStop(int32_t id, uint32_t, void *)
{
    std::lock_guard<std::mutex> g(g_resultsById[id]->lock);
    g_resultsById[id]->stops++;
    g_resultsById[id]->cv.notify_all();
    return 0;
}

inline int32_t cbHung(int32_t id, uint32_t, void *)
{
    std::lock_guard<std::mutex> g(g_resultsById[id]->lock);
    g_resultsById[id]->hungs++;
    return 0;
}

inline PAXOS_CALLBACK_S callbacks()
{
    PAXOS_CALLBACK_S cb{};
    cb.proposeCallbackNoNeedFree = cbProposed;
    cb.proposeCallbackNeedFree = cbLearned;
    cb.getSnapshotVersion = cbSnapshot;
    cb.paxosConsultFailure = cbFailure;
    return cb;
}

// A configured and initialised instance with its log in a private directory.
class Instance {
public:
    // sqlite keeps the log in the store's database form instead of log files;
    // nvram gives the instance an NVRAM directory of its own to move its log to.
    // splitNum: versions per log file before it rotates (200 and up; 0 is the
    // library's default).
    Instance(uint32_t clusterId, PAXOS_NODE_ROLE_S role = LEADER, uint32_t members = 1, bool sqlite = false,
             bool nvram = false, uint32_t splitNum = 0)
    {
        for (uint32_t i = 0; i < members; i++) {
            nodes[i] = {{static_cast<uint16_t>(i), 2, PAXOS_MODULE_PID}, i + 1};
        }
        EXPECT_EQ(paxosCreate(&id), 0);
        if (id > 0) {
            g_resultsById[id] = &results;
        }
        EXPECT_EQ(paxosRegisterCb(id, callbacks()), 0);
        PAXOS_INIT_PARAM_S map{clusterId, members, nodes, &nodes[0], &nodes[0], role};
        EXPECT_EQ(paxosConf(id, map), 0);
        logPath = dir.path() + "/paxos_db";
        PAXOS_INIT_SET_PARAM_S set{};
        set.logPath = logPath.data();
        set.save2Disk = true;
        set.sync = false;
        set.fileBufSize = 1 << 16;
        set.fileFillupSize = 1 << 16;
        set.setFileSplitNum = splitNum;
        set.dbChoseSqlite = sqlite;
        if (nvram) {
            std::string nvramDir = dir.path() + "/nvram";
            EXPECT_EQ(mkdir(nvramDir.c_str(), 0700), 0);
            nvramPath = nvramDir + "/paxos_db";
            set.nvramLogPath = nvramPath.data();
        }
        EXPECT_EQ(paxosInit(id, set), 0);
    }
    ~Instance()
    {
        stop();
        paxosDestroy(id);
        if (id > 0) {
            g_resultsById[id] = nullptr;
        }
    }
    int start()
    {
        int r = paxosStart(id, cbStart, nullptr);
        if (r != 0) {
            return r;
        }
        std::unique_lock<std::mutex> l(results.lock);
        results.cv.wait_for(l, std::chrono::seconds(30), [&] { return results.starts > 0; });
        return results.startResult;
    }
    void stop()
    {
        int before = 0;
        {
            std::lock_guard<std::mutex> g(results.lock);
            before = results.stops;
        }
        if (paxosStop(id, cbStop, nullptr) == 0) {
            // This stop's answer, not an earlier one's.
            std::unique_lock<std::mutex> l(results.lock);
            results.cv.wait_for(l, std::chrono::seconds(30), [&] { return results.stops > before; });
        }
    }
    int propose(uintptr_t ctx, size_t size = 16)
    {
        void *buf = malloc(size);
        memset(buf, static_cast<int>('a' + ctx % 26), size);
        int r = paxosProposeValue(id, buf, static_cast<uint32_t>(size), reinterpret_cast<void *>(ctx));
        if (r != 0) {
            free(buf);
        }
        return r;
    }
    PAXOS_ENGINE_INSTANCE_S *engine() { return paxosGetEngineInstance(id); }

    zult_test::TempDir dir;
    std::string logPath;
    std::string nvramPath;
    PAXOS_NODE_INFO_S nodes[PAXOS_MAX_NODE_NUM]{};
    Results results;
    int32_t id = -1;
};

}  // namespace engine_test

#endif
