// A consensus binding that tests control: instance ids from a counter, the
// highest version per instance, calls recorded, chosen calls failing, and
// asynchronous answers given from threads of their own.
#ifndef VORN_SERVER_STORAGE_PAXOS_FAKE_TEST_SUPPORT_H
#define VORN_SERVER_STORAGE_PAXOS_FAKE_TEST_SUPPORT_H

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/storage/instance/force_sync_list.h"
#include "server/storage/paxos_binding.h"
#include "server/storage/storage_test_support.h"

namespace storage_test {

// All state is static, as the binding's slots are plain function pointers and their lambdas can
// capture nothing; it therefore outlives a test, and the fixture resets it before each one. The
// mutex is not recursive and record and answerLater take it themselves, so the lambdas call them
// only after leaving their own locked block.
struct FakePaxos {
    static inline std::mutex lock;
    static inline s32 nextId = 1;
    static inline std::set<s32> live;         // created, not destroyed
    static inline std::set<s32> started;
    static inline std::map<s32, u64> maxVersion;
    static inline std::vector<std::string> calls;
    static inline s32 failCreateAt = -1;      // fail the n-th create (0-based)
    static inline s32 creates = 0;
    static inline std::set<s32> failAsyncStart;  // instance ids whose start is refused at once
    static inline s32 failReconfAt = -1;
    static inline s32 reconfs = 0;
    static inline std::vector<std::thread> answers;

    static void reset()
    {
        std::lock_guard<std::mutex> g(lock);
        nextId = 1;
        live.clear();
        started.clear();
        maxVersion.clear();
        calls.clear();
        failCreateAt = -1;
        creates = 0;
        failAsyncStart.clear();
        failReconfAt = -1;
        reconfs = 0;
        clearForceSyncList();
    }
    static void joinAnswers()
    {
        for (auto &t : answers) {
            t.join();
        }
        // Only joined threads may be dropped here: destroying a std::thread that is still joinable
        // ends the process.
        answers.clear();
    }
    static void record(const std::string &call)
    {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back(call);
    }
    // The answer may arrive before the calling slot has even returned, so the context must stay
    // valid until it is answered.
    static void answerLater(WaitContext *context, s32 result)
    {
        std::lock_guard<std::mutex> g(lock);
        answers.emplace_back([context, result] { ntfWaitContextRet(context, result); });
    }

    static VornPaxosBinding binding()
    {
        // Slots not replaced below, such as the log moves and the cluster event, keep their absent
        // answers.
        VornPaxosBinding b = absentPaxosBinding();
        b.createPaxosInstance = [](const VornPaxosCallbacks *cb, const PaxosInstLogParam *p, const DbInstInfo *,
                                   s32 *id) {
            {
                std::lock_guard<std::mutex> g(lock);
                // A create without callbacks fails before the counter moves. With failCreateAt at
                // 1, the first create gets id 1, the second fails with id -1, and the third gets
                // id 2, since a failure uses up no id.
                if (cb == nullptr || cb->getSnapshotVersion == nullptr || creates++ == failCreateAt) {
                    *id = -1;
                    return -1;
                }
                *id = nextId++;
                live.insert(*id);
            }
            // Configured (its members) and initialised with the log options.
            record("init " + std::to_string(*id) + " " + p->logPath + " nvram=" + std::to_string(p->bIsNvramInst));
            return 0;
        };
        b.confPaxosInstance = [](DbMediaType, s32 id, s32) { return id > 0 ? 0 : -1; };
        // Waiting starts and stops answer at once; the others answer later.
        b.startPaxosInstance = [](s32 id, WaitContext *c) {
            {
                std::lock_guard<std::mutex> g(lock);
                // An unknown instance is refused in both forms, while failAsyncStart applies only
                // to starts with a context. A refused start queues no answer, so its context is
                // not notified.
                if (live.count(id) == 0 || (c != nullptr && failAsyncStart.count(id) != 0)) {
                    return c != nullptr ? 408 : -1;
                }
                started.insert(id);
            }
            if (c != nullptr) {
                answerLater(c, 0);
            }
            return 0;
        };
        b.stopPaxosInstance = [](s32 id, WaitContext *c) {
            {
                std::lock_guard<std::mutex> g(lock);
                started.erase(id);
            }
            // A waiting stop checks only the sign of the id; one with a context is taken for any
            // id and answered 0.
            if (c == nullptr) {
                return id < 0 ? -1 : 0;
            }
            answerLater(c, 0);
            return 0;
        };
        b.finiPaxosInstance = [](s32 id) {
            record("fini " + std::to_string(id));
            std::lock_guard<std::mutex> g(lock);
            started.erase(id);
            // Erasing tells whether the instance was live, so destroying the same id twice gives 0
            // and then -1.
            return live.erase(id) == 1 ? 0 : -1;
        };
        // Only the reconfigurations that answer later are asked of it.
        b.reConfPaxosInstance = [](DbMediaType, s32 id, s32, u32, WaitContext *c) {
            if (c == nullptr) {
                return -1;
            }
            {
                std::lock_guard<std::mutex> g(lock);
                // Counts from 0 the calls that carry a context; the refused one leaves no "reconf"
                // entry and gets no answer.
                if (reconfs++ == failReconfAt) {
                    return 408;
                }
            }
            record("reconf " + std::to_string(id));
            std::lock_guard<std::mutex> g(lock);
            // "reconf" is recorded before this thread exists and "answer" before the context is
            // notified, so a woken caller finds both in calls, in that order. The 20 ms pause
            // leaves time for other calls to be recorded in between.
            answers.emplace_back([id, c] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                record("answer " + std::to_string(id));
                ntfWaitContextRet(c, 0);
            });
            return 0;
        };
        b.shrinkConfPaxosInst = [](DbMediaType, s32 id, s32, u32 rollback) {
            record((rollback != 0 ? "rollback " : "shrink ") + std::to_string(id));
            return 0;
        };
        b.paxosGetMaxVersion = [](s32 id, u64 *out) {
            std::lock_guard<std::mutex> g(lock);
            // An unknown instance is an error, whereas a live one without an entry in maxVersion
            // reports version 0.
            if (live.count(id) == 0) {
                return 115;
            }
            *out = maxVersion.count(id) != 0 ? maxVersion[id] : 0;
            return 0;
        };
        return b;
    }
};

// Storage with the fake consensus bound (binding_, which a test may change and
// bind again); answers still on their threads are joined at the end.
class FakePaxosTest : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        FakePaxos::reset();
        binding_ = FakePaxos::binding();
        // The table gets a copy, so a later change to binding_ takes effect only when it is bound
        // again.
        setPaxosBinding(&binding_);
    }
    void TearDown() override
    {
        // Joined before storage is torn down, as a late answer still notifies a wait context.
        FakePaxos::joinAnswers();
        StorageTest::TearDown();
    }

    VornPaxosBinding binding_ {};
};

}  // namespace storage_test

#endif
