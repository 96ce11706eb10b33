/*
 * Finds out why a place cannot hold or supply a package and puts the reason in words. One group of
 * checks looks only at the text of the path, as the servers would see it; the other asks the file
 * system of the host vornc runs on, through stat and access. The checks answer with an empty
 * string when they have no objection, so callers test for empty.
 */
#include "tools/vornc/vornc_package.h"

#include <sys/stat.h>
#include <unistd.h>

#include "server/proto/vorn_msg_code.h"
#include "server/proto/vorn_path_guard.h"

namespace vornc {

std::string whyPathRefused(const std::string &path)
{
    if (path.empty() || path[0] != '/') {
        return path + " is not an absolute path (the servers do not know vornc's working directory)";
    }
    // Runs after the absolute-path test, so that a relative path gets the more basic reason.
    if (!vornPathIsPlain(path.c_str())) {
        return path + " has an empty, . or .. part";
    }
    for (const char *own : VORN_SERVER_OWN_DIRS) {
        if (vornPathInOrUnder(path.c_str(), own)) {
            return path + " lies in the servers' own files (" + own + ")";
        }
    }
    return "";
}

std::string explainPlaceRefusal(const std::string &path, int code, const char *otherwise)
{
    std::string rule = whyPathRefused(path);
    // Other codes have causes the path's text cannot explain, so a broken rule is not blamed for
    // them.
    if ((code == VORN_ERR_REQ_REFUSED || code == VORN_ERR) && !rule.empty()) {
        return rule;
    }
    return code == VORN_ERR ? otherwise : "";
}

std::string whyNoDirectory(const std::string &dirHere)
{
    // The directory itself, or the nearest part of it that exists (the
    // transfer makes the rest).
    std::string at = dirHere;
    // With only /data existing, /data/new/sub is cut to /data/new and then to /data, which is the
    // directory judged below.
    struct stat st {};
    while (stat(at.c_str(), &st) != 0) {
        size_t slash = at.find_last_of('/');
        if (slash == std::string::npos || slash == 0) {
            at = "/";
            break;
        }
        at.resize(slash);
    }
    // Asked again because the loop may have left with "/" without a stat of it.
    if (stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return at + " is not a directory";
    }
    // Making an entry in a directory needs search permission as well as write permission.
    if (access(at.c_str(), W_OK | X_OK) != 0) {
        return at + " may not be written";
    }
    return "";
}

std::string whyNoPackage(const std::string &fileHere)
{
    struct stat st {};
    if (stat(fileHere.c_str(), &st) != 0) {
        return "there is no file " + fileHere;
    }
    if (!S_ISREG(st.st_mode)) {
        return fileHere + " is not a file";
    }
    if (access(fileHere.c_str(), R_OK) != 0) {
        return fileHere + " may not be read";
    }
    return "";
}

std::string describePlace(const std::string &nodePath, const std::string &here, unsigned node)
{
    std::string text = nodePath + " on node " + std::to_string(node);
    if (here != nodePath) {
        text += " (on this host " + here + ")";
    }
    return text;
}

}  // namespace vornc
