// Test doubles of publication's neighbours: a controlled clock, a consensus
// log of byte values per database, and a recorder of sent messages.
#ifndef VORN_SERVER_PUBLISH_PUB_TEST_SUPPORT_H
#define VORN_SERVER_PUBLISH_PUB_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/core/serv_facts.h"
#include "server/proto/arch_ack.h"
#include "server/proto/arch_pubsub.h"
#include "server/proto/arch_set_op.h"
#include "server/proto/clock_test_support.h"
#include "server/publish/pub_engine.h"
#include "server/publish/pub_env.h"
#include "server/publish/pub_queue.h"
#include "server/publish/sub_registry.h"

namespace pubtest {

// One accepted send. The double never calls done itself: a test plays the subscriber by calling
// done with a result, an answer and this context, which also settles who frees the context.
struct Sent {
    std::string site;
    u16 nodeId;
    u16 sid;
    u64 opcode;
    std::vector<u8> body;  // the serialised archive
    VornPubAckFunc done;
    void *context;
};

struct World {
    std::mutex lock;
    // Milliseconds; installWorld feeds the test clock this value times 1,000,000, so 1000 is read
    // there as 1,000,000,000.
    u64 nowMs = 1000;  // the clock the tests move
    std::vector<Sent> sent;
    // Stays in force until changed: any value but 0 makes each send fail with it, and nothing is
    // recorded.
    s32 sendResult = 0;                        // what the next sends answer
    std::map<s32, std::map<u64, std::vector<u8>>> log;  // db -> version -> value
    // Set apart from maxVersion so that a test can let the applied state lag behind consensus.
    std::map<s32, u64> applied;                // db -> applied version
    std::map<s32, u64> maxVersion;             // db -> consensus version
    u16 senderNode = 3;
    u16 senderSid = 7;
    std::string senderSite = "siteA";
};

// A function-local static in an inline function is one object for the whole program, so the
// capture-free lambdas below and the tests share the same world.
inline World &world()
{
    static World s_world;
    return s_world;
}

// Asks for the length first and sizes the buffer to it; the archive itself stays with the caller.
inline std::vector<u8> serialise(ARCHIVE_OBJ_S *a)
{
    u32 len = 0;
    (void)getArchiveObjLen(a, &len);
    std::vector<u8> out(len);
    (void)serArchiveObj(a, out.data(), len);
    return out;
}

// Installs the doubles; every test starts from an empty world and registry.
inline void installWorld()
{
    World &w = world();
    {
        std::lock_guard<std::mutex> g(w.lock);
        w.sent.clear();
        w.log.clear();
        w.applied.clear();
        w.maxVersion.clear();
        w.sendResult = 0;
        w.nowMs = 1000;
    }
    VornInstLookup lookup;
    lookup.storeTypeById = [](s32) { return VORN_INST_STORE_DISK; };
    lookup.readableById = [](s32) { return VORN_INST_READABLE; };
    (void)registerVornInstLookup(lookup);
    // The clock of the world, for every subsystem of the test.
    useTestClock([]() -> u64 { return world().nowMs * 1000000; }, nullptr);
    VornPubEnv env;
    env.isTableInCheckIndex = [](s32, const char *) { return true; };
    // Only epoch 0 passes as current, so a test provokes a stale session by using any other epoch.
    env.checkSessionEpoch = [](const char *, u16, u16, u64 e) { return e == 0 ? 0 : -1; };
    // The map's operator[] inserts 0 for a database no test has set, so an unknown database reads
    // as version 0 and not as an error. The applied version below behaves the same way.
    env.getPaxosMaxVersion = [](s32 db, u64 *v) {
        std::lock_guard<std::mutex> g(world().lock);
        *v = world().maxVersion[db];
        return 0;
    };
    env.getDbRealSnapshotVersionById = [](s32 db, u64 *v) {
        std::lock_guard<std::mutex> g(world().lock);
        *v = world().applied[db];
        return 0;
    };
    env.readPaxosLog = [](s32 db, u64 version, void **value, u32 *length) {
        std::lock_guard<std::mutex> g(world().lock);
        auto &l = world().log[db];
        auto it = l.find(version);
        // A version that was never logged is reported as not existing and leaves both outputs
        // untouched, which lets a test create a hole in the log just by skipping a version.
        if (it == l.end()) {
            return (s32)PAXOS_ERROR_READ_DB_NOT_EXIST;
        }
        // The reader gets its own malloc copy, to be returned through freeLog below, so the
        // world's log can change or be cleared while the copy is in use.
        void *copy = malloc(it->second.size());
        memcpy(copy, it->second.data(), it->second.size());
        *value = copy;
        *length = (u32)it->second.size();
        return 0;
    };
    env.freeLog = [](void *v) { free(v); };
    env.send = [](const char *site, u16 nodeId, u16 sid, ARCHIVE_OBJ_S *a, u64 opcode, VornPubAckFunc done,
                  void *context) {
        std::lock_guard<std::mutex> g(world().lock);
        // Failing before the record is made matches the real contract: the context stays with the
        // caller and no completion will come for it.
        if (world().sendResult != 0) {
            return world().sendResult;
        }
        // The archive is serialised now because the sender may free it as soon as this returns;
        // keeping the pointer would leave the test with freed memory.
        world().sent.push_back({site, nodeId, sid, opcode, serialise(a), done, context});
        return 0;
    };
    env.getMsgSender = [](void *, u16 *n, u16 *s, char site[32]) {
        World &w = world();
        *n = w.senderNode;
        *s = w.senderSid;
        // Clearing all 32 bytes and copying at most 31 keeps the name terminated even when it is
        // cut.
        memset(site, 0, 32);
        strncpy(site, w.senderSite.c_str(), 31);
        return 0;
    };
    registerVornPubEnv(env);
    // The registry is reset under g_pubMutex, the lock vornFinsPubMg also holds when it tears the
    // registry down. Exit comes before init so that subscriptions of an earlier test are gone.
    std::lock_guard<std::mutex> g(g_pubMutex);
    vornExitSubRegister();
    vornInitSubRegister();
}

// The result borrows the table pointer without copying the name, so the string must outlive it;
// string literals do.
inline SubInfo subInfo(const char *site, u16 node, u16 sid, s32 db, const char *table, u64 pubVer = 0,
                       u64 curVer = 0)
{
    SubInfo s {};
    strncpy(s.siteName, site, sizeof(s.siteName) - 1);
    s.nodeId = node;
    s.sessionId = sid;
    s.dbId = db;
    s.tableName = const_cast<char *>(table);
    s.pubVersion = pubVer;
    s.secondVersion = curVer;
    s.pubName = VORN_DB_DEFAULT_NAME;
    return s;
}

// Registers directly in the registry at the given versions.
inline SubRegInfo *addSub(const char *site, u16 node, u16 sid, s32 db, const char *table, u64 version,
                          u64 lastPub = 0)
{
    SubMgDbInfo *d = vornGetSubMgDbInfoByDbid(db, lastPub);
    SubMgTabInfo *t = vornGetSubMgTabInfoByTab(d, table);
    // The one version fills both pubVersion and secondVersion, so the subscriber starts with no
    // gap between them; lastPub goes to the database record instead.
    SubInfo s = subInfo(site, node, sid, db, table, version, version);
    if (vornAddRegSubInfo(t, &s, 1) != 0) {
        return nullptr;
    }
    return vornFindSubInfobySid(t, site, node, sid);
}

inline SubRegInfo *findSub(s32 db, const char *table, const char *site, u16 node, u16 sid)
{
    return vornFindSubInfobySid(vornFindSubMgTabInfoByTab(vornFindSubMgDbInfoByDbid(db), table), site, node, sid);
}

// A logged write that changed the given tables (comma-free list).
inline std::vector<u8> writeOf(std::initializer_list<const char *> tables)
{
    ARCHIVE_OBJ_S *a = createArchiveObj();
    // Each name gets a fixed slot of 64 zeroed bytes, so with two tables the second starts at byte
    // 64. Copying at most 63 bytes leaves every slot its terminator.
    std::vector<char> names(tables.size() * 64, '\0');
    size_t i = 0;
    for (const char *t : tables) {
        strncpy(&names[i++ * 64], t, 63);
    }
    (void)addTableNameToArch(a, names.data(), (u32)tables.size());
    std::vector<u8> out = serialise(a);
    freeArchiveObj(a);
    return out;
}

inline void logWrite(s32 db, u64 version, std::initializer_list<const char *> tables)
{
    std::lock_guard<std::mutex> g(world().lock);
    world().log[db][version] = writeOf(tables);
}

// The 16 is the code of the publication message being answered. As with gapAck, the new archive
// belongs to the caller until it is passed to a completion as its answer.
inline ARCHIVE_OBJ_S *normalAck(s32 result) { return createAckArchive(result, 16); }

inline ARCHIVE_OBJ_S *gapAck(s64 version)
{
    ARCHIVE_OBJ_S *a = createArchiveObj();
    (void)OArchiveStartObjOper(a, 68);
    (void)OArchiveRedoAck(a, 0, version);
    return a;
}

// The published version (item 18 of the last record) of a sent publication.
inline u64 publishedVersion(const Sent &s)
{
    ARCHIVE_OBJ_S *a = deserArchiveObj(s.body.data(), (u32)s.body.size());
    if (a == nullptr) {
        return ~0ull;
    }
    s32 db = 0;
    char *table = nullptr;
    // The start value of all ones is the same one returned for an unreadable archive, so a record
    // that leaves the version unset is not mistaken for version 0.
    u64 v17 = 0, v18 = ~0ull;
    (void)mvArchiveObjLastOperPos(a);
    (void)IArchivePubInfo(a, &db, &table, &v17, &v18);
    freeArchiveObj(a);
    return v18;
}

// The database id and table of a publication-invalid notice; db -1 when it
// cannot be read.
inline std::pair<s32, std::string> invalidNotice(const Sent &s)
{
    ARCHIVE_OBJ_S *a = deserArchiveObj(s.body.data(), (u32)s.body.size());
    if (a == nullptr) {
        return {-1, ""};
    }
    s32 db = 0;
    char *table = nullptr;
    std::pair<s32, std::string> out {-1, ""};
    if (IArchivePubInvalidNotify(a, &db, &table) == 0 && table != nullptr) {
        // The name is copied into the string before the archive is freed, so the result does not
        // depend on the archive's memory.
        out = {db, table};
    }
    freeArchiveObj(a);
    return out;
}

// The swap empties the record, so the next call returns only later sends. It also lets a test call
// the completions without holding the lock, which a completion that sends again would need.
inline std::vector<Sent> takeSent()
{
    std::lock_guard<std::mutex> g(world().lock);
    std::vector<Sent> out;
    out.swap(world().sent);
    return out;
}

// Tests that run the engine: the doubles installed, the publication and
// retry queues made for each test, and the publication queue worked off as
// the publication thread would.
class PubEngineFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        installWorld();
        ASSERT_EQ(initServPubQueue(), 0);
        ASSERT_EQ(initServRetryPubQueue(), 0);
    }
    void TearDown() override
    {
        exitServPubQueue();
        exitServRetryPubQueue();
    }
    static void drainPubQueue()
    {
        // The bound is far above the queue's 1024 places and ends the loop even if processing
        // keeps adding entries. Only the blocking queue is worked off; entries of "VARAZ"
        // databases and retry contexts stay where they are.
        for (int i = 0; i < 10000; i++) {
            PubQueueEntry *e = fetchPubContextFromPubQueue();
            if (e == nullptr) {
                return;
            }
            (void)vornProcPub((s32)e->dbId, e->logVersion, e->data, e->dataLen);
            // vornProcPub only borrows the data, so the entry is freed here whatever the result
            // was.
            freePubQueueEntry(e);
        }
    }
};

}  // namespace pubtest

#endif
