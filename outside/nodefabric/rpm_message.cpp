#include "outside/nodefabric/rpm_message.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr u64 kLiveMagic = 0x4d53474c49564531ull;  // "MSGLIVE1"
constexpr u64 kDeadMagic = 0x4d534744454144ull;
// Payload starts on a 16-byte boundary behind the record.
constexpr size_t kRecordSpace = (sizeof(MsgRecord) + 15) & ~static_cast<size_t>(15);

}  // namespace

MsgRecord *msgAllocate(MsgKind kind, u32 len)
{
    if (len > RPM_MAX_MSG_LEN + 12u) {
        return nullptr;
    }
    void *mem = calloc(1, kRecordSpace + len);
    if (mem == nullptr) {
        return nullptr;
    }
    auto *rec = static_cast<MsgRecord *>(mem);
    rec->magic = kLiveMagic;
    rec->kind = kind;
    rec->capacity = len;
    rec->head.msglen = kind == MsgKind::RPM ? len : 0;
    rec->head.msgVersion = 1;
    return rec;
}

void msgRelease(MsgRecord *rec)
{
    if (rec == nullptr) {
        return;
    }
    rec->magic = kDeadMagic;
    free(rec);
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
    auto *rec = reinterpret_cast<MsgRecord *>(static_cast<unsigned char *>(payload) - kRecordSpace);
    if (rec->magic != kLiveMagic || rec->kind != kind) {
        return nullptr;
    }
    return rec;
}
