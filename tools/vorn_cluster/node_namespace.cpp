#include "tools/vorn_cluster/node_namespace.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace vorncluster {

std::string linkTarget(const std::string &path)
{
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool NodeNamespace::hold(pid_t pid)
{
    release();
    struct stat own {};
    if (stat("/proc/self/ns/mnt", &own) != 0) {
        return false;
    }
    const std::string path = "/proc/" + std::to_string(pid) + "/ns/mnt";
    for (int i = 0; i < 2000; ++i) {
        // Opened through the pid, not by a name read earlier: what is held is
        // the namespace the process is in now, or nothing once it ended.
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        struct stat st {};
        if (fstat(fd, &st) == 0 && (st.st_ino != own.st_ino || st.st_dev != own.st_dev)) {
            fd_ = fd;
            name_ = "mnt:[" + std::to_string(st.st_ino) + "]";
            return true;
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void NodeNamespace::release()
{
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = -1;
    name_.clear();
}

void NodeNamespace::killMembers() const
{
    // While the descriptor is held the namespace lives, so no other one can
    // bear its number.
    if (fd_ < 0) {
        return;
    }
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        return;
    }
    while (dirent *e = readdir(proc)) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == getpid()) {
            continue;
        }
        if (linkTarget("/proc/" + std::string(e->d_name) + "/ns/mnt") == name_) {
            kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }
    closedir(proc);
}

} // namespace vorncluster
