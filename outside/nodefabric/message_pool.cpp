#include "outside/nodefabric/message_pool.h"

#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

// Class c (1-based) holds blocks of kSmallest << (c - 1) bytes and room for
// a message's record in front, so a payload of a round size (1 KiB, 4 KiB)
// does not take a block twice its size.
constexpr size_t kSmallest = 512;
constexpr size_t kRecordRoom = MSG_POOL_RECORD_ROOM;
constexpr u32 kClasses = 8;  // up to 64 KiB
// Each class keeps at most this many bytes of free blocks.
constexpr size_t kKeptBytes = 1024u * 1024u;

struct SizeClass {
    std::mutex mu;
    std::vector<void *> free;
};

SizeClass *classes()
{
    // Never destroyed: threads may free messages while statics are torn down.
    static auto *all = new SizeClass[kClasses];
    return all;
}

size_t classBytes(u32 c)
{
    return (kSmallest << (c - 1)) + kRecordRoom;
}

size_t keptBlocks(u32 c)
{
    return kKeptBytes / classBytes(c);
}

}  // namespace

size_t msgPoolClassBytes(u32 sizeClass)
{
    return sizeClass >= 1 && sizeClass <= kClasses ? classBytes(sizeClass) : 0;
}

size_t msgPoolFreeBlocks(u32 sizeClass)
{
    if (sizeClass < 1 || sizeClass > kClasses) {
        return 0;
    }
    SizeClass &sc = classes()[sizeClass - 1];
    std::lock_guard<std::mutex> lock(sc.mu);
    return sc.free.size();
}

void *msgPoolTake(size_t bytes, u32 *sizeClass)
{
    u32 c = 1;
    while (c <= kClasses && classBytes(c) < bytes) {
        ++c;
    }
    if (c > kClasses) {
        *sizeClass = 0;
        return malloc(bytes);
    }
    *sizeClass = c;
    SizeClass &sc = classes()[c - 1];
    {
        std::lock_guard<std::mutex> lock(sc.mu);
        if (!sc.free.empty()) {
            void *block = sc.free.back();
            sc.free.pop_back();
            return block;
        }
    }
    return malloc(classBytes(c));
}

void msgPoolGive(void *block, u32 sizeClass)
{
    if (block == nullptr) {
        return;
    }
    if (sizeClass < 1 || sizeClass > kClasses) {
        free(block);
        return;
    }
    SizeClass &sc = classes()[sizeClass - 1];
    {
        std::lock_guard<std::mutex> lock(sc.mu);
        if (sc.free.size() < keptBlocks(sizeClass)) {
            if (sc.free.capacity() == 0) {
                sc.free.reserve(keptBlocks(sizeClass));
            }
            sc.free.push_back(block);
            return;
        }
    }
    free(block);
}
