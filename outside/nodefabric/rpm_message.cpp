/*
 * Keeps each message in one pool block, a record followed by its payload, and converts between the
 * two by a fixed offset. The magic value and the kind in the record decide whether a payload
 * pointer is accepted. Allocation marks a record live, and release marks it dead before the block
 * returns to the pool.
 */
#include "outside/nodefabric/rpm_message.h"

#include <cstdlib>
#include <cstring>

#include "outside/nodefabric/message_pool.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define MSG_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define MSG_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define MSG_POISON(p, n) ((void)(p), (void)(n))
#define MSG_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr u64 kLiveMagic = 0x4d53474c49564531ull;  // "MSGLIVE1"
constexpr u64 kDeadMagic = 0x4d534744454144ull;
// Payload starts on a 16-byte boundary behind the record.
constexpr size_t kRecordSpace = (sizeof(MsgRecord) + 15) & ~static_cast<size_t>(15);
static_assert(kRecordSpace <= MSG_POOL_RECORD_ROOM, "a record and a round payload share one pool block");

}  // namespace

MsgRecord *msgAllocate(MsgKind kind, u32 len, bool zeroed)
{
    if (len > RPM_MAX_MSG_LEN + 12u) {
        return nullptr;
    }
    u32 sizeClass = 0;
    void *mem = msgPoolTake(kRecordSpace + len, &sizeClass);
    if (mem == nullptr) {
        return nullptr;
    }
    // Has to come before the memset, since a reused block still has the payload poisoned by its
    // last release.
    MSG_UNPOISON(mem, kRecordSpace + len);
    // The record is cleared even when zeroed is false, so a new message starts with no reply route
    // and an empty site.
    memset(mem, 0, zeroed ? kRecordSpace + len : kRecordSpace);
    auto *rec = static_cast<MsgRecord *>(mem);
    rec->sizeClass = sizeClass;
    rec->magic = kLiveMagic;
    rec->kind = kind;
    rec->capacity = len;
    rec->head.msglen = kind == MsgKind::RPM ? len : 0;
    rec->head.msgVersion = 1;
    return rec;
}

void msgRelease(MsgRecord *rec)
{
    if (rec == nullptr || rec->magic != kLiveMagic) {
        return;
    }
    // Marked before the block is given back, as it may have a new owner right after that.
    rec->magic = kDeadMagic;
    // A released payload kept for reuse stays unreadable to sanitized builds;
    // the record stays readable so that a second release is seen and refused.
    size_t block = msgPoolClassBytes(rec->sizeClass);
    // Uses the size of the whole block, not capacity, so the unused tail is covered too.
    if (block > kRecordSpace) {
        MSG_POISON(static_cast<unsigned char *>(static_cast<void *>(rec)) + kRecordSpace, block - kRecordSpace);
    }
    msgPoolGive(rec, rec->sizeClass);
}

void *msgPayload(MsgRecord *rec)
{
    return reinterpret_cast<unsigned char *>(rec) + kRecordSpace;
}

MsgRecord *msgFromPayload(void *payload, MsgKind kind)
{
    if (payload == nullptr) {
        return nullptr;
    }
    // Reads memory in front of the payload, so the pointer must have at least kRecordSpace
    // readable bytes before it.
    auto *rec = reinterpret_cast<MsgRecord *>(static_cast<unsigned char *>(payload) - kRecordSpace);
    if (rec->magic != kLiveMagic || rec->kind != kind) {
        return nullptr;
    }
    return rec;
}
