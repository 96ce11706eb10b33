// Zero-filled allocation for the platform layer's callers.
#include <syslog.h>

#include <cstdlib>

#include "platform/boundscheck/boundscheck.h"
#include "platform/log_internal.h"
#include "platform/memory.h"

using vorn::logsvc::sysLog;

namespace {

// The bounds-checked fill takes at most BC_MAX_SIZE bytes per call.
bool clearBlock(void *block, u32 size)
{
    // A byte pointer, so that adding part moves on by exactly that many bytes. A size of
    // BC_MAX_SIZE + 10 takes two rounds, the second clearing the last 10 bytes.
    auto *p = static_cast<unsigned char *>(block);
    size_t left = size;
    while (left != 0) {
        size_t part = left < BC_MAX_SIZE ? left : BC_MAX_SIZE;
        if (memset_s(p, part, 0, part) != EOK) {
            return false;
        }
        p += part;
        left -= part;
    }
    return true;
}

}  // namespace

extern "C" {

// The owner id appears in the failure message and nowhere in the block. The type number there
// tells the two failures apart: 5 when malloc gave nothing, 1 when clearing failed.
void *ZULT_MallocSubStandard(u32 ownerId, u32 size)
{
    if (size == 0 || ownerId == 0) {
        return nullptr;
    }
    void *block = std::malloc(size);
    if (block == nullptr) {
        sysLog(LOG_INFO, "Malloc memory fails. PID: (%d), size: (%d), type: (%d).\n", static_cast<int>(ownerId),
               static_cast<int>(size), ZULT_MEM_TYPE_NORMAL);
        return nullptr;
    }
    if (!clearBlock(block, size)) {
        sysLog(LOG_INFO, "Malloc memory fails. PID: (%d), size: (%d), type: (%d).\n", static_cast<int>(ownerId),
               static_cast<int>(size), ZULT_MEM_TYPE_CLEAR_FAIL);
        // The block has not reached the caller yet, so it must be freed here or it would leak.
        std::free(block);
        return nullptr;
    }
    return block;
}

// Unlike ZULT_MallocSubStandard, this accepts an ownerId of 0. type may be null; it is written on
// success alone, so after a null result it still holds what the caller put there.
void *ZULT_MallocSubProc(u32 size, u32 *type, u32 ignored, u32 ownerId)
{
    (void)ignored;
    if (size == 0) {
        return nullptr;
    }
    void *block = std::malloc(size);
    if (block == nullptr) {
        sysLog(LOG_INFO, "Malloc memory fails. PID: (%d), size: (%d), type: (%d).\n", static_cast<int>(ownerId),
               static_cast<int>(size), ZULT_MEM_TYPE_NORMAL);
        return nullptr;
    }
    if (!clearBlock(block, size)) {
        sysLog(LOG_INFO, "Malloc memory fails due to memset_s failed. PID: (%d), size: (%d), type: (%d).\n",
               static_cast<int>(ownerId), static_cast<int>(size), ZULT_MEM_TYPE_CLEAR_FAIL);
        std::free(block);
        return nullptr;
    }
    if (type != nullptr) {
        *type = ZULT_MEM_TYPE_NORMAL;
    }
    return block;
}

void ZULT_FreeSub(void *block, const char *function, u32 line)
{
    (void)function;
    (void)line;
    // free ignores null by itself, so both release functions accept it.
    if (block != nullptr) {
        std::free(block);
    }
}

void ZULT_FreeSubProc(void *block) { std::free(block); }

}  // extern "C"
