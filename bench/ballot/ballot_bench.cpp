// bench_ballot: committed proposals per second and commit latency of three
// ballot_node members (100-byte values, 1 and 64 proposals in flight),
// printed as ratios against baselines measured in the same run: a raw
// pwrite+fdatasync loop in the same directory and a Unix-socket round trip.
//
//   bench_ballot [--dir DIR] [--count1 N] [--count64 N] [--node PATH]
//
// --node runs another ballot_node build (a copy kept from before a change),
// so two builds are compared in one run on the same machine load.
//
// The floor of one proposal is the leader's write, a round trip and the
// acceptors' write; a round as the protocol runs it adds the commit phase (a
// second write on each side and a second round trip) and the 2 ms gathering
// pause before a batch.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

uint64_t nowUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

uint64_t median(std::vector<uint64_t> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One writer: 164-byte records (a one-value packet) each made durable.
uint64_t fdatasyncP50(const std::string &dir, int n)
{
    std::string path = dir + "/fdatasync.bin";
    int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return 0;
    }
    char rec[164];
    memset(rec, 'x', sizeof(rec));
    std::vector<uint64_t> t;
    for (int i = 0; i < n; i++) {
        uint64_t s = nowUs();
        if (pwrite(fd, rec, sizeof(rec), static_cast<off_t>(i) * sizeof(rec)) != sizeof(rec) || fdatasync(fd) != 0) {
            break;
        }
        t.push_back(nowUs() - s);
    }
    close(fd);
    unlink(path.c_str());
    return median(t);
}

// A 100-byte message there and back between two processes.
uint64_t unixRoundTripP50(int n)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        return 0;
    }
    pid_t pid = fork();
    if (pid == 0) {
        char b[100];
        close(sv[0]);
        while (read(sv[1], b, sizeof(b)) == static_cast<ssize_t>(sizeof(b)) &&
               write(sv[1], b, sizeof(b)) == static_cast<ssize_t>(sizeof(b))) {
        }
        _exit(0);
    }
    close(sv[1]);
    char b[100];
    memset(b, 'y', sizeof(b));
    std::vector<uint64_t> t;
    for (int i = 0; i < n; i++) {
        uint64_t s = nowUs();
        if (write(sv[0], b, sizeof(b)) != static_cast<ssize_t>(sizeof(b)) ||
            read(sv[0], b, sizeof(b)) != static_cast<ssize_t>(sizeof(b))) {
            break;
        }
        t.push_back(nowUs() - s);
    }
    close(sv[0]);
    waitpid(pid, nullptr, 0);
    return median(t);
}

pid_t spawn(const std::vector<std::string> &args, const std::string &out)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (const std::string &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        int fd = open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The member binary the runs start (--node overrides the one built beside this).
std::string nodeBin = BALLOT_NODE_BIN;

struct RunResult {
    bool ok = false;
    uint64_t p50 = 0;
    uint64_t p99 = 0;
    uint64_t perSecond = 0;
};

// Three members in fresh directories; the leader proposes count values with
// window in flight.
RunResult members3(const std::string &base, uint64_t count, uint64_t window)
{
    std::string dir = base + "/w" + std::to_string(window);
    mkdir(dir.c_str(), 0700);
    std::vector<pid_t> pids;
    for (int k = 2; k >= 0; k--) {
        std::string nd = dir + "/n" + std::to_string(k);
        mkdir(nd.c_str(), 0700);
        mkdir((nd + "/run").c_str(), 0700);
        mkdir((nd + "/data").c_str(), 0700);
    }
    for (int k = 2; k >= 0; k--) {
        std::string nd = dir + "/n" + std::to_string(k);
        std::string conf = nd + "/node.conf";
        FILE *f = fopen(conf.c_str(), "w");
        fprintf(f, "node_id=%d\n", k);
        for (int j = 0; j < 3; j++) {
            fprintf(f, "node.%d=unix:%s/n%d/run\n", j, dir.c_str(), j);
        }
        fclose(f);
        chmod(conf.c_str(), 0600);
        pids.push_back(spawn({nodeBin, "--dir", nd + "/data", "--config", conf, "--members", "3", "--count",
                              std::to_string(count), "--size", "100", "--window", std::to_string(window)},
                             nd + "/out"));
    }
    RunResult r;
    int failed = 0;
    for (pid_t p : pids) {
        int st = 0;
        waitpid(p, &st, 0);
        failed += !(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    FILE *f = fopen((dir + "/n0/out").c_str(), "r");
    char line[256];
    while (f != nullptr && fgets(line, sizeof(line), f) != nullptr) {
        unsigned long long a = 0;
        unsigned long long b = 0;
        unsigned long long c = 0;
        if (sscanf(line, "latency p50_us %llu p99_us %llu per_s %llu", &a, &b, &c) == 3) {
            r = {failed == 0, a, b, c};
        }
    }
    if (f != nullptr) {
        fclose(f);
    }
    return r;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string dir = "/tmp";
    uint64_t count1 = 300;
    uint64_t count64 = 20000;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--dir") {
            dir = argv[i + 1];
        } else if (a == "--count1") {
            count1 = strtoull(argv[i + 1], nullptr, 10);
        } else if (a == "--count64") {
            count64 = strtoull(argv[i + 1], nullptr, 10);
        } else if (a == "--node") {
            nodeBin = argv[i + 1];
        } else {
            fprintf(stderr, "usage: bench_ballot [--dir DIR] [--count1 N] [--count64 N] [--node PATH]\n");
            return 2;
        }
    }
    std::string base = dir + "/bench_ballot.XXXXXX";
    if (mkdtemp(base.data()) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    uint64_t sync = fdatasyncP50(base, 300);
    uint64_t rtt = unixRoundTripP50(2000);
    uint64_t floorUs = sync + rtt + sync;
    printf("baseline  fdatasync p50 %llu us (one writer: %llu/s)  unix round trip p50 %llu us\n",
           (unsigned long long)sync, (unsigned long long)(sync ? 1000000 / sync : 0), (unsigned long long)rtt);
    printf("floor     leader write + round trip + acceptor write = %llu us; + 2 ms gathering = %llu us\n",
           (unsigned long long)floorUs, (unsigned long long)(floorUs + 2000));
    RunResult one = members3(base, count1, 1);
    RunResult many = members3(base, count64, 64);
    const RunResult *runs[] = {&one, &many};
    const char *names[] = {"1 proposer ", "64 proposers"};
    for (int i = 0; i < 2; i++) {
        const RunResult &r = *runs[i];
        if (!r.ok) {
            printf("%s: the run failed (see %s)\n", names[i], base.c_str());
            continue;
        }
        printf("%s  %llu commits/s  p50 %llu us  p99 %llu us  p50/(floor+2ms) %.2f  rate/fdatasync-limit %.2f\n",
               names[i], (unsigned long long)r.perSecond, (unsigned long long)r.p50, (unsigned long long)r.p99,
               static_cast<double>(r.p50) / static_cast<double>(floorUs + 2000),
               sync ? static_cast<double>(r.perSecond) * static_cast<double>(sync) / 1e6 : 0.0);
    }
    if (one.ok && many.ok) {
        pid_t p = spawn({"/bin/rm", "-rf", "--", base}, "/dev/null");
        waitpid(p, nullptr, 0);
    }
    return one.ok && many.ok ? 0 : 1;
}
