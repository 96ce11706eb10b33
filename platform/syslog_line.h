// The platform layer reports its own failures straight to the system log, never
// through DBG_Log (which itself is built on the platform layer). Every such line
// goes through sysLogLine so that tests can watch what was reported.
#ifndef VORN_PLATFORM_SYSLOG_LINE_H
#define VORN_PLATFORM_SYSLOG_LINE_H

#include <string>
#include <vector>

namespace zult {

// Writes one formatted line to syslog at the given priority (LOG_ERR, LOG_INFO ...).
void sysLogLine(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Test hook: while a capture is active, every line is also appended to it
// (thread-safe). Lines are stored as formatted, without the priority.
class SysLogCapture {
public:
    SysLogCapture();
    ~SysLogCapture();
    SysLogCapture(const SysLogCapture &) = delete;
    SysLogCapture &operator=(const SysLogCapture &) = delete;

    std::vector<std::string> lines() const;
    bool contains(const std::string &piece) const;
    void clear();
};

} // namespace zult

#endif
