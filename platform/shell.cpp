/*
 * Runs shell command lines, screens text for unwanted characters and passes requests to a kernel
 * device. ZULT_Execute goes through ZULT_system, which checks the line before handing it to
 * __zul_execv. The two text checks only report a result; callers decide what to do with it.
 * ZULT_SysCall opens and closes the device anew for each request.
 */
#include "platform/shell.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/device_seam.h"
#include "platform/file_cmd.h"
#include "platform/syslog_line.h"

using zult::sysLogLine;

namespace {

const char *const kSysCallDevice = "/proc/zul/syscall";

// The documented refusal rule of command lines: every character but the last is
// examined; ";" refuses, and so does "|" followed by another "|".
bool isChainedCommand(const char *command)
{
    size_t len = strlen(command);
    // Writing i + 1 < len avoids the wrap of len - 1 on an empty string. In "a||" the first bar is
    // examined and sees the second; in "a;" the semicolon is last and passes.
    for (size_t i = 0; i + 1 < len; ++i) {
        if (command[i] == ';' || (command[i] == '|' && command[i + 1] == '|')) {
            return true;
        }
    }
    return false;
}

bool isIpCharacter(char c)
{
    // Explicit ranges keep the result independent of the locale.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/' ||
           c == ':';
}

} // namespace

extern "C" {

s32 ZULT_system(const char *command)
{
    if (command == nullptr) {
        sysLogLine(LOG_INFO, "Param is null.\n");
        return -1;
    }
    if (isChainedCommand(command)) {
        sysLogLine(LOG_INFO, "Refused command with chaining: (%s).\n", command);
        return -1;
    }
    // The shell runs through the argument-vector runner: same start (no
    // signal blocked) and the same wait for its status.
    char shellPath[] = "/bin/sh";
    char shellFlag[] = "-c";
    // The whole line is one argument after -c, so the shell does the splitting.
    char *argv[] = {shellPath, shellFlag, const_cast<char *>(command), nullptr};
    return __zul_execv(argv, nullptr, ZULT_EXEC_OUT_STDOUT);
}

s32 ZULT_Execute(const char *command)
{
    if (command == nullptr) {
        return -1;
    }
    return ZULT_system(command);
}

s32 __zulusr_has_illegal_args(const char *text)
{
    if (text == nullptr) {
        return 0;
    }
    static const char kIllegal[] = "!\"$&'()*;<>?[\\]`{|}~\n";
    return strpbrk(text, kIllegal) != nullptr ? 1 : 0;
}

s32 __zulusr_has_illegal_ips(const char *ignored, const char *text)
{
    (void)ignored;
    if (text == nullptr) {
        return 0;
    }
    for (const char *p = text; *p != '\0'; ++p) {
        if (!isIpCharacter(*p)) {
            return 1;
        }
    }
    return 0;
}

s32 ZULT_SysCall(s32 request, void *argument)
{
    zult::Device &device = zult::currentDevice();
    int handle = device.open(kSysCallDevice);
    if (handle < 0) {
        sysLogLine(LOG_INFO, "Open %s failed, errno %d.\n", kSysCallDevice, errno);
        return -1;
    }
    // Going through u32 keeps a negative request from being sign-extended into a wider unsigned
    // long.
    int rc = device.ioctl(handle, static_cast<unsigned long>(static_cast<u32>(request)), argument);
    // Saved before close, which may overwrite errno.
    int err = errno;
    device.close(handle);
    if (rc < 0) {
        sysLogLine(LOG_INFO, "Syscall request %d failed, errno %d.\n", request, err);
        return -1;
    }
    return 0;
}

} // extern "C"
