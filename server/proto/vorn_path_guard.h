// Checks of file paths that arrive in requests (package paths, backup file
// paths): they must stay inside the directory they are meant for.
#ifndef VORN_SERVER_PROTO_VORN_PATH_GUARD_H
#define VORN_SERVER_PROTO_VORN_PATH_GUARD_H

#include "platform/types.h"

// Longest request path accepted.
constexpr u32 VORN_REQ_PATH_MAX = 1024;

// True when path is absolute, shorter than VORN_REQ_PATH_MAX and has no empty,
// "." or ".." component (so it cannot climb out of a directory by text).
bool vornPathIsPlain(const char *path);
// True when path is plain and lies strictly below dir (an absolute directory
// without trailing "/"): dir + "/" + at least one component. Links inside the
// directory are the directory owner's; callers open with O_NOFOLLOW where the
// directory is shared.
bool vornPathInDir(const char *dir, const char *path);

// The servers' own files that no export or import may name as the place of
// a package: the database store (store, cache and NVRAM copies) and the work
// area of exports and snapshot pushes.
constexpr const char *VORN_SERVER_OWN_DIRS[] = {"/ORX/vorn", "/ORX/zozove_data"};
// True when path is dir or lies below it (by text).
bool vornPathInOrUnder(const char *path, const char *dir);

#endif
