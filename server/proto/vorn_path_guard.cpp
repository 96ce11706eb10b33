/*
 * Checks request paths purely as text, without touching the file system; vornPathInDir builds on
 * vornPathIsPlain for both arguments.
 */
#include "server/proto/vorn_path_guard.h"

#include <string.h>

bool vornPathIsPlain(const char *path)
{
    if (path == nullptr || path[0] != '/') {
        return false;
    }
    size_t len = strnlen(path, VORN_REQ_PATH_MAX);
    if (len >= VORN_REQ_PATH_MAX) {
        return false;
    }
    const char *p = path + 1;
    while (true) {
        const char *slash = strchr(p, '/');
        size_t n = slash != nullptr ? (size_t)(slash - p) : strlen(p);
        // n is 0 for "//" and for a trailing "/", so "/a/" and "/" are refused too.
        if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) {
            return false;
        }
        if (slash == nullptr) {
            return true;
        }
        p = slash + 1;
    }
}

bool vornPathInDir(const char *dir, const char *path)
{
    if (dir == nullptr || !vornPathIsPlain(dir) || !vornPathIsPlain(path)) {
        return false;
    }
    size_t n = strlen(dir);
    // The "/" after the prefix keeps "/a/bx" out of "/a/b"; a shorter path fails strncmp before
    // path[n] is read.
    return strncmp(path, dir, n) == 0 && path[n] == '/' && path[n + 1] != '\0';
}

bool vornPathInOrUnder(const char *path, const char *dir)
{
    if (path == nullptr || dir == nullptr) {
        return false;
    }
    size_t n = strlen(dir);
    return strncmp(path, dir, n) == 0 && (path[n] == '\0' || path[n] == '/');
}
