#include "platform/file_cmd.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/file.h"
#include "platform/syslog_line.h"

using zult::sysLogLine;

namespace {

// Options end before the paths, so that a path beginning with "-" is never
// taken for an option of the tool.
char kEndOfOptions[] = "--";

bool pathOk(const char *path, const char *message)
{
    if (ZULT_name_lenth_check(path) != 0) {
        sysLogLine(LOG_INFO, "%s", message);
        return false;
    }
    return true;
}

char *arg(const char *text)
{
    return const_cast<char *>(text);
}

} // namespace

extern "C" {

s32 __zul_execv(char **argv, const char *outputPath, s32 outputType)
{
    if (argv == nullptr || argv[0] == nullptr) {
        sysLogLine(LOG_INFO, "Param is null.\n");
        return -1;
    }
    // The output file is opened before the spawn (close-on-exec), so the
    // child does nothing but move descriptors and exec.
    int outFd = -1;
    if (outputPath != nullptr && outputType >= ZULT_EXEC_OUT_STDOUT && outputType <= ZULT_EXEC_OUT_BOTH) {
        outFd = open(outputPath, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (outFd < 0) {
            sysLogLine(LOG_ERR, "open file %s failed, %d", outputPath, errno);
        }
    }
    // Started by spawn rather than fork: the child shares the parent's
    // memory until it execs, so a large server with many threads pays no
    // copy of its page tables (and no stall of its other threads) per
    // command; the servers run RAID scripts every tick.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The program starts with no signal blocked, whatever the calling
    // thread had blocked.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    // A descriptor pointed at itself has its close-on-exec flag cleared by
    // the spawn, so the program keeps it.
    if (outFd >= 0) {
        if (outputType == ZULT_EXEC_OUT_STDOUT || outputType == ZULT_EXEC_OUT_BOTH) {
            posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
        }
        if (outputType == ZULT_EXEC_OUT_STDERR || outputType == ZULT_EXEC_OUT_BOTH) {
            posix_spawn_file_actions_adddup2(&actions, outFd, STDERR_FILENO);
        }
    }
    pid_t pid = -1;
    int spawnErr = posix_spawn(&pid, argv[0], &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawnErr != 0) {
        if (outFd >= 0) {
            close(outFd);
        }
        // A program that cannot be started answers as a child whose exec
        // failed would: exit status 127. Only a failure to make the process
        // at all is -1.
        if (spawnErr == EAGAIN || spawnErr == ENOMEM) {
            sysLogLine(LOG_INFO, "fork failed, errno %d.\n", spawnErr);
            return -1;
        }
        return 127 << 8;
    }
    if (outFd >= 0) {
        close(outFd);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            sysLogLine(LOG_INFO, "waitpid failed, errno %d.\n", errno);
            return -1;
        }
    }
    return status;
}

s32 ZULT_CmdCp(const char *source, const char *dest, s32 ignored)
{
    (void)ignored;
    if (source == nullptr || dest == nullptr) {
        sysLogLine(LOG_INFO, "Param is null.\n");
        return -1;
    }
    if (!pathOk(source, "The length of source file is not correct.\n") ||
        !pathOk(dest, "The length of dest file is not correct.\n")) {
        return -1;
    }
    char *argv[] = {arg("/bin/cp"), arg("-af"), kEndOfOptions, arg(source), arg(dest), nullptr};
    s32 status = __zul_execv(argv, nullptr, -1);
    if (status != 0) {
        sysLogLine(LOG_INFO, "Execute /bin/cp -af %s %s Fail(%d).\n", source, dest, status);
        return -1;
    }
    return 0;
}

s32 ZULT_CmdRm(const char *path, s32 ignored)
{
    (void)ignored;
    if (path == nullptr) {
        sysLogLine(LOG_INFO, "Param is null.\n");
        return -1;
    }
    if (!pathOk(path, "The length of file is not correct.\n")) {
        return -1;
    }
    char *argv[] = {arg("/bin/rm"), arg("-rf"), kEndOfOptions, arg(path), nullptr};
    s32 status = __zul_execv(argv, nullptr, -1);
    if (status != 0) {
        sysLogLine(LOG_INFO, "Execute cmd(/bin/rm -rf %s) Fail(%d).\n", path, status);
        return -1;
    }
    return 0;
}

s32 ZULT_CmdTar(const char *archive, const char *other, s32 unpack)
{
    if (archive == nullptr || other == nullptr) {
        sysLogLine(LOG_INFO, "Param is null.\n");
        return -1;
    }
    if (!pathOk(archive, "The length of file is not correct.\n") ||
        !pathOk(other, "The length of file is not correct.\n")) {
        return -1;
    }
    const char *option = unpack != 0 ? "-xzf" : "-czf";
    s32 status;
    if (unpack != 0) {
        char *argv[] = {arg("/bin/tar"), arg(option), arg(archive), arg("-C"), arg(other), nullptr};
        status = __zul_execv(argv, "/dev/kmsg", ZULT_EXEC_OUT_BOTH);
    } else {
        char *argv[] = {arg("/bin/tar"), arg(option), arg(archive), kEndOfOptions, arg(other), nullptr};
        status = __zul_execv(argv, "/dev/kmsg", ZULT_EXEC_OUT_BOTH);
    }
    if (status != 0) {
        sysLogLine(LOG_INFO, "Execute cmd(/bin/tar %s %s %s %s) Fail(%d).\n", option, archive,
                   unpack != 0 ? "-C" : "", other, status);
        return -1;
    }
    return 0;
}

s32 ZULT_CmdTouch(const char *path)
{
    if (path == nullptr) {
        sysLogLine(LOG_INFO, "Param is null.\n");
        return -1;
    }
    if (!pathOk(path, "The length of file is not correct.\n")) {
        return -1;
    }
    char *argv[] = {arg("/bin/touch"), kEndOfOptions, arg(path), nullptr};
    s32 status = __zul_execv(argv, nullptr, -1);
    if (status != 0) {
        sysLogLine(LOG_INFO, "Execute cmd(/bin/touch %s) Fail(%d).\n", path, status);
        return -1;
    }
    return 0;
}

s32 ZULT_CmdMv(const char *source, const char *dest, s32 ignored)
{
    (void)ignored;
    if (source == nullptr || dest == nullptr) {
        sysLogLine(LOG_INFO, "Param is null.\n");
        return -1;
    }
    if (!pathOk(source, "The length of source file is not correct.\n") ||
        !pathOk(dest, "The length of dest file is not correct.\n")) {
        return -1;
    }
    char *argv[] = {arg("/bin/mv"), kEndOfOptions, arg(source), arg(dest), nullptr};
    s32 status = __zul_execv(argv, nullptr, -1);
    if (status != 0) {
        sysLogLine(LOG_INFO, "Execute cmd(/bin/mv %s %s) Fail(%d).\n", source, dest, status);
        return -1;
    }
    return 0;
}

s32 ZULT_CmdMkdir(const char *path)
{
    if (path == nullptr) {
        sysLogLine(LOG_INFO, "Param is null.\n");
        return -1;
    }
    DIR *dir = opendir(path);
    if (dir != nullptr) {
        closedir(dir);
        return 0;
    }
    if (!pathOk(path, "The length of file is not correct.\n")) {
        return -1;
    }
    char *argv[] = {arg("/bin/mkdir"), arg("-p"), kEndOfOptions, arg(path), nullptr};
    s32 status = __zul_execv(argv, nullptr, -1);
    if (status != 0) {
        sysLogLine(LOG_INFO, "Execute cmd(/bin/mkdir -p %s) Fail(%d).\n", path, status);
        return -1;
    }
    return 0;
}

} // extern "C"
