#include "outside/nodefabric/message_pool.h"

#include <algorithm>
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
// Each thread keeps about this many bytes of free blocks a class for itself
// (at least one block), and moves half of them to or from the shared stack
// at a time, so that most takes and gives need no lock.
constexpr size_t kLocalBytes = 64u * 1024u;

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

size_t localBlocks(u32 c)
{
    return std::max<size_t>(2, kLocalBytes / classBytes(c));
}

// Moves up to n blocks from one stack to another.
void moveBlocks(std::vector<void *> &from, std::vector<void *> &to, size_t n)
{
    for (; n > 0 && !from.empty(); --n) {
        to.push_back(from.back());
        from.pop_back();
    }
}

// Hands blocks to the shared stack of their class as far as its bound
// allows; the rest go back to the heap.
void giveShared(u32 c, std::vector<void *> &blocks)
{
    SizeClass &sc = classes()[c - 1];
    {
        std::lock_guard<std::mutex> lock(sc.mu);
        if (sc.free.capacity() == 0) {
            sc.free.reserve(keptBlocks(c));
        }
        moveBlocks(blocks, sc.free, keptBlocks(c) - std::min(keptBlocks(c), sc.free.size()));
    }
    for (void *b : blocks) {
        free(b);
    }
    blocks.clear();
}

// The blocks a thread keeps; back to the shared stacks when it ends.
struct LocalBlocks {
    std::vector<void *> free[kClasses];
    ~LocalBlocks();
};
// Set once the thread's own blocks are gone (a message freed later in the
// thread's end goes to the shared stack directly).
thread_local bool t_localGone = false;
thread_local LocalBlocks t_local;

LocalBlocks::~LocalBlocks()
{
    t_localGone = true;
    for (u32 c = 1; c <= kClasses; ++c) {
        giveShared(c, free[c - 1]);
    }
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
    if (t_localGone) {
        return malloc(classBytes(c));
    }
    std::vector<void *> &mine = t_local.free[c - 1];
    if (mine.empty()) {
        SizeClass &sc = classes()[c - 1];
        std::lock_guard<std::mutex> lock(sc.mu);
        moveBlocks(sc.free, mine, localBlocks(c) / 2);
    }
    if (mine.empty()) {
        return malloc(classBytes(c));
    }
    void *block = mine.back();
    mine.pop_back();
    return block;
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
    if (t_localGone) {
        std::vector<void *> one{block};
        giveShared(sizeClass, one);
        return;
    }
    std::vector<void *> &mine = t_local.free[sizeClass - 1];
    if (mine.size() >= localBlocks(sizeClass)) {
        std::vector<void *> half;
        moveBlocks(mine, half, localBlocks(sizeClass) / 2);
        giveShared(sizeClass, half);
    }
    mine.push_back(block);
}
