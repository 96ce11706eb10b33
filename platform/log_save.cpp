// Saving the group tree and the module levels: the lines go to "<file>.new",
// which then replaces the file in one rename, so a reader never sees half a file.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/boundscheck/boundscheck.h"
#include "platform/log_config.h"
#include "platform/log_internal.h"

namespace vorn::logsvc {
namespace {

using LineOfNode = int (*)(rb_node *node, char *out, size_t size);

// The group lock keeps a setter from changing count or interval halfway through the line. The
// window counters and the base count are not saved. Returns the length, or a negative value on
// failure.
int gidLineOf(rb_node *node, char *out, size_t size)
{
    DbgGidConf *g = rb_entry(node, DbgGidConf, node);
    SpinGuard guard(&g->lock);
    return snprintf_s(out, size, size - 1, "gid=%u,num=%u,interval=%u,burst=%u,resume=%u\n", g->gid, g->count,
                      g->interval, g->burst, g->resume);
}

// Needs no lock, as the level is the one changing value here and is read atomically.
int pidLineOf(rb_node *node, char *out, size_t size)
{
    DbgPidConf *p = rb_entry(node, DbgPidConf, node);
    return snprintf_s(out, size, size - 1, "pid=%u,level=%u\n", p->pid,
                      static_cast<u32>(__atomic_load_n(&p->level, __ATOMIC_RELAXED)));
}

// Writes one line per node in tree order. On failure it returns -1 and removes the temporary file,
// and the previous file stays as it was.
int saveTree(const char *caller, LogTree &tree, const std::string &path, LineOfNode lineOf)
{
    std::lock_guard<std::mutex> hold(tree.mutex());
    std::string tmp = path + ".new";
    // A leftover ".new" (file or planted link) is removed, never written through.
    (void)::unlink(tmp.c_str());
    // O_EXCL makes the open fail if the name has reappeared since the unlink, and O_SYNC makes
    // each write wait for the storage, so the data is down before the rename.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_SYNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        sysLog(LOG_INFO, "%s: ZULT_open fail, %d.\n", caller, fd);
        return -1;
    }
    int rc = 0;
    // The tree lock covers single steps only, because the synchronous writes between them can
    // block; the mutex spans the whole walk.
    tree.lock();
    rb_node *n = rb_first(&tree.root);
    tree.unlock();
    while (n != nullptr && rc == 0) {
        // Ample for the longest group line: 35 fixed characters and five numbers of up to 10
        // digits make 85.
        char line[256];
        int len = lineOf(n, line, sizeof(line));
        if (len < 0) {
            rc = -1;
            break;
        }
        ssize_t w = ::write(fd, line, static_cast<size_t>(len));
        // A short write counts as failure too, since a cut line must not reach the real file.
        if (w != len) {
            sysLog(LOG_INFO, "%s: ZULT_write fail, %d.\n", caller, static_cast<int>(w));
            rc = -1;
            break;
        }
        tree.lock();
        n = rb_next(n);
        tree.unlock();
    }
    // Closes on every path. A write error may surface only at close, so a failure here also
    // prevents the rename.
    if (::close(fd) != 0 && rc == 0) {
        rc = -1;
    }
    if (rc == 0 && std::rename(tmp.c_str(), path.c_str()) != 0) {
        sysLog(LOG_INFO, "%s: rename %s to %s fail, %d.\n", caller, tmp.c_str(), path.c_str(), errno);
        rc = -1;
    }
    if (rc != 0) {
        (void)::unlink(tmp.c_str());
        return rc;
    }
    sysLog(LOG_INFO, "<6>%s replaced by %s\n", path.c_str(), tmp.c_str());
    return 0;
}

}  // namespace
}  // namespace vorn::logsvc

using namespace vorn::logsvc;

extern "C" {

int save_pid_log_level(void)
{
    zul_debug_module_init();
    return saveTree(__func__, pidTree(), fixedPath(kSavedLevelConf), pidLineOf);
}

int ZULT_save_log_ratelimit(void)
{
    zul_debug_module_init();
    return saveTree(__func__, gidTree(), fixedPath(kSavedGidConf), gidLineOf);
}

}  // extern "C"
