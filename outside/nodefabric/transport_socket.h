// Stream sockets of the transport: listening on a node endpoint, connecting to
// a peer, and whole reads and writes that never raise SIGPIPE. Every
// descriptor is close-on-exec.
#ifndef VORN_OUTSIDE_NODEFABRIC_TRANSPORT_SOCKET_H
#define VORN_OUTSIDE_NODEFABRIC_TRANSPORT_SOCKET_H

#include <sys/uio.h>

#include <cstddef>
#include <string>

#include "outside/nodefabric/node_config.h"

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept
    {
        if (this != &o) {
            reset(o.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

enum class ListenResult { OK, IN_USE, FAILED };

// Listens for process sid on the endpoint. A Unix socket file left behind by a
// dead process is replaced; one with a live listener gives IN_USE.
ListenResult listenOnEndpoint(const NodeEndpoint &endpoint, u16 sid, UniqueFd &out, std::string &error);
// Listens for process sid (0 and up), or, for sid -1, on the first free sid
// from firstFree upwards; claimed gets the sid. false with error when none
// (kNoFreeSid when every sid from firstFree on is in use).
inline constexpr const char *kNoFreeSid = "no free sid";
bool claimEndpointSid(const NodeEndpoint &endpoint, int sid, u16 firstFree, UniqueFd &out, u16 &claimed,
                      std::string &error);
// Stops listening: the socket file of a Unix endpoint is removed while it is
// still ours, before the listener closes. Removed after, it could be the file
// of a process that claimed the sid in between, leaving that one unreachable
// and its sid free for a third.
void closeEndpointSocket(const NodeEndpoint &endpoint, u16 sid, UniqueFd &listener);

// Connects to process sid of the endpoint; -1 when nobody listens.
int connectToEndpoint(const NodeEndpoint &endpoint, u16 sid);
// Connects to process sid of a Unix-directory endpoint without waiting; -1
// when nobody listens there or its queue of new connections is full.
int connectToUnixEndpointNoWait(const NodeEndpoint &endpoint, u16 sid);

// Writes every byte of the vectors; false on error (never SIGPIPE). written,
// when given, receives the number of bytes that did go out.
bool writeAllVec(int fd, struct iovec *iov, int count, size_t *written = nullptr);
// Writes what the socket takes now without waiting; the number of bytes
// written (the vectors are advanced past them).
size_t writeVecNoWait(int fd, struct iovec *iov, int count);
// A TCP port on the loopback that was free a moment ago (tests, benchmarks).
u16 pickFreeTcpPort();
// True when the other end of a connection we only write to has gone: it never
// sends, so anything readable is its end or an error.
bool peerHasClosed(int fd);
// Reads exactly len bytes; false on error or end of stream.
bool readAll(int fd, void *buf, size_t len);

#endif
