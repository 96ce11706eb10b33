// Jobs run side by side: a start or stop that waits on several slow, independent
// steps (copies fetched from another node, each a transfer program of its own;
// database files closed, each with its own sync) waits for the slowest of a few
// at a time instead of the sum of all.
#ifndef VORN_SERVER_STORAGE_SIDE_BY_SIDE_H
#define VORN_SERVER_STORAGE_SIDE_BY_SIDE_H

#include <functional>
#include <vector>

#include "platform/types.h"

// Runs every job, at most width at a time (at least one); the caller's thread
// takes part, and the call returns only once every job has ended. A job whose
// helper thread cannot be made is run by the threads there are. 0 when every
// job returned 0, else -1.
s32 runSideBySide(const std::vector<std::function<s32()>> &jobs, u32 width);

#endif
