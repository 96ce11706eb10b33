// Commits of one consensus node (the ballot_node path: the library with its
// log store, fsync on, the apply on its own thread) against a raw loop of
// pwrite+fdatasync of the same sizes in the same directory.
//
//   bench_commit [DIR] [rounds] [size in-flight]   (the last two: one configuration only)
//
// Each configuration (value size, proposals in flight) runs in a child
// process of its own, raw loop first. The engine's gathering pause before a
// batch is part of the commit latency reported.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "ballot/paxos.h"
#include "outside/keltmsg/keltmsg.h"
#include "outside/nodefabric/node_config.h"
#include "tools/ballot_node/apply_file.h"
#include "tools/ballot_node/apply_queue.h"

// Compares what one single-node consensus instance pays per committed value with plain pwrite plus
// fdatasync. main forks a child for each configuration, and runConfig there times rawLoop first
// and engineRun second. engineRun starts the library, proposes values and holds back when too many
// are outstanding. The library answers through onProposed, which records the latency, hands the
// value to the apply queue and advances g_done under g_lock, so the proposer can go on. These
// globals are never reset, so engineRun can run once in a process. The two C functions here give
// the fixed answers 3 and false.
extern "C" uint16_t getVornServState(void)
{
    return 3;
}

extern "C" bool isVornServOnUpgrade(void)
{
    return false;
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace ballot_node;

// Results of one side. latencyUs is in the order of issue, perSecond is taken over wall time, and
// cpuUsPerValue is the CPU time of the whole process divided by the number of values.
struct Run {
    std::vector<double> latencyUs;
    double perSecond = 0;
    double cpuUsPerValue = 0;
};

// User plus system time of all threads of the process, so the work of the library's threads and
// the apply thread counts too. Callers use the difference of two readings.
double cpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Takes the vector by value, so sorting leaves the caller's order alone. The rank is cut down to a
// whole index: for 800 samples and p 0.5, 0.5 * 799 = 399.5 gives element 399. No samples give 0.
double percentile(std::vector<double> v, double p)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

Run rawLoop(const std::string &dir, size_t size, int count)
{
    Run run;
    std::string path = dir + "/raw";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string value = makeValue(0, size);
    double cpu0 = cpuSeconds();
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        Clock::time_point s = Clock::now();
        // Write i goes to offset i * size (the fourth 100-byte value at 300), so the file grows
        // with every write and fdatasync has to carry the new file size as well as the data.
        if (pwrite(fd, value.data(), value.size(), static_cast<off_t>(i) * static_cast<off_t>(size)) < 0 ||
            fdatasync(fd) != 0) {
            break;
        }
        run.latencyUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
    }
    run.perSecond = count / std::chrono::duration<double>(Clock::now() - t0).count();
    run.cpuUsPerValue = (cpuSeconds() - cpu0) * 1e6 / count;
    close(fd);
    unlink(path.c_str());
    return run;
}

// --- the engine ----------------------------------------------------------------

std::mutex g_lock;
// Signals two things to engineRun: that g_startResult has been set and that g_done has moved.
std::condition_variable g_cv;
ApplyFile g_applyFile;
// Set by engineRun before the library is initialised, because snapshotVersion and onProposed use
// it without a null check.
ApplyQueue *g_apply = nullptr;
// Send time of each proposal by its index; g_latency is filled at the same index when the proposal
// is answered.
std::vector<Clock::time_point> g_sent;
std::vector<double> g_latency;
// Counts answered proposals, failed ones included, so a failure still frees its place in the
// window and the last wait can end.
uint64_t g_done = 0;
uint64_t g_failed = 0;
// Stays -1 until onStart reports; 0 means that the node started.
int g_startResult = -1;

// Answers one proposal. The context holds the index plus one, so that proposal 0 does not travel
// as a null pointer. The value is the malloc buffer from engineRun: on success it passes to the
// apply queue along with free, on failure it is freed here.
int32_t onProposed(int32_t, version_t version, uint32_t result, void *value, uint32_t size, void *context)
{
    auto index = reinterpret_cast<uintptr_t>(context) - 1;
    // Read before the push and the lock, so neither handing over the value nor waiting for g_lock
    // adds to the latency.
    Clock::time_point now = Clock::now();
    if (result == 0) {
        g_apply->push(version, value, size, &free);
    } else {
        free(value);
    }
    {
        // The latency is stored under the same lock as the count, so once engineRun sees g_done
        // reach count, all latencies are in place.
        std::lock_guard<std::mutex> l(g_lock);
        g_latency[index] = std::chrono::duration<double, std::micro>(now - g_sent[index]).count();
        ++g_done;
        g_failed += result == 0 ? 0 : 1;
    }
    g_cv.notify_all();
    return 0;
}

// Values that arrive through this callback are released with paxosFreeProposal, not free, and are
// not applied.
int32_t onLearned(int32_t, version_t, uint32_t, void *value, uint32_t, void *)
{
    paxosFreeProposal(value);
    return 0;
}

int32_t snapshotVersion(int32_t, version_t *version)
{
    *version = g_apply->lastVersion();
    return 0;
}

int32_t consultFailure(int32_t, uint32_t code)
{
    fprintf(stderr, "consult failure %u\n", code);
    return 0;
}

// Passes the start result to engineRun, which sleeps on g_cv until it is there.
int32_t onStart(int32_t, uint32_t result, void *)
{
    {
        std::lock_guard<std::mutex> l(g_lock);
        g_startResult = static_cast<int>(result);
    }
    g_cv.notify_all();
    return 0;
}

// Brings up a one-node group under dir and commits count values through it. Returns false when a
// set-up step fails or a proposal is refused; proposals that were accepted but failed later are
// printed and still give true.
bool engineRun(const std::string &dir, size_t size, int count, size_t inFlight, Run &run)
{
    std::string conf = dir + "/node.conf";
    FILE *f = fopen(conf.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    fprintf(f, "node_id=0\nnode.0=unix:%s/run\n", dir.c_str());
    fclose(f);
    chmod(conf.c_str(), 0600);
    if (!g_applyFile.open(dir + "/apply")) {
        return false;
    }
    ApplyQueue apply(g_applyFile);
    g_apply = &apply;
    setNodeConfigPath(conf);
    int32_t id = -1;
    // The order matters: messaging first, then the library's global state, then the instance,
    // whose id the calls below need.
    if (messageInit(0, 2) != 0 || paxosGlobalInit() != 0 || paxosCreate(&id) != 0) {
        return false;
    }
    PAXOS_CALLBACK_S cb{};
    cb.proposeCallbackNoNeedFree = onProposed;
    cb.proposeCallbackNeedFree = onLearned;
    cb.getSnapshotVersion = snapshotVersion;
    cb.getRealSnapshotVersion = snapshotVersion;
    cb.paxosConsultFailure = consultFailure;
    paxosRegisterCb(id, cb);
    PAXOS_NODE_INFO_S self{{0, 2, PAXOS_MODULE_PID}, 0};
    PAXOS_INIT_PARAM_S map{7, 1, &self, &self, &self, LEADER};
    // Kept in a named string because set.logPath is a bare pointer into it.
    std::string logPath = dir + "/paxos_db";
    PAXOS_INIT_SET_PARAM_S set{};
    set.logPath = logPath.data();
    set.save2Disk = true;
    set.sync = true;
    set.fileBufSize = 1 << 20;
    set.fileFillupSize = 1 << 20;
    if (paxosConf(id, map) != 0 || paxosInit(id, set) != 0 || paxosStart(id, onStart, nullptr) != 0) {
        return false;
    }
    {
        std::unique_lock<std::mutex> l(g_lock);
        // The predicate is tested before sleeping, so an onStart that ran before this point is not
        // missed.
        g_cv.wait(l, [] { return g_startResult >= 0; });
        if (g_startResult != 0) {
            return false;
        }
    }
    // Both vectors get their full size before the first proposal, since onProposed writes by index
    // and must not meet a vector that is growing.
    g_sent.assign(static_cast<size_t>(count), Clock::time_point{});
    g_latency.assign(static_cast<size_t>(count), 0);
    double cpu0 = cpuSeconds();
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        {
            std::unique_lock<std::mutex> l(g_lock);
            // i proposals have been sent and g_done answered, so the difference is the number
            // outstanding. With inFlight 1, proposal 5 waits until g_done is 5. g_done cannot pass
            // i, so the unsigned subtraction does not wrap.
            g_cv.wait(l, [&] { return static_cast<uint64_t>(i) - g_done < inFlight; });
            // Stamped before the value is built and before any retry on a full queue, so both are
            // part of the latency.
            g_sent[static_cast<size_t>(i)] = Clock::now();
        }
        std::string v = makeValue(static_cast<uint64_t>(i), size);
        // Must come from malloc, because onProposed and the apply queue release it with free.
        void *buf = malloc(v.size());
        memcpy(buf, v.data(), v.size());
        int r;
        // A full queue leaves the buffer with the caller, so the same one is offered again after a
        // short sleep. Any other non-zero result ends the run and the buffer is freed here.
        while ((r = paxosProposeValue(id, buf, static_cast<uint32_t>(v.size()),
                                      reinterpret_cast<void *>(static_cast<uintptr_t>(i) + 1))) ==
               PAXOS_ERROR_QUEUE_FULL) {
            usleep(200);
        }
        if (r != 0) {
            fprintf(stderr, "paxosProposeValue failed (%d)\n", r);
            free(buf);
            return false;
        }
    }
    {
        std::unique_lock<std::mutex> l(g_lock);
        g_cv.wait(l, [&] { return g_done >= static_cast<uint64_t>(count); });
    }
    // Throughput ends at the last answer, before the apply queue is flushed. The CPU figure is
    // read after the flush, so the apply work is charged to the engine.
    run.perSecond = count / std::chrono::duration<double>(Clock::now() - t0).count();
    apply.flush();
    run.cpuUsPerValue = (cpuSeconds() - cpu0) * 1e6 / count;
    run.latencyUs = g_latency;
    if (g_failed != 0) {
        fprintf(stderr, "%llu proposals failed\n", static_cast<unsigned long long>(g_failed));
    }
    return true;
}

// Runs in a child process of its own: the library is set up once a process.
void runConfig(const std::string &base, size_t size, size_t inFlight)
{
    // Gives names such as c1024_64. Whatever an earlier run left there is removed, so the engine
    // starts with an empty log.
    std::string dir = base + "/c" + std::to_string(size) + "_" + std::to_string(inFlight);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // One in flight takes 800 values whatever the size; otherwise 8000 from 16 KiB up and 20000
    // below. The raw loop is capped at 2000.
    int count = inFlight == 1 ? 800 : (size >= 16384 ? 8000 : 20000);
    Run raw = rawLoop(dir, size, std::min(count, 2000));
    Run eng;
    if (!engineRun(dir, size, count, inFlight, eng)) {
        fprintf(stderr, "engine run of %zu B x %zu failed\n", size, inFlight);
        return;
    }
    printf("%6zu B x %2zu in flight: raw pwrite+fdatasync %.0f/s p50 %.0f us cpu %.0f us/value | engine %.0f/s "
           "(%.2fx raw) p50 %.0f us p99 %.0f us cpu %.0f us/value\n",
           size, inFlight, raw.perSecond, percentile(raw.latencyUs, 0.5), raw.cpuUsPerValue, eng.perSecond,
           eng.perSecond / raw.perSecond, percentile(eng.latencyUs, 0.5), percentile(eng.latencyUs, 0.99),
           eng.cpuUsPerValue);
    // The child leaves through _exit, which does not flush stdio; without this the line would be
    // lost when stdout is a pipe or a file.
    fflush(stdout);
}

}  // namespace

// DIR is created if needed and removed with all its content at the end, so it has to be a
// directory of the benchmark's own. The size takes effect only together with the in-flight count.
int main(int argc, char **argv)
{
    std::string base = argc > 1 ? argv[1] : "/tmp/bench_commit";
    int rounds = argc > 2 ? atoi(argv[2]) : 1;
    std::filesystem::create_directories(base);
    std::vector<size_t> sizes = {100, 1024, 16384};
    std::vector<size_t> inFlight = {1, 64};
    if (argc > 4) {
        sizes = {static_cast<size_t>(atol(argv[3]))};
        inFlight = {static_cast<size_t>(atol(argv[4]))};
    }
    for (int r = 0; r < rounds; ++r) {
        for (size_t size : sizes) {
            for (size_t n : inFlight) {
                pid_t pid = fork();
                if (pid == 0) {
                    runConfig(base, size, n);
                    _exit(0);  // the library's threads end with the child
                }
                int status = 0;
                // Waiting here keeps configurations from running side by side and disturbing each
                // other's disk times.
                waitpid(pid, &status, 0);
            }
        }
    }
    std::filesystem::remove_all(base);
    return 0;
}
