// A controlled consensus library and neighbours for replication's tests: a
// committed log per instance, snapshot counters per instance, and a record of
// what reached the database processors, in order.
#ifndef VORN_SERVER_REPLICATION_REPL_TEST_SUPPORT_H
#define VORN_SERVER_REPLICATION_REPL_TEST_SUPPORT_H

#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "outside/nodefabric/archive.h"
#include "outside/nodefabric/rpm.h"
#include "server/core/serv_facts.h"
#include "server/core/serv_state.h"
#include "server/replication/repl_env.h"

namespace repltest {

// The server's facts and instance lookups as a test answers them: a node
// without a cluster (no members, no master, no online map, ready state) and
// no databases, until the test sets a slot and installs them. The server's
// own answers are back when the scope ends.
struct FactsScope {
    VornServFacts facts;
    VornInstLookup lookup;

    FactsScope()
    {
        facts.runMode = [] { return 0u; };
        facts.role = [] { return (u16)0; };
        facts.featureNvram = [] { return false; };
        facts.featureSepDeploy = [] { return false; };
        facts.clsMasterId = [](u16 *) { return -1; };
        facts.startWorkCanPrint = [] { return false; };
        facts.localNodeId = [] { return (u16)0; };
        facts.servState = [] { return (u16)VORN_READY_STATE; };
        facts.clsNodes = [](VornClsNodes *) { return -1; };
        facts.lastClsNodes = [](VornClsNodes *) { return -1; };
        facts.clsEpoch = [] { return 0u; };
        facts.workNodeNum = [](u32) { return 0u; };
        facts.dbSnapShotEpoch = [] { return 0u; };
        facts.onlineNodeMap = [](u64 *) { return -1; };
        facts.clsWorkMap = [](u64 *) { return -1; };
        facts.monitorMovedOn = [] { return false; };
        install();
    }
    void install()
    {
        (void)setVornServFacts(&facts);
        (void)registerVornInstLookup(lookup);
    }
    ~FactsScope()
    {
        (void)setVornServFacts(nullptr);
        (void)registerVornInstLookup(VornInstLookup {});
    }
};

constexpr u32 kValueItem = 1;

// A committed value: one record whose item holds the instance and version.
inline std::vector<u8> valueBytes(s32 paxosId, u64 version)
{
    ARCHIVE_OBJ_S *a = createArchiveObj();
    a->ops->startRecord(a, 40);
    a->ops->setUint64(a, kValueItem, (static_cast<u64>(paxosId) << 48) | version);
    a->ops->endRecord(a);
    u32 len = 0;
    getArchiveObjLen(a, &len);
    std::vector<u8> out(len);
    serArchiveObj(a, out.data(), len);
    freeArchiveObj(a);
    return out;
}

inline void *mallocValue(s32 paxosId, u64 version, u32 *size)
{
    std::vector<u8> bytes = valueBytes(paxosId, version);
    void *p = malloc(bytes.size());
    memcpy(p, bytes.data(), bytes.size());
    *size = static_cast<u32>(bytes.size());
    return p;
}

// A client's proposed value as the leader holds it: a message of the
// messaging layer.
inline void *msgValue(s32 paxosId, u64 version, u32 *size)
{
    std::vector<u8> bytes = valueBytes(paxosId, version);
    void *p = allocRemoteProcessMsg(static_cast<u32>(bytes.size()));
    memcpy(p, bytes.data(), bytes.size());
    *size = static_cast<u32>(bytes.size());
    return p;
}

inline u64 valueOf(ARCHIVE_OBJ_S *a)
{
    u64 v = 0;
    mvArchiveObjFristOperPos(a);
    a->ops->getUint64(a, kValueItem, &v);
    return v;
}

// One database per instance: db id = instance id + 100.
struct World {
    std::mutex mu;
    std::map<s32, u64> snapshot;                  // per instance
    std::map<s32, u64> diskQueue;                 // per database
    std::map<s32, u64> committed;                 // per instance: versions 1..n readable
    std::set<std::pair<s32, u64>> unreadable;     // log reads that fail with 119
    std::map<s32, std::vector<u64>> applied;      // per database: values in arrival order
    std::map<s32, std::vector<u64>> diskApplied;  // per database: disk copy requests
    u32 fullAnswers = 0;                          // the next inserts without a resolution answer 87
    u32 diskQueueRoom = 1u << 30;                 // disk requests accepted before the queue is full
    u32 readsOutstanding = 0;                     // log copies not yet released
    u32 freedProposals = 0;
    std::vector<std::pair<s32, u64>> released;    // writes that left the in-flight list
    u16 servState = VORN_NORMAL_STATE;

    FactsScope scope;

    static World *&current()
    {
        static World *s_world = nullptr;
        return s_world;
    }

    void install()
    {
        current() = this;
        VornPaxosLib lib;
        lib.paxosReadLog = [](s32 id, u64 version, void **log, u32 *len) -> s32 {
            World *w = current();
            std::lock_guard<std::mutex> g(w->mu);
            if (version == 0 || version > w->committed[id] || w->unreadable.count({id, version}) != 0) {
                return 119;
            }
            *log = mallocValue(id, version, len);
            w->readsOutstanding++;
            return 0;
        };
        lib.paxosFreeLogUsedMemory = [](void *p) {
            if (p != nullptr) {
                World *w = current();
                std::lock_guard<std::mutex> g(w->mu);
                w->readsOutstanding--;
            }
            free(p);
        };
        lib.paxosFreeProposal = [](void *p) {
            World *w = current();
            {
                std::lock_guard<std::mutex> g(w->mu);
                w->freedProposals++;
            }
            free(p);
        };
        installVornPaxosLib(lib);

        scope.lookup.dbIdOfPaxosInst = [](s32 id) { return id + 100; };
        scope.lookup.paxosIdByDbId = [](s32 dbId, s32 *id) {
            *id = dbId - 100;
            return 0;
        };
        scope.facts.servState = [] {
            World *w = current();
            std::lock_guard<std::mutex> g(w->mu);
            return w->servState;
        };
        scope.install();

        VornReplEnv env;
        env.getDbSnapshotVersion = [](s32 id, u64 *v) {
            World *w = current();
            std::lock_guard<std::mutex> g(w->mu);
            *v = w->snapshot[id];
            return 0;
        };
        env.setDbSnapshotVersion = [](s32 id) {
            World *w = current();
            std::lock_guard<std::mutex> g(w->mu);
            w->snapshot[id]++;
            return 0;
        };
        env.getDbSnapshotVersionOfDiskQueue = [](s32 dbId, u64 *v) {
            World *w = current();
            std::lock_guard<std::mutex> g(w->mu);
            *v = w->diskQueue[dbId];
            return 0;
        };
        env.setDbSnapshotVersionOfDiskQueue = [](s32 dbId) {
            World *w = current();
            std::lock_guard<std::mutex> g(w->mu);
            w->diskQueue[dbId]++;
            return 0;
        };
        env.insertDBReqToQueue = [](u32 dbId, u64, u64 version, ARCHIVE_OBJ_S *archive, ARCHIVE_OBJ_S *second,
                                    void *msg, s32, const PaxosResolution *resolution) -> s32 {
            World *w = current();
            std::lock_guard<std::mutex> g(w->mu);
            if (resolution == nullptr && w->fullAnswers > 0) {
                w->fullAnswers--;
                return VORN_ERR_IN_PROCESS;
            }
            u64 v = valueOf(archive);
            EXPECT_EQ(v & 0xFFFFFFFFFFFFULL, version);
            w->applied[static_cast<s32>(dbId)].push_back(v);
            freeArchiveObj(archive);
            freeArchiveObj(second);
            freeRemoteProcessMsg(msg);
            return 0;
        };
        env.queueDiskCopyReq = [](s32 dbId, u64, u64 version, u16, ARCHIVE_OBJ_S *archive) -> s32 {
            World *w = current();
            std::lock_guard<std::mutex> g(w->mu);
            if (w->diskQueueRoom == 0) {
                return VORN_ERR_IN_PROCESS;
            }
            w->diskQueueRoom--;
            EXPECT_EQ(valueOf(archive) & 0xFFFFFFFFFFFFULL, version);
            w->diskApplied[dbId].push_back(version);
            freeArchiveObj(archive);
            return 0;
        };
        env.releaseInFlight = [](s32 dbId, u64 serial) {
            World *w = current();
            std::lock_guard<std::mutex> g(w->mu);
            w->released.push_back({dbId, serial});
        };
        env.leaveService = [] {
            World *w = current();
            std::lock_guard<std::mutex> g(w->mu);
            w->servState = VORN_READY_STATE;
        };
        installVornReplEnv(env);
    }

    ~World()
    {
        installVornReplEnv(VornReplEnv{});
        installVornPaxosLib(VornPaxosLib{});
        current() = nullptr;
    }

    u64 snapshotOf(s32 id)
    {
        std::lock_guard<std::mutex> g(mu);
        return snapshot[id];
    }
    std::vector<u64> appliedVersions(s32 dbId)
    {
        std::lock_guard<std::mutex> g(mu);
        std::vector<u64> out;
        for (u64 v : applied[dbId]) {
            out.push_back(v & 0xFFFFFFFFFFFFULL);
        }
        return out;
    }
};

}  // namespace repltest

#endif
