/*
 * Serves packet buffers from a one-slot cache per thread, falling back to malloc. Taking empties
 * the slot, so the caller owns the buffer until giving it back with the capacity it received.
 */
#include "ballot/logfile/paxos_log_buffer.h"

#include <stdlib.h>

namespace {

// Capacities grow in steps, so that batches of slowly growing size reuse one
// buffer; a buffer above the keep limit goes back to the heap.
constexpr uint32_t kStep = 64u * 1024u;
constexpr uint32_t kKeepLimit = 64u * 1024u * 1024u;

struct Cache {
    uint8_t *buf = nullptr;
    uint32_t capacity = 0;
    uint64_t allocations = 0;
    ~Cache() { free(buf); }
};

thread_local Cache t_cache;

}  // namespace

uint8_t *pxlgTakePacketBuffer(uint32_t size, uint32_t *capacity)
{
    Cache &c = t_cache;
    if (c.buf != nullptr && c.capacity >= size) {
        uint8_t *buf = c.buf;
        *capacity = c.capacity;
        c.buf = nullptr;
        c.capacity = 0;
        return buf;
    }
    // The 64-bit sum cannot wrap: size 65537 gives 131072, while a size whose rounding passes 32
    // bits is allocated exactly.
    uint64_t rounded = (static_cast<uint64_t>(size) + kStep - 1) / kStep * kStep;
    uint32_t cap = rounded > 0xFFFFFFFFull || rounded == 0 ? size : static_cast<uint32_t>(rounded);
    auto *buf = static_cast<uint8_t *>(malloc(cap > 0 ? cap : 1));
    if (buf == nullptr) {
        return nullptr;
    }
    c.allocations++;
    *capacity = cap;
    return buf;
}

void pxlgGivePacketBuffer(uint8_t *buf, uint32_t capacity)
{
    if (buf == nullptr) {
        return;
    }
    Cache &c = t_cache;
    // The slot keeps the larger buffer; on a tie the cached one stays and the returned one is
    // freed.
    if (capacity > kKeepLimit || (c.buf != nullptr && c.capacity >= capacity)) {
        free(buf);
        return;
    }
    free(c.buf);
    c.buf = buf;
    c.capacity = capacity;
}

uint64_t pxlgPacketBufferAllocations()
{
    return t_cache.allocations;
}
