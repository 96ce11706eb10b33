// A node's syslog socket: a datagram socket bound where the node's /dev/log is
// mounted; every datagram becomes one line of the node's log file.
#ifndef VORN_TOOLS_VORN_CLUSTER_SYSLOG_SINK_H
#define VORN_TOOLS_VORN_CLUSTER_SYSLOG_SINK_H

#include <string>
#include <string_view>

namespace vorncluster {

class SyslogSink {
public:
    SyslogSink() = default;
    ~SyslogSink();
    SyslogSink(const SyslogSink &) = delete;
    SyslogSink &operator=(const SyslogSink &) = delete;

    // Binds socketPath (replacing a stale socket file, never another kind of
    // file) and opens logPath for appending. 0, or -1 with *err set.
    int open(const std::string &socketPath, const std::string &logPath, std::string *err);

    // The socket descriptor to poll, -1 when closed.
    int fd() const { return sock_; }

    // Reads every waiting datagram and appends it to the log; never blocks.
    void drain();

    // Closes the socket and the log and removes the socket file.
    void close();

private:
    int sock_ = -1;
    int log_ = -1;
    std::string socketPath_;
};

// The log line for one syslog datagram: the "<priority>" prefix and trailing
// line breaks and NULs removed.
std::string syslogLine(std::string_view datagram);

} // namespace vorncluster

#endif
