// ballot_node: one node running the consensus library alone. It proposes a
// number of values, records every value the library hands back as applied in
// its apply file, and answers the server callbacks from that file.
//
//   ballot_node --dir DIR --config FILE [--node N] [--cluster C] [--count K]
//               [--size BYTES] [--hold] [--fresh-apply]
//
// --hold keeps running after the proposals (for kill tests); --fresh-apply
// starts a new apply file, so the library hands back what the kept log files
// still hold (versions older than those went with removed files).
//
// Like the server, the node removes the log files its apply file no longer
// needs as its applied version moves on.
#include <ctype.h>
#include <errno.h>
#include <getopt.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "ballot/paxos.h"
#include "outside/keltmsg/keltmsg.h"
#include "outside/nodefabric/node_config.h"
#include "tools/ballot_node/apply_file.h"

using namespace ballot_node;

// The server's state and upgrade test, which the library takes from the program.
extern "C" uint16_t getVornServState(void)
{
    return 3;
}

extern "C" bool isVornServOnUpgrade(void)
{
    return false;
}

namespace {

std::mutex g_lock;
std::condition_variable g_cv;
ApplyFile g_apply;
int g_startResult = -1;
uint64_t g_committed = 0;
uint64_t g_failed = 0;
uint64_t g_replayed = 0;
bool g_stopped = false;
bool g_applyBroken = false;

void record(version_t v, const void *value, uint32_t size)
{
    std::string_view s(static_cast<const char *>(value), size);
    if (!g_apply.append({v, valueHash(s), valueId(s)})) {
        g_applyBroken = true;
    }
}

int32_t onProposed(int32_t, version_t version, uint32_t result, void *value, uint32_t size, void *)
{
    std::lock_guard<std::mutex> l(g_lock);
    if (result == 0) {
        record(version, value, size);
        g_committed++;
    } else {
        g_failed++;
    }
    free(value);
    g_cv.notify_all();
    return 0;
}

int32_t onLearned(int32_t, version_t version, uint32_t result, void *value, uint32_t size, void *)
{
    std::lock_guard<std::mutex> l(g_lock);
    if (result == 0) {
        record(version, value, size);
        g_replayed++;
    }
    paxosFreeProposal(value);
    return 0;
}

int32_t snapshotVersion(int32_t, version_t *version)
{
    std::lock_guard<std::mutex> l(g_lock);
    *version = g_apply.lastVersion();
    return 0;
}

int32_t consultFailure(int32_t, uint32_t code)
{
    fprintf(stderr, "consult failure %u\n", code);
    return 0;
}

int32_t onStart(int32_t, uint32_t result, void *)
{
    std::lock_guard<std::mutex> l(g_lock);
    g_startResult = static_cast<int>(result);
    g_cv.notify_all();
    return 0;
}

int32_t onStop(int32_t, uint32_t, void *)
{
    std::lock_guard<std::mutex> l(g_lock);
    g_stopped = true;
    g_cv.notify_all();
    return 0;
}

struct Options {
    std::string dir;
    std::string config;
    uint16_t node = 0;
    uint32_t cluster = 7;
    uint64_t count = 0;
    size_t size = 64;
    bool hold = false;
    bool freshApply = false;
};

// A whole decimal number no larger than max; anything else is a usage error
// rather than a silently different value.
template <typename T>
bool number(const char *text, unsigned long long max, T *out)
{
    if (text == nullptr || !isdigit(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > max) {
        return false;
    }
    *out = static_cast<T>(v);
    return true;
}

bool parse(int argc, char **argv, Options *o)
{
    static const option longs[] = {{"dir", required_argument, nullptr, 'd'},   {"config", required_argument, nullptr, 'c'},
                                   {"node", required_argument, nullptr, 'n'},  {"cluster", required_argument, nullptr, 'k'},
                                   {"count", required_argument, nullptr, 'p'}, {"size", required_argument, nullptr, 's'},
                                   {"hold", no_argument, nullptr, 'h'},        {"fresh-apply", no_argument, nullptr, 'f'},
                                   {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "", longs, nullptr)) != -1) {
        switch (c) {
            case 'd': o->dir = optarg; break;
            case 'c': o->config = optarg; break;
            case 'n':
                if (!number(optarg, UINT16_MAX, &o->node)) {
                    return false;
                }
                break;
            case 'k':
                if (!number(optarg, UINT32_MAX, &o->cluster)) {
                    return false;
                }
                break;
            case 'p':
                if (!number(optarg, UINT64_MAX, &o->count)) {
                    return false;
                }
                break;
            case 's':
                if (!number(optarg, UINT32_MAX, &o->size)) {
                    return false;
                }
                break;
            case 'h': o->hold = true; break;
            case 'f': o->freshApply = true; break;
            default: return false;
        }
    }
    return !o->dir.empty() && !o->config.empty() && o->size >= 8;
}

// Every this many applied values the log files the apply file no longer
// needs are removed.
constexpr uint64_t kRemoveLogsEvery = 1000;

// Removes old log files; nothing to remove is the usual answer, not a fault.
void removeOldLogs(int32_t id)
{
    int r = paxosRemoveLogs(id);
    if (r != 0 && r != PAXOS_ERROR_NO_LOG_REMOVED) {
        fprintf(stderr, "ballot_node: paxosRemoveLogs failed (%d)\n", r);
    }
}

int fail(const char *what, int code)
{
    fprintf(stderr, "ballot_node: %s failed (%d)\n", what, code);
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse(argc, argv, &o)) {
        fprintf(stderr, "usage: ballot_node --dir DIR --config FILE [--node N] [--cluster C] [--count K] "
                        "[--size BYTES] [--hold] [--fresh-apply]\n");
        return 2;
    }
    std::string applyPath = o.dir + "/apply";
    if (o.freshApply) {
        rename(applyPath.c_str(), (applyPath + ".old").c_str());
    }
    if (!g_apply.open(applyPath)) {
        return fail("apply file", 0);
    }
    setNodeConfigPath(o.config);
    if (messageInit(o.node, 2) != 0) {
        return fail("messageInit", 0);
    }
    int r = paxosGlobalInit();
    if (r != 0) {
        return fail("paxosGlobalInit", r);
    }
    int32_t id = -1;
    if ((r = paxosCreate(&id)) != 0) {
        return fail("paxosCreate", r);
    }
    PAXOS_CALLBACK_S cb{};
    cb.proposeCallbackNoNeedFree = onProposed;
    cb.proposeCallbackNeedFree = onLearned;
    cb.getSnapshotVersion = snapshotVersion;
    cb.getRealSnapshotVersion = snapshotVersion;
    cb.paxosConsultFailure = consultFailure;
    paxosRegisterCb(id, cb);
    PAXOS_NODE_INFO_S self{{o.node, 2, PAXOS_MODULE_PID}, o.node};
    PAXOS_INIT_PARAM_S map{o.cluster, 1, &self, &self, &self, LEADER};
    if ((r = paxosConf(id, map)) != 0) {
        return fail("paxosConf", r);
    }
    std::string logPath = o.dir + "/paxos_db";
    PAXOS_INIT_SET_PARAM_S set{};
    set.logPath = logPath.data();
    set.save2Disk = true;
    set.sync = true;
    set.fileBufSize = 1 << 20;
    set.fileFillupSize = 1 << 20;
    if ((r = paxosInit(id, set)) != 0) {
        return fail("paxosInit", r);
    }
    if ((r = paxosStart(id, onStart, nullptr)) != 0) {
        return fail("paxosStart", r);
    }
    {
        std::unique_lock<std::mutex> l(g_lock);
        g_cv.wait(l, [] { return g_startResult >= 0; });
        printf("started %d replayed %llu\n", g_startResult, (unsigned long long)g_replayed);
        fflush(stdout);
        if (g_startResult != 0) {
            return 1;
        }
    }
    for (uint64_t i = 0; i < o.count; i++) {
        std::string v = makeValue(i, o.size);
        void *buf = malloc(v.size());
        memcpy(buf, v.data(), v.size());
        while ((r = paxosProposeValue(id, buf, static_cast<uint32_t>(v.size()), nullptr)) == PAXOS_ERROR_QUEUE_FULL) {
            usleep(1000);
        }
        if (r != 0) {
            free(buf);
            return fail("paxosProposeValue", r);
        }
    }
    {
        std::unique_lock<std::mutex> l(g_lock);
        uint64_t removedAt = g_committed;
        while (g_committed + g_failed < o.count) {
            g_cv.wait(l);
            if (g_committed - removedAt >= kRemoveLogsEvery) {
                removedAt = g_committed;
                l.unlock();
                removeOldLogs(id);
                l.lock();
            }
        }
        l.unlock();
        removeOldLogs(id);
        l.lock();
        printf("committed %llu failed %llu last %llu\n", (unsigned long long)g_committed,
               (unsigned long long)g_failed, (unsigned long long)g_apply.lastVersion());
        fflush(stdout);
        if (g_applyBroken) {
            return fail("apply write", 0);
        }
    }
    while (o.hold) {
        pause();
    }
    paxosStop(id, onStop, nullptr);
    {
        std::unique_lock<std::mutex> l(g_lock);
        g_cv.wait(l, [] { return g_stopped; });
    }
    paxosDestroy(id);
    paxosGlobalDestroy();
    return g_failed == 0 ? 0 : 1;
}
