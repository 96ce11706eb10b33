// ballot_node: one node running the consensus library alone. It proposes a
// number of values, records every value the library hands back as applied in
// its apply file, and answers the server callbacks from that file.
//
//   ballot_node --dir DIR --config FILE [--node N] [--cluster C] [--count K]
//               [--size BYTES] [--hold] [--fresh-apply] [--members M]
//               [--leader L] [--window W] [--first-id I] [--log-split N]
//               [--safe-region N]
//
// With --members M the nodes 0..M-1 are the members and node L leads: the
// leader proposes the K values, the others apply what the rounds commit until
// they hold K versions. --node and --leader default to the configuration's
// node id and master, so every node of a cluster can run the same command and
// a new master written there makes a restarted node follow it. --window W
// keeps at most W proposals in flight (0: all at once); the leader then
// prints the commit latencies. --first-id I numbers the leader's values
// from I (default: the leader's node id times 1,000,000,000), so a later
// leader's values are told apart from an earlier one's. --log-split N puts N
// versions in each log file and --safe-region N keeps the newest N versions
// when old files are removed (200..10000 and 100..10000; the defaults are
// the library's for one member, 10000 each for more).
//
// --hold keeps running after the proposals (for kill tests); --fresh-apply
// starts a new apply file, so the library hands back what the kept log files
// still hold (versions older than those went with removed files).
//
// Like the server, every node (the leader while it proposes as well) removes
// the log files its apply file no longer needs once it has started, and again
// as its applied version moves on, for as long as it runs: a node killed again
// and again before it applies many versions still sheds what earlier runs left.
#include <ctype.h>
#include <errno.h>
#include <getopt.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ballot/paxos.h"
#include "outside/keltmsg/keltmsg.h"
#include "outside/nodefabric/node_config.h"
#include "tools/ballot_node/apply_file.h"
#include "tools/ballot_node/apply_queue.h"
#include "tools/ballot_node/log_remover.h"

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
// The apply runs on a thread of its own, off the engine's callback thread.
ApplyQueue *g_applyQueue = nullptr;
// Told of each applied version once the node has started (under g_lock).
LogRemover *g_remover = nullptr;
int g_startResult = -1;
uint64_t g_committed = 0;
uint64_t g_failed = 0;
uint64_t g_replayed = 0;
uint64_t g_learned = 0;
// Submit times of the proposals in flight, by proposal id, and the latencies
// of those committed (microseconds).
std::vector<uint64_t> g_submitUs;
uint64_t g_firstId = 0;
std::vector<uint64_t> g_latencyUs;
uint64_t g_lastCommitUs = 0;
bool g_stopped = false;
bool g_applyBroken = false;

uint64_t nowUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

int32_t onProposed(int32_t, version_t version, uint32_t result, void *value, uint32_t size, void *)
{
    std::lock_guard<std::mutex> l(g_lock);
    if (result == 0) {
        g_committed++;
        uint64_t pid = valueId(std::string_view(static_cast<const char *>(value), size));
        g_lastCommitUs = nowUs();
        if (pid >= g_firstId && pid - g_firstId < g_submitUs.size() && g_submitUs[pid - g_firstId] != 0) {
            g_latencyUs.push_back(g_lastCommitUs - g_submitUs[pid - g_firstId]);
        }
        g_applyQueue->push(version, value, size, &free);
    } else {
        g_failed++;
        free(value);
    }
    g_cv.notify_all();
    return 0;
}

int32_t onLearned(int32_t, version_t version, uint32_t result, void *value, uint32_t size, void *)
{
    std::lock_guard<std::mutex> l(g_lock);
    if (result == 0) {
        g_applyQueue->push(version, value, size, &paxosFreeProposal);
        if (g_startResult < 0) {
            g_replayed++;
        } else {
            g_learned++;
        }
        g_cv.notify_all();
    } else {
        paxosFreeProposal(value);
    }
    return 0;
}

int32_t snapshotVersion(int32_t, version_t *version)
{
    std::lock_guard<std::mutex> l(g_lock);
    *version = g_applyQueue->lastVersion();
    return 0;
}

// What a failure of the library came from, when a log write failed: the
// user sees "the log disk is full" rather than a bare result code.
std::string failureCause(int32_t id)
{
    int err = paxosGetLastLogError(id);
    if (err == 0) {
        return "";
    }
    return std::string(": log write failed: ") + strerror(err) + (err == ENOSPC ? " (the log disk is full)" : "");
}

int32_t consultFailure(int32_t id, uint32_t code)
{
    fprintf(stderr, "consult failure %u%s\n", code, failureCause(id).c_str());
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
    bool nodeGiven = false;
    uint32_t members = 1;
    uint16_t leader = 0;
    bool leaderGiven = false;
    uint64_t window = 0;
    uint64_t firstId = 0;
    bool firstIdGiven = false;
    uint32_t logSplit = 0;    // 0: the default
    uint32_t safeRegion = 0;  // 0: the default
};

// Values of different leaders are told apart by their ids.
constexpr uint64_t kIdsPerLeader = 1000000000ULL;

// The sid every node's process listens on, as the server's does. Members
// accept consensus messages only from the sid and module their map names,
// so the map and the listening sid must be this one value.
constexpr uint16_t kNodeSid = 2;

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

const char kUsage[] = "usage: ballot_node --dir DIR --config FILE [--node N] [--cluster C] [--count K] "
                      "[--size BYTES] [--hold] [--fresh-apply] [--members M] [--leader L] [--window W] "
                      "[--first-id I] [--log-split N] [--safe-region N]\n";

enum class Parsed { RUN, HELP, BAD };

// The options, or HELP, or BAD with *why naming the word that is wrong.
Parsed parse(int argc, char **argv, Options *o, std::string *why)
{
    static const option longs[] = {{"dir", required_argument, nullptr, 'd'},   {"config", required_argument, nullptr, 'c'},
                                   {"node", required_argument, nullptr, 'n'},  {"cluster", required_argument, nullptr, 'k'},
                                   {"count", required_argument, nullptr, 'p'}, {"size", required_argument, nullptr, 's'},
                                   {"hold", no_argument, nullptr, 'o'},        {"fresh-apply", no_argument, nullptr, 'f'},
                                   {"members", required_argument, nullptr, 'm'},
                                   {"leader", required_argument, nullptr, 'l'},
                                   {"window", required_argument, nullptr, 'w'},
                                   {"first-id", required_argument, nullptr, 'i'},
                                   {"log-split", required_argument, nullptr, 'g'},
                                   {"safe-region", required_argument, nullptr, 'r'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    // The messages are ours: getopt's own would not say which value is bad.
    opterr = 0;
    int c;
    int index = -1;
    auto bad = [&](const std::string &text) {
        *why = text;
        return Parsed::BAD;
    };
    auto badValue = [&]() { return bad("bad value for --" + std::string(longs[index].name) + ": " + optarg); };
    while ((c = getopt_long(argc, argv, ":h", longs, &index)) != -1) {
        switch (c) {
            case 'h': return Parsed::HELP;
            case 'd': o->dir = optarg; break;
            case 'c': o->config = optarg; break;
            case 'n':
                if (!number(optarg, UINT16_MAX, &o->node)) {
                    return badValue();
                }
                o->nodeGiven = true;
                break;
            case 'm':
                if (!number(optarg, PAXOS_MAX_NODE_NUM, &o->members) || o->members == 0) {
                    return badValue();
                }
                break;
            case 'l':
                if (!number(optarg, UINT16_MAX, &o->leader)) {
                    return badValue();
                }
                o->leaderGiven = true;
                break;
            case 'w':
                if (!number(optarg, UINT32_MAX, &o->window)) {
                    return badValue();
                }
                break;
            case 'i':
                if (!number(optarg, UINT64_MAX / 2, &o->firstId)) {
                    return badValue();
                }
                o->firstIdGiven = true;
                break;
            case 'g':
                if (!number(optarg, 10000, &o->logSplit) || o->logSplit < 200) {
                    return badValue();
                }
                break;
            case 'r':
                if (!number(optarg, 10000, &o->safeRegion) || o->safeRegion < 100) {
                    return badValue();
                }
                break;
            case 'k':
                if (!number(optarg, UINT32_MAX, &o->cluster)) {
                    return badValue();
                }
                break;
            case 'p':
                if (!number(optarg, UINT64_MAX / 2, &o->count)) {
                    return badValue();
                }
                break;
            case 's':
                if (!number(optarg, UINT32_MAX, &o->size) || o->size < 8) {
                    return badValue();
                }
                break;
            case 'o': o->hold = true; break;
            case 'f': o->freshApply = true; break;
            case ':': return bad(std::string(argv[optind - 1]) + " needs a value");
            default:
                // optopt names an unknown short option; a long one is the word itself.
                return bad("unknown option " +
                           (optopt != 0 ? std::string("-") + static_cast<char>(optopt) : std::string(argv[optind - 1])));
        }
        index = -1;
    }
    if (optind < argc) {
        return bad("unexpected word " + std::string(argv[optind]));
    }
    if (o->dir.empty() || o->config.empty()) {
        return bad("--dir and --config are needed");
    }
    return Parsed::RUN;
}

// At start, and every this many applied values after, the log files the
// apply file no longer needs are removed.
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
    std::string why;
    Parsed parsed = parse(argc, argv, &o, &why);
    if (parsed == Parsed::HELP) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (parsed == Parsed::BAD) {
        fprintf(stderr, "ballot_node: %s\n%s", why.c_str(), kUsage);
        return 2;
    }
    std::string applyPath = o.dir + "/apply";
    if (o.freshApply) {
        rename(applyPath.c_str(), (applyPath + ".old").c_str());
    }
    if (!g_apply.open(applyPath)) {
        return fail("apply file", 0);
    }
    // Applied versions wake the main thread, which waits for them. The queue
    // lives as long as the process: the library may call back until it ends.
    g_applyQueue = new ApplyQueue(g_apply, [] {
        std::lock_guard<std::mutex> l(g_lock);
        if (g_remover != nullptr) {
            g_remover->applied(g_applyQueue->lastVersion());
        }
        g_cv.notify_all();
    });
    setNodeConfigPath(o.config);
    if (!o.nodeGiven || !o.leaderGiven) {
        NodeConfig conf;
        std::string error;
        if (readNodeConfigFile(o.config, conf, error) != 0) {
            fprintf(stderr, "ballot_node: %s\n", error.c_str());
            return 2;
        }
        o.node = o.nodeGiven ? o.node : conf.nodeId;
        o.leader = o.leaderGiven ? o.leader : conf.masterId;
    }
    if (o.node >= o.members || o.leader >= o.members) {
        fprintf(stderr, "ballot_node: node %u and leader %u must be among the %u members\n", o.node, o.leader,
                o.members);
        return 2;
    }
    if (!o.firstIdGiven) {
        o.firstId = o.leader * kIdsPerLeader;
    }
    bool leading = o.node == o.leader;
    if (messageInit(o.node, kNodeSid) != 0) {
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
    std::vector<PAXOS_NODE_INFO_S> nodes(o.members);
    for (uint32_t k = 0; k < o.members; k++) {
        nodes[k] = {{static_cast<uint16_t>(k), kNodeSid, PAXOS_MODULE_PID}, k};
    }
    PAXOS_INIT_PARAM_S map{o.cluster, o.members, nodes.data(), &nodes[o.node], &nodes[o.leader],
                           leading ? LEADER : ACCEPTOR};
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
    if (o.members > 1) {
        // A member that was away may lag by up to this many versions and still
        // catch up from the leader's log (the node has no snapshot to copy).
        set.setSafeLogRegionSize = 10000;
        set.setFileSplitNum = 10000;
    }
    set.setFileSplitNum = o.logSplit != 0 ? o.logSplit : set.setFileSplitNum;
    set.setSafeLogRegionSize = o.safeRegion != 0 ? o.safeRegion : set.setSafeLogRegionSize;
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
            fprintf(stderr, "ballot_node: start failed (%d)%s\n", g_startResult, failureCause(id).c_str());
            return 1;
        }
        // Lives as long as the process: the apply thread may report to it
        // until the end.
        g_remover = new LogRemover(kRemoveLogsEvery, g_applyQueue->lastVersion(), [id] { removeOldLogs(id); });
    }
    if (leading) {
        std::lock_guard<std::mutex> l(g_lock);
        g_submitUs.assign(o.count, 0);
        g_firstId = o.firstId;
    }
    for (uint64_t i = 0; leading && i < o.count; i++) {
        if (o.window != 0) {
            std::unique_lock<std::mutex> l(g_lock);
            g_cv.wait(l, [&] { return i - (g_committed + g_failed) < o.window; });
        }
        {
            std::lock_guard<std::mutex> l(g_lock);
            g_submitUs[i] = nowUs();
        }
        std::string v = makeValue(o.firstId + i, o.size);
        void *buf = malloc(v.size());
        memcpy(buf, v.data(), v.size());
        while ((r = paxosProposeValue(id, buf, static_cast<uint32_t>(v.size()), nullptr)) == PAXOS_ERROR_QUEUE_FULL) {
            usleep(1000);
        }
        if (r != 0) {
            free(buf);
            fprintf(stderr, "ballot_node: paxosProposeValue failed (%d)%s\n", r, failureCause(id).c_str());
            return 1;
        }
    }
    {
        std::unique_lock<std::mutex> l(g_lock);
        // The leader waits for its proposals' results, the others until they
        // have applied as many versions.
        auto done = [&] {
            return leading ? g_committed + g_failed >= o.count : g_applyQueue->lastVersion() >= o.count;
        };
        g_cv.wait(l, done);
        l.unlock();
        // Everything handed back so far is in the apply file before it is
        // reported, and before the log files it makes unneeded are removed.
        g_applyBroken = !g_applyQueue->flush() || g_applyBroken;
        removeOldLogs(id);
        l.lock();
        printf("committed %llu failed %llu learned %llu last %llu\n", (unsigned long long)g_committed,
               (unsigned long long)g_failed, (unsigned long long)g_learned,
               (unsigned long long)g_applyQueue->lastVersion());
        if (leading && !g_latencyUs.empty()) {
            std::sort(g_latencyUs.begin(), g_latencyUs.end());
            size_t n = g_latencyUs.size();
            uint64_t spanUs = std::max<uint64_t>(1, g_lastCommitUs - g_submitUs[0]);
            printf("latency p50_us %llu p99_us %llu per_s %llu\n", (unsigned long long)g_latencyUs[n / 2],
                   (unsigned long long)g_latencyUs[std::min(n - 1, n * 99 / 100)],
                   (unsigned long long)(g_committed * 1000000ULL / spanUs));
        }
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
    g_applyQueue->flush();
    return g_failed == 0 ? 0 : 1;
}
