/*
 * Formats a line into a fixed buffer, hands it to syslog and, while a capture object lives, also
 * appends it to one shared list. Captures nest through a depth count and see the same list, which
 * is emptied when the first begins and the last ends. One mutex guards both the count and the
 * list.
 */
#include "platform/syslog_line.h"

#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>

#include <mutex>

namespace zult {
namespace {

std::mutex s_captureLock;
int s_captureDepth = 0;
std::vector<std::string> s_captured;

} // namespace

void sysLogLine(int priority, const char *format, ...)
{
    // A longer line is cut to 1023 bytes plus its NUL.
    char text[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    if (n < 0) {
        return;
    }
    // Passed through "%s" so that a percent sign in the finished text is not read as a conversion.
    syslog(priority, "%s", text);
    std::lock_guard<std::mutex> guard(s_captureLock);
    if (s_captureDepth > 0) {
        s_captured.emplace_back(text);
    }
}

SysLogCapture::SysLogCapture()
{
    std::lock_guard<std::mutex> guard(s_captureLock);
    // An inner capture keeps the lines the outer one has gathered.
    if (s_captureDepth++ == 0) {
        s_captured.clear();
    }
}

SysLogCapture::~SysLogCapture()
{
    std::lock_guard<std::mutex> guard(s_captureLock);
    if (--s_captureDepth == 0) {
        s_captured.clear();
    }
}

std::vector<std::string> SysLogCapture::lines() const
{
    std::lock_guard<std::mutex> guard(s_captureLock);
    return s_captured;
}

bool SysLogCapture::contains(const std::string &piece) const
{
    std::lock_guard<std::mutex> guard(s_captureLock);
    for (const auto &line : s_captured) {
        if (line.find(piece) != std::string::npos) {
            return true;
        }
    }
    return false;
}

void SysLogCapture::clear()
{
    std::lock_guard<std::mutex> guard(s_captureLock);
    s_captured.clear();
}

} // namespace zult
