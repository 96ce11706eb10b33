// Outside programs the storage subsystem runs: the RAID, NVRAM and view
// scripts under /ORX/script/ and a few system tools. Anything that carries a
// device name, a database name or a path runs as an argument vector, never
// through a shell; fixed command lines (pipelines of system tools with numbers
// only) run through the platform's shell runner.
//
// Tests replace the runner to record the commands and answer for them.
#ifndef VORN_SERVER_STORAGE_STORAGE_CMD_H
#define VORN_SERVER_STORAGE_STORAGE_CMD_H

#include <functional>
#include <string>
#include <vector>

#include "platform/types.h"

using VornCmdArgv = std::vector<std::string>;

// Longest command, as its items joined by blanks, that the storage commands
// may build (the alarm and read-test commands may be longer).
constexpr u32 VORN_CMD_MAX_LEN = 255;
constexpr u32 VORN_CMD_LONG_MAX_LEN = 511;

// Runs argv[0] with argv and waits: the raw wait status, or -1.
s32 vornStorageRunArgv(const VornCmdArgv &argv);
// Runs a fixed command line through /bin/sh: the raw wait status, or -1.
s32 vornStorageRunShell(const std::string &line);
// Runs a fixed command line through /bin/sh and gives its standard output:
// 0, or -1 when it cannot be started.
s32 vornStorageReadShell(const std::string &line, std::string *out);

// Starts argv on a thread of its own and does not wait for it: 0 once it is
// started, -1 otherwise.
s32 vornStartDetachedCmd(const VornCmdArgv &argv);

// The items joined by single blanks (for log lines and length checks).
std::string vornJoinArgv(const VornCmdArgv &argv);

// Runs argv; 0 when it exits with status 0. Otherwise logs
// "VORN execute cmd not return OK errno(%d)." and
// "VORN execute cmd not return OK.ret(%d), cmd(%s)" and gives -1. A command
// longer than VORN_CMD_MAX_LEN is refused before it runs.
s32 executeVornCmd(const VornCmdArgv &argv);

// System tools run without a path search, so they are named by their paths;
// the read test's dd runs under timeout, which finds it by name as the
// command line names it, so a node's stand-in of dd is found first.
#define VORN_TIMEOUT_PROGRAM "/usr/bin/timeout"
#define VORN_DD_PROGRAM "dd"

// The time-out prefix of commands that may hang: "timeout -s 9 <seconds>".
VornCmdArgv vornTimeoutPrefix(u32 seconds);

// Test seam: each function replaces one runner; an empty function restores
// the real one.
struct VornStorageCmdRunner {
    std::function<s32(const VornCmdArgv &)> argv;
    std::function<s32(const std::string &)> shell;
    std::function<s32(const std::string &, std::string *)> readShell;
};
void setVornStorageCmdRunner(const VornStorageCmdRunner &runner);

#endif
