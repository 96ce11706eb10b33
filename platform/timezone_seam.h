// Test seams of the time-zone functions: the fixed paths ("/etc/localtime",
// "/usr/share/zoneinfo", "/var/run/timezone", "/etc/sysconfig/clock") move under
// a private root, the outside programs (zdump, hwclock, the configuration
// backup tool) run through a replaceable runner, and "now" can be fixed. The
// kernel device is replaced through platform/device_seam.h.
#ifndef VORN_PLATFORM_TIMEZONE_SEAM_H
#define VORN_PLATFORM_TIMEZONE_SEAM_H

#include <functional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace zult::tz {

// Prefix of every fixed path; empty restores the real paths.
void setRootForTest(const std::string &root);

// Runs argv (argv[0] an absolute program path) with standard output sent to
// outputPath when it is not empty; returns the raw wait status or -1.
using CommandRunner = std::function<int(const std::vector<std::string> &argv, const std::string &outputPath)>;
// Null restores the real runner.
void setCommandRunnerForTest(CommandRunner runner);
// The real runner, for test runners that pass some programs through.
int runCommandReal(const std::vector<std::string> &argv, const std::string &outputPath);

// Fixes the UTC "now" of the current-year queries; 0 restores the clock.
void setNowForTest(u64 utc);

} // namespace zult::tz

#endif
