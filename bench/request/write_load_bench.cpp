// Committed writes of 100-byte rows into one database of a local 3-node
// cluster, from N closed-loop clients for S seconds at a time, printing the
// rate, the median and the 99th percentile of each run. Before each run it
// names the master's and the slave's process ids and, with --pause, waits
// that long so a profiler can be attached to the nodes under a steady load.
//
//   bench_write_load [--clients N[,N...]] [--seconds S] [--rounds R] [--pause S]
//                    [--launcher PATH] [--server PATH] [--scripts DIR] [--dir DIR]
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "bench/cluster/load.h"
#include "bench/cluster/vorn_side.h"

namespace {

using namespace clusterbench;

const std::string kValue(100, 'v');

std::vector<int> clientCounts(const std::string &list)
{
    std::vector<int> counts;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
        counts.push_back(atoi(item.c_str()));
    }
    return counts;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string launcher = VORN_CLUSTER_BIN;
    std::string server = VORN_SERVER_BIN;
    std::string scripts;
    std::string dir;
    std::vector<int> counts{1, 64};
    double seconds = 5;
    double pause = 0;
    int rounds = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        std::string v = argv[i + 1];
        if (a == "--clients") {
            counts = clientCounts(v);
        } else if (a == "--seconds") {
            seconds = atof(v.c_str());
        } else if (a == "--rounds") {
            rounds = atoi(v.c_str());
        } else if (a == "--pause") {
            pause = atof(v.c_str());
        } else if (a == "--launcher") {
            launcher = v;
        } else if (a == "--server") {
            server = v;
        } else if (a == "--scripts") {
            scripts = v;
        } else if (a == "--dir") {
            dir = v;
        } else {
            fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (dir.empty()) {
        char tmpl[] = "/tmp/vorn_wload.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            perror("mkdtemp");
            return 1;
        }
        dir = tmpl;
    }
    VornCluster c;
    std::string err;
    s32 db = -1;
    if (c.start(launcher, server, dir + "/vorn", &err) != 0 ||
        (!scripts.empty() && c.installScripts(scripts, &err) != 0) ||
        (db = c.createDatabase("wloaddb", "cfg_param", &err)) < 0) {
        printf("cluster: %s\n", err.c_str());
        return 1;
    }
    std::vector<long> pids = c.nodePids();
    printf("master node %u; node pids:", c.master());
    for (long pid : pids) {
        printf(" %ld", pid);
    }
    printf("\n");
    fflush(stdout);
    // Every run inserts keys of its own: an insert of a written key is
    // refused, not measured.
    int firstClient = 1;
    for (int r = 0; r < rounds; r++) {
        for (int clients : counts) {
            if (pause > 0) {
                printf("next: %d clients; waiting %.0f s\n", clients, pause);
                fflush(stdout);
                usleep(static_cast<useconds_t>(pause * 1e6));
            }
            int base = firstClient;
            LoadResult res = runLoad(clients, seconds, [&](int cl, u64 i) {
                return c.write(db, "cfg_param", std::to_string(static_cast<u64>(base + cl) * 1000000 + i), kValue);
            });
            firstClient += clients;
            printf("%3d clients: %s\n", clients, describe(res).c_str());
            fflush(stdout);
        }
    }
    c.stop();
    return 0;
}
