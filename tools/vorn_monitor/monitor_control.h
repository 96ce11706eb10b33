// The monitor's command socket: one text line in, the reply out ("ok" or
// "error: ..." first, then data lines), one command per connection.
#ifndef VORN_TOOLS_VORN_MONITOR_MONITOR_CONTROL_H
#define VORN_TOOLS_VORN_MONITOR_MONITOR_CONTROL_H

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace vornmonitor {

class ControlServer {
public:
    using Handler = std::function<std::string(const std::string &line)>;
    ControlServer() = default;
    ~ControlServer();
    // Listens on path (an existing socket file there is replaced; the socket
    // is made accessible to its owner only). 0, or -1 with *err.
    int start(const std::string &path, Handler handler, std::string *err);
    void stop();

private:
    void run();
    int fd_ = -1;
    std::string path_;
    Handler handler_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Sends one command to the monitor listening on path; the reply in *reply.
// 0 when it answered "ok", 1 on an error answer, -1 when it could not be asked.
int sendMonitorCommand(const std::string &path, const std::string &line, std::string *reply);

}  // namespace vornmonitor

#endif
