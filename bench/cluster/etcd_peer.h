// The peer the cluster is measured against: a 3-member etcd from the Debian
// package, every member on loopback in a data directory of its own, driven
// through its JSON gateway (/v3/kv/put, /v3/kv/range) over kept-alive
// HTTP/1.1 connections. Run as a black box.
#ifndef VORN_BENCH_CLUSTER_ETCD_PEER_H
#define VORN_BENCH_CLUSTER_ETCD_PEER_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/types.h"

namespace clusterbench {

class EtcdCluster {
public:
    ~EtcdCluster();
    // Starts the members under dir and waits (up to timeoutSec) until every
    // one reports healthy. 0, or -1 with *err.
    int start(const std::string &etcdBinary, const std::string &dir, u16 basePort, u32 timeoutSec, std::string *err);
    void stop();
    u16 clientPort(int member) const { return static_cast<u16>(basePort_ + member * 10); }

private:
    std::vector<pid_t> pids_;
    u16 basePort_ = 0;
};

// One client connection to a member.
class EtcdClient {
public:
    ~EtcdClient();
    bool connect(u16 port);
    bool put(const std::string &key, const std::string &value);
    // A linearizable read of one key; false when it failed or is absent.
    bool get(const std::string &key, std::string *value);
    // GET of a path; the body.
    bool httpGet(const std::string &path, std::string *body);

private:
    bool post(const std::string &path, const std::string &json, std::string *body);
    bool exchange(const std::string &request, std::string *body);
    // Reads what has come; false (connection dropped) at its end or error.
    bool receiveMore();
    void drop();
    int fd_ = -1;
    u16 port_ = 0;
    std::string buffer_;
};

std::string base64(const std::string &in);

}  // namespace clusterbench

#endif
