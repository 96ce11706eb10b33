/*
 * Runs three etcd members as child processes and talks to a member over a blocking loopback
 * socket. Starting forks the members, then polls /health on their client ports in turn; stopping
 * signals and reaps them, and the destructor does the same. On the client side put, get and
 * httpGet build a request and hand it to exchange, which sends it and cuts one response out of
 * buffer_. A failure there drops the connection, and the next request opens a new one to the port
 * last given to connect.
 */
#include "bench/cluster/etcd_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace clusterbench {
namespace {

std::string url(u16 port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace

std::string base64(const std::string &in)
{
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // The casts to u8 keep a byte above 127 from being sign-extended over its neighbours'
        // bits.
        u32 v = ((u8)in[i] << 16) | ((u8)in[i + 1] << 8) | (u8)in[i + 2];
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    // One byte left over gives two characters and two pads: "M" is 0x4D, v is 0x4D0000, and the
    // indexes 19 and 16 give "TQ==". Two bytes left over give three characters and one pad.
    if (i + 1 == in.size()) {
        u32 v = (u8)in[i] << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        u32 v = ((u8)in[i] << 16) | ((u8)in[i + 1] << 8);
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

EtcdCluster::~EtcdCluster() { stop(); }

int EtcdCluster::start(const std::string &etcdBinary, const std::string &dir, u16 basePort, u32 timeoutSec,
                       std::string *err)
{
    basePort_ = basePort;
    std::string initial;
    for (int m = 0; m < 3; m++) {
        // Members sit ten ports apart, the peer port one above the client port: with basePort
        // 25379, member 2 serves clients on 25399 and peers on 25400. The full list must exist
        // before the first fork, as all three members get the same one.
        initial += (m ? "," : "") + ("m" + std::to_string(m)) + "=" + url(static_cast<u16>(basePort + m * 10 + 1));
    }
    for (int m = 0; m < 3; m++) {
        std::string name = "m" + std::to_string(m);
        std::string data = dir + "/" + name;
        mkdir(data.c_str(), 0700);
        std::string client = url(clientPort(m));
        std::string peer = url(static_cast<u16>(basePort + m * 10 + 1));
        std::vector<std::string> args = {etcdBinary,
                                         "--name", name,
                                         "--data-dir", data,
                                         "--listen-client-urls", client,
                                         "--advertise-client-urls", client,
                                         "--listen-peer-urls", peer,
                                         "--initial-advertise-peer-urls", peer,
                                         "--initial-cluster", initial,
                                         "--initial-cluster-state", "new",
                                         "--initial-cluster-token", "vorn-bench",
                                         "--log-level", "error"};
        // The pointers lead into the strings of args, so args must stay unchanged until the exec.
        // Building them before the fork leaves the child nothing to allocate.
        std::vector<char *> argv;
        for (std::string &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::string logPath = dir + "/" + name + ".log";
        // The close-on-exec flag is not carried over by dup2, so the member keeps its output on
        // descriptors 1 and 2 and loses this one.
        int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            if (log >= 0) {
                dup2(log, STDOUT_FILENO);
                dup2(log, STDERR_FILENO);
            }
            execv(argv[0], argv.data());
            // Reached when the exec failed. The parent does not see it here; it shows up as a
            // member that never turns healthy before the deadline.
            _exit(127);
        }
        if (log >= 0) {
            close(log);
        }
        // Members forked earlier in the loop are already in pids_, so stop() ends them too.
        if (pid < 0) {
            *err = "cannot start etcd";
            stop();
            return -1;
        }
        pids_.push_back(pid);
    }
    // One deadline covers all three members together. It is checked after a failed try, so a
    // member gets at least one try even when the others used up the time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    for (int m = 0; m < 3; m++) {
        for (;;) {
            EtcdClient c;
            std::string body;
            if (c.connect(clientPort(m)) && c.httpGet("/health", &body) && body.find("true") != std::string::npos) {
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                *err = "etcd member " + std::to_string(m) + " not healthy within " + std::to_string(timeoutSec) +
                       " s (see " + dir + "/m" + std::to_string(m) + ".log)";
                stop();
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    return 0;
}

void EtcdCluster::stop()
{
    // All members are signalled before the first wait, so they shut down side by side.
    for (pid_t pid : pids_) {
        kill(pid, SIGTERM);
    }
    for (pid_t pid : pids_) {
        int status = 0;
        waitpid(pid, &status, 0);
    }
    // Emptying the list makes a second stop(), such as the destructor's after an explicit one, do
    // nothing rather than signal process ids no longer ours.
    pids_.clear();
}

EtcdClient::~EtcdClient()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool EtcdClient::connect(u16 port)
{
    // Kept even when connecting fails, since exchange reconnects to this port.
    port_ = port;
    if (fd_ >= 0) {
        close(fd_);
    }
    buffer_.clear();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return false;
    }
    int one = 1;
    // Without this a small request could be held back until earlier data is acknowledged, which
    // would distort the latencies measured.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

void EtcdClient::drop()
{
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = -1;
    buffer_.clear();
}

bool EtcdClient::receiveMore()
{
    char buf[8192];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) {
        drop();
        return false;
    }
    buffer_.append(buf, (size_t)n);
    return true;
}

bool EtcdClient::exchange(const std::string &request, std::string *body)
{
    // A lost connection is reopened here, before sending. A request that fails later is not sent
    // again: the member may have carried it out already.
    if (fd_ < 0 && !connect(port_)) {
        return false;
    }
    for (size_t sent = 0; sent < request.size();) {
        // send may take part of the request, hence the loop; MSG_NOSIGNAL turns a closed peer into
        // an error instead of a SIGPIPE that would end the bench.
        ssize_t n = send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            drop();
            return false;
        }
        sent += (size_t)n;
    }
    // Headers, then exactly Content-Length bytes of body.
    size_t headerEnd;
    while ((headerEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!receiveMore()) {
            return false;
        }
    }
    std::string head = buffer_.substr(0, headerEnd);
    size_t cl = head.find("Content-Length: ");
    // The body of a refused answer is left unread, so the connection has to go, or those bytes
    // would be taken for the start of the next response.
    if (cl == std::string::npos || head.compare(0, 12, "HTTP/1.1 200") != 0) {
        drop();
        return false;
    }
    // 16 is the length of "Content-Length: ", and the 4 below is the blank line that ends the
    // headers: with headerEnd 120 and length 30 the response is complete at 154 bytes.
    size_t length = strtoul(head.c_str() + cl + 16, nullptr, 10);
    while (buffer_.size() < headerEnd + 4 + length) {
        if (!receiveMore()) {
            return false;
        }
    }
    *body = buffer_.substr(headerEnd + 4, length);
    buffer_.erase(0, headerEnd + 4 + length);
    return true;
}

bool EtcdClient::httpGet(const std::string &path, std::string *body)
{
    return exchange("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", body);
}

bool EtcdClient::post(const std::string &path, const std::string &json, std::string *body)
{
    return exchange("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                        "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json,
                    body);
}

bool EtcdClient::put(const std::string &key, const std::string &value)
{
    // Base64 is how the gateway carries keys and values in JSON, and its alphabet needs no
    // escaping inside the quotes.
    std::string body;
    return post("/v3/kv/put", "{\"key\":\"" + base64(key) + "\",\"value\":\"" + base64(value) + "\"}", &body) &&
           body.find("\"header\"") != std::string::npos;
}

bool EtcdClient::get(const std::string &key, std::string *value)
{
    std::string body;
    if (!post("/v3/kv/range", "{\"key\":\"" + base64(key) + "\"}", &body)) {
        return false;
    }
    // An absent key comes back as a good response without a value field, so it ends as false here.
    // The text cut out below is still base64.
    size_t v = body.find("\"value\":\"");
    if (v == std::string::npos) {
        return false;
    }
    *value = body.substr(v + 9, body.find('"', v + 9) - v - 9);
    return true;
}

}  // namespace clusterbench
