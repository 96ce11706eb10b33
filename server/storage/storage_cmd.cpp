/*
 * Runs outside commands for the storage code through one shared, replaceable set of runners. Each
 * call takes its own copy of that set and uses the replacement where one is set, else the real
 * runner for its kind of command. The checked and the detached forms both go through the
 * argument-vector call, so a replacement sees their commands too.
 */
#include "server/storage/storage_cmd.h"

#include <errno.h>
#include <stdio.h>

#include <mutex>
#include <new>

#include "platform/file_cmd.h"
#include "platform/shell.h"
#include "platform/thread.h"
#include "server/proto/vorn_log.h"

namespace {

std::mutex s_runnerLock;
VornStorageCmdRunner s_runner;

VornStorageCmdRunner currentRunner()
{
    // The copy lets a command run with the lock released, so a slow one holds up neither other
    // commands nor a change of runner.
    std::lock_guard<std::mutex> guard(s_runnerLock);
    return s_runner;
}

s32 realRunArgv(const VornCmdArgv &argv)
{
    if (argv.empty()) {
        return -1;
    }
    std::vector<char *> items;
    items.reserve(argv.size() + 1);
    for (const std::string &item : argv) {
        // These pointers borrow the strings of argv, which must stay unchanged until the call
        // returns.
        items.push_back(const_cast<char *>(item.c_str()));
    }
    items.push_back(nullptr);
    return __zul_execv(items.data(), nullptr, -1);
}

s32 realReadShell(const std::string &line, std::string *out)
{
    // The "e" marks the pipe close-on-exec, so programs started meanwhile by other threads do not
    // inherit it.
    FILE *pipe = popen(line.c_str(), "re");
    if (pipe == nullptr) {
        return -1;
    }
    char buffer[256];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out->append(buffer, n);
    }
    (void)pclose(pipe);
    // The exit status is dropped: a command that starts and then fails still gives 0, with
    // whatever it printed.
    return 0;
}

}  // namespace

s32 vornStorageRunArgv(const VornCmdArgv &argv)
{
    VornStorageCmdRunner runner = currentRunner();
    return runner.argv ? runner.argv(argv) : realRunArgv(argv);
}

s32 vornStorageRunShell(const std::string &line)
{
    VornStorageCmdRunner runner = currentRunner();
    return runner.shell ? runner.shell(line) : ZULT_Execute(line.c_str());
}

s32 vornStorageReadShell(const std::string &line, std::string *out)
{
    if (out == nullptr) {
        return -1;
    }
    out->clear();
    VornStorageCmdRunner runner = currentRunner();
    return runner.readShell ? runner.readShell(line, out) : realReadShell(line, out);
}

s32 vornStartDetachedCmd(const VornCmdArgv &argv)
{
    if (argv.empty()) {
        return -1;
    }
    // The thread may outlive the caller's vector, so it gets a copy, which it deletes itself; only
    // a failed start leaves that to this function.
    auto *copy = new (std::nothrow) VornCmdArgv(argv);
    if (copy == nullptr) {
        return -1;
    }
    auto run = [](void *arg) -> void * {
        auto *cmd = static_cast<VornCmdArgv *>(arg);
        s32 status = vornStorageRunArgv(*cmd);
        if (status != 0) {
            VORN_LOG_WARN("VORN execute cmd not return OK.ret(%d), cmd(%s)", status, vornJoinArgv(*cmd).c_str());
        }
        delete cmd;
        return nullptr;
    };
    if (ZULT_CreateThread(run, copy, nullptr) != 0) {
        delete copy;
        return -1;
    }
    return 0;
}

std::string vornJoinArgv(const VornCmdArgv &argv)
{
    std::string line;
    for (const std::string &item : argv) {
        // Tests the line, not the position: {"", "a"} gives "a" without a leading blank.
        if (!line.empty()) {
            line += ' ';
        }
        line += item;
    }
    return line;
}

s32 executeVornCmd(const VornCmdArgv &argv)
{
    std::string line = vornJoinArgv(argv);
    // Blanks count too: {"ab", "c"} has length 4. A line of 255 still runs, 256 is refused.
    if (argv.empty() || line.size() > VORN_CMD_MAX_LEN) {
        VORN_LOG_WARN("VORN execute cmd refused, cmd(%s) is empty or too long(%zu).", line.c_str(), line.size());
        return -1;
    }
    s32 status = vornStorageRunArgv(argv);
    if (status != 0) {
        VORN_LOG_WARN("VORN execute cmd not return OK errno(%d).", errno);
        VORN_LOG_WARN("VORN execute cmd not return OK.ret(%d), cmd(%s)", status, line.c_str());
        return -1;
    }
    return 0;
}

VornCmdArgv vornTimeoutPrefix(u32 seconds)
{
    return {VORN_TIMEOUT_PROGRAM, "-s", "9", std::to_string(seconds)};
}

void setVornStorageCmdRunner(const VornStorageCmdRunner &runner)
{
    std::lock_guard<std::mutex> guard(s_runnerLock);
    s_runner = runner;
}
