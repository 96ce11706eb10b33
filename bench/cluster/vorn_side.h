// Our side of the comparison: a 3-node cluster started by the launcher, and
// clients of the client library speaking as clients of node 0 (the Unix
// sockets of the cluster directory are reachable from the host).
#ifndef VORN_BENCH_CLUSTER_VORN_SIDE_H
#define VORN_BENCH_CLUSTER_VORN_SIDE_H

#include <string>

#include "platform/types.h"

namespace clusterbench {

class VornCluster {
public:
    ~VornCluster();
    // up 3 under dir; then the client library as a client of node 0, and the
    // master found. 0, or -1 with *err.
    int start(const std::string &launcher, const std::string &server, const std::string &dir, std::string *err);
    void stop();
    u16 master() const { return master_; }
    // A disk database with one table: its id, or -1 with *err naming the
    // answer that refused it.
    s32 createDatabase(const std::string &name, const std::string &table, std::string *err);
    // One committed write of a 100-byte value; true when acknowledged.
    bool write(s32 dbId, const std::string &table, const std::string &key, const std::string &value);
    // One point read through a scan with a key condition.
    bool read(s32 dbId, const std::string &table, const std::string &keyColumn, const std::string &key);
    // One status query: the client path's floor (one round trip, no disk).
    bool status();

private:
    std::string launcher_;
    std::string dir_;
    bool up_ = false;
    u16 master_ = 0;
};

}  // namespace clusterbench

#endif
