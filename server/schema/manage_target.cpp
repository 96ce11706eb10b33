/*
 * Admits a request only if it names its sender's own node and a directory that isManageDirAllowed
 * accepts. The directory is judged first by its text and then by what realpath makes of it. Both
 * times isProtected compares it with the server's own directories.
 */
#include "server/schema/manage_target.h"

#include <limits.h>
#include <stdlib.h>

#include <string>

#include "outside/nodefabric/rpm.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_msg_code.h"
#include "server/proto/vorn_path_guard.h"
#include "server/storage/storage_env.h"

namespace {

bool isProtected(const std::string &path)
{
    for (const char *fixed : VORN_SERVER_OWN_DIRS) {
        // Both the test root's copy and the fixed path itself.
        if (vornPathInOrUnder(path.c_str(), storagePath(fixed).c_str()) || vornPathInOrUnder(path.c_str(), fixed)) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool isManageDirAllowed(const char *dir)
{
    if (dir == nullptr) {
        return false;
    }
    std::string path(dir);
    // Makes "/tmp/exports/" count as "/tmp/exports". The size test keeps the last slash, so "///"
    // becomes "/" and is refused below.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    if (path == "/" || !vornPathIsPlain(path.c_str()) || isProtected(path)) {
        return false;
    }
    // A link on the way may lead into a protected directory.
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr && isProtected(resolved)) {
        return false;
    }
    return true;
}

s32 checkManageTarget(void *msg, u16 node, const char *dir)
{
    RPM_INFO_S head {};
    if (msg == nullptr || getRpmInfo(msg, &head) != 0) {
        VORN_LOG_ERR("VORN_IMPORT_EXPORT: get sender of request failed.");
        return VORN_ERR_REQ_REFUSED;
    }
    // The sender is read from the message head, so a request from node 1 that names node 5 stops
    // here, before its directory is looked at.
    if (head.sNid != node) {
        VORN_LOG_ERR("VORN_IMPORT_EXPORT: node(%u) of request is not its sender(%u).", (u32)node, (u32)head.sNid);
        return VORN_ERR_REQ_REFUSED;
    }
    if (!isManageDirAllowed(dir)) {
        VORN_LOG_ERR("VORN_IMPORT_EXPORT: directory(%s) of request is refused.", dir != nullptr ? dir : "");
        return VORN_ERR_REQ_REFUSED;
    }
    return 0;
}
