/*
 * Gives out zeroed blocks, releases them and compares names by length before content.
 */
#include "server/proto/vorn_mem.h"

#include <stdlib.h>
#include <string.h>

#include "platform/boundscheck/boundscheck.h"
#include "server/proto/vorn_log.h"

namespace {
// malloc, then zero-fill; NULL for size 0 or no memory.
void *vornZeroAlloc(size_t size)
{
    if (size == 0) {
        return nullptr;
    }
    void *block = malloc(size);
    if (block == nullptr) {
        return nullptr;
    }
    // A block that could not be cleared is released, so callers see zeroed memory or NULL.
    if (memset_s(block, size, 0, size) != EOK) {
        free(block);
        return nullptr;
    }
    return block;
}
}  // namespace

void *allocVornMem(s32 size)
{
    if (size <= 0) {
        return nullptr;
    }
    return vornZeroAlloc((size_t)size);
}

void freeVornMemSub(void *block)
{
    if (block == nullptr) {
        VORN_LOG_DBG("vorn free mem fail, mem is null.");
        return;
    }
    free(block);
}

int vornStrncmp(const char *a, const char *b, u32 n)
{
    size_t la = strlen(a);
    size_t lb = strlen(b);
    // Unequal lengths decide alone: "ab" against "abc" gives -1 even with n = 2. Subtracting the
    // smaller length keeps the unsigned difference from wrapping.
    if (la != lb) {
        return la > lb ? (int)(la - lb) : -(int)(lb - la);
    }
    return strncmp(a, b, n);
}
