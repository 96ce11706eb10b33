// Open of one instance's log file as an instance start does it (the file
// object, then the rebuild of its index from the file), on a pre-allocated
// log holding a few committed batches at its start.
//
//   bench_logstore_open [DIR] [rounds] [batches] [fill-up KiB]
//
// Prints the open's median, p90 and minimum in microseconds, and the CPU
// time per open.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ballot/logfile/paxos_log_file.h"
#include "ballot/store/paxos_store_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// User plus system time of the whole process; the difference of two readings covers any threads as
// well.
double cpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

PXLG_FILE_INSTANCE_INFO_S *openLog(const std::string &path, int32_t fillupKib)
{
    PAXOS_LOG_FILE_INIT_SET_PARAM_S p{};
    p.logPath = path.c_str();
    p.sync = false;
    p.fileBufSize = 200;
    p.fileFillupSize = fillupKib;
    return paxosLogFileInit(p, 1);
}

// Fills the log with batches of 8 values under consecutive versions from 1 on: 50 batches end at
// version 400, the figure main checks at the end.
bool writeLog(const std::string &path, int batches, int32_t fillupKib)
{
    PXLG_FILE_INSTANCE_INFO_S *f = openLog(path, fillupKib);
    if (f == nullptr || paxosLogFileStart(f) != 0) {
        return false;
    }
    uint64_t v = 1;
    for (int b = 0; b < batches; b++) {
        std::vector<std::string> values;
        for (int i = 0; i < 8; i++) {
            values.push_back(std::string(100, static_cast<char>('a' + (v + i) % 26)));
        }
        // Takes the log's last committed version as it stands now, so a transaction can be built
        // only after the one before it has been committed.
        TRANSACTION_S *t =
            store_test::makeTransaction(PACKET_TYPE_COMMIT_SINGLE, v, values, f->pFile->lastCommittedVersion, 1, 1);
        int32_t ret = paxosLogFileTransactionCommit(f, t);
        // Released before the result is looked at, so the failing path does not leak it.
        paxosDBTransactionDestroyList(t);
        if (ret != 0) {
            paxosLogFileDestroy(f);
            return false;
        }
        v += values.size();
    }
    paxosLogFileDestroy(f);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string dir = argc > 1 ? argv[1] : "/tmp";
    int rounds = argc > 2 ? atoi(argv[2]) : 200;
    int batches = argc > 3 ? atoi(argv[3]) : 50;
    int32_t fillupKib = argc > 4 ? atoi(argv[4]) : 4096;
    std::string base = dir + "/bench_logstore_open.XXXXXX";
    // mkdtemp comes last, so bad numbers leave no directory behind. It writes the chosen name into
    // base itself, and the paths below depend on that.
    if (rounds <= 0 || batches < 0 || mkdtemp(base.data()) == nullptr) {
        fprintf(stderr, "usage: bench_logstore_open [DIR] [rounds] [batches] [fill-up KiB]\n");
        return 2;
    }
    std::string path = base + "/paxos_db_1-open.log";
    if (!writeLog(path, batches, fillupKib)) {
        fprintf(stderr, "writing the log failed\n");
        return 1;
    }
    std::vector<double> us;
    uint64_t last = 0;
    double cpu0 = cpuSeconds();
    for (int r = 0; r < rounds; r++) {
        // The span runs from here until after paxosLogFileDestroy, so closing the log is part of
        // each reported time.
        Clock::time_point t0 = Clock::now();
        PXLG_FILE_INSTANCE_INFO_S *f = openLog(path, fillupKib);
        if (f == nullptr || paxosLogFileStart(f) != 0) {
            fprintf(stderr, "open failed\n");
            return 1;
        }
        last = f->pFile->lastCommittedVersion;
        paxosLogFileDestroy(f);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    double cpuUs = (cpuSeconds() - cpu0) * 1e6 / rounds;
    std::sort(us.begin(), us.end());
    // With 200 rounds the sorted times give p50 at index 100 and p90 at index 180.
    printf("log open  fill-up %d KiB  batches %d (last version %llu)  rounds %d  p50 %.1f us  p90 %.1f us  "
           "min %.1f us  cpu %.1f us/open\n",
           fillupKib, batches, static_cast<unsigned long long>(last), rounds, us[us.size() / 2],
           us[us.size() * 9 / 10], us.front(), cpuUs);
    unlink(path.c_str());
    rmdir(base.c_str());
    // The exit status also checks the rebuild: the last open must have found version batches * 8,
    // which is 0 for an empty log.
    return last == static_cast<uint64_t>(batches) * 8 ? 0 : 1;
}
