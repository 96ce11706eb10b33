// libFuzzer target for the receive path of consensus messages: the bytes a peer
// sends go through the transport callback's checks exactly as received; what it
// hands on is read by the reader of its kind, every field is used, blobs must lie
// inside the received body and are decoded as the rounds would, and a message
// that is read can be built again and reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ballot/lib/paxos_mem.h"
#include "ballot/net/paxos_msg_adapter.h"
#include "ballot/net/paxos_msg_adapter_seam.h"
#include "ballot/wire/paxos_fuzz_seeds.h"
#include "ballot/wire/paxos_serialize.h"
#include "ballot/wire/paxos_serialize_tlv.h"
#include "ballot/worker/paxos_instance_manage.h"
#include "outside/nodefabric/archive.h"

namespace {

// Both are given to paxosMsgInit, and a delivered message is checked against them. The seeds carry
// the same cluster id, which Instance sets.
const uint32_t kClusterId = 0x01020304;
const int32_t kInstanceId = 5;

// A transport that hands out exactly as many bytes as asked, so any read past
// a received message is an AddressSanitizer report.
size_t s_lastLen = 0;
// The one transport message outstanding, or null. It is how the target notices a message that was
// released twice or not at all.
KELT_MESSAGE *s_last = nullptr;
// Set by receive(); null after the callback means that the message was refused.
void *s_delivered = nullptr;
uint32_t s_deliveredSize = 0;
int32_t s_deliveredId = 0;

// Registration only reports success, because the target calls the message callback directly.
s32 fakeRegister(u16, KELT_RECV_FUNC) { return 0; }
s32 fakeUnregister(u16) { return 0; }
KELT_MESSAGE *fakeAlloc(u32 length)
{
    s_last = static_cast<KELT_MESSAGE *>(malloc(length));
    s_lastLen = length;
    return s_last;
}
// Any pointer other than the outstanding message traps. That includes a second release, since the
// slot is null after the first.
s32 fakeFree(KELT_MESSAGE *m)
{
    if (m != s_last) {
        __builtin_trap();
    }
    free(m);
    s_last = nullptr;
    return 0;
}
// Sending uses up the message, so it counts as a release.
s32 fakeSend(KELT_MESSAGE *m) { return fakeFree(m); }
s32 fakePriority(KELT_MESSAGE *, u32) { return 0; }
// Knows the length of the outstanding message only and answers 0 for any other pointer.
u32 fakeLength(KELT_MESSAGE *m) { return m == s_last ? static_cast<u32>(s_lastLen) : 0; }
// The entries are matched by position, so their order has to follow the members of
// PAXOS_MSG_OPS_S.
const PAXOS_MSG_OPS_S s_fakeOps = {fakeRegister, fakeUnregister, fakeAlloc, fakeSend,
                                   fakeFree,     fakePriority,   fakeLength};

// Only notes what was handed on. The message now belongs to the target, which reads it after the
// callback has returned and then releases it.
void receive(int32_t id, void *data, uint32_t size)
{
    s_deliveredId = id;
    s_delivered = data;
    s_deliveredSize = size;
}

// The part of the received message behind its header, used as the upper limit for blob lengths.
struct Body {
    const uint8_t *p;
    uint32_t len;
};

// A blob handed to a caller is readable to its last byte (it lives in the
// reader's archive, which AddressSanitizer guards) and cannot be longer than
// the body it came from.
void checkBlob(const Body &b, const void *blob, uint32_t len)
{
    // An empty blob may have a null pointer, so the pointer is not looked at.
    if (len == 0) {
        return;
    }
    const auto *q = static_cast<const uint8_t *>(blob);
    if (q == nullptr || len > b.len) {
        __builtin_trap();
    }
    // The reads are volatile so that the compiler keeps them; reading the first and the last byte
    // makes AddressSanitizer check both ends.
    volatile uint8_t first = q[0];
    volatile uint8_t last = q[len - 1];
    (void)first;
    (void)last;
}

// A batch that fails to decode is an ordinary outcome here. Only a successful decode leaves a list
// to release.
void decodeBatch(void *body, uint32_t len)
{
    PAXOS_LIST_S *list = nullptr;
    if (len != 0 && paxosDecodeCodecProposals(body, len, &list) == 0) {
        paxosDestroyCodecProposalList(list);
    }
}

// The small engine instance from which a message is built again. selfInfo points at the member
// self, so an Instance must not be copied or moved.
struct Instance {
    Instance()
    {
        // make_unique value-initialises the record, so the fields that a caller does not set are
        // zero.
        inst = std::make_unique<PAXOS_ENGINE_INSTANCE_S>();
        inst->stNodemapInfo.clusterId = kClusterId;
        inst->stNodemapInfo.selfInfo = &self;
    }
    std::unique_ptr<PAXOS_ENGINE_INSTANCE_S> inst;
    PAXOS_NODE_INFO_S self{{1, 0, PAXOS_MODULE_PID}, 0};
};

// Builds kind from inst and input, reads it back with reader into out.
template <typename Rec, typename Reader>
bool rebuild(Instance &in, uint32_t kind, void *input, Reader reader, Rec *out)
{
    // A null result means that the builder refused the input. The callers trap on it, because a
    // message that could be read must also be buildable.
    PAXOS_MSG_SERIALIZE_S *m = paxosSerializeMsgMalloc(in.inst.get(), kind, input);
    if (m == nullptr) {
        return false;
    }
    ARCHIVE_OBJ_S *slot = nullptr;
    int32_t r = reader(&slot, m, out);
    // Blobs in out belong to this archive and end here, so callers may compare only the plain
    // fields and the lengths afterwards.
    freeArchiveObj(slot);
    paxosSerializeMsgFree(m);
    return r == 0;
}

void readThreeKind(const void *msg, uint32_t kind,
                   int32_t (*reader)(ARCHIVE_OBJ_S **, const void *, PAXOS_MSG_OP_ACCEPT_S *))
{
    ARCHIVE_OBJ_S *slot = nullptr;
    PAXOS_MSG_OP_ACCEPT_S r{};
    int32_t ok = reader(&slot, msg, &r);
    // The archive can go before the record is used, because the three fields compared below are
    // plain numbers.
    freeArchiveObj(slot);
    if (ok != 0) {
        return;
    }
    Instance in;
    // The builder takes its fields from the instance and not from an input record, so the values
    // just read are put there first.
    in.inst->ullLastCommitted = r.ullLastCommitted;
    in.inst->uiAcceptedEpoch = r.uiAcceptedEpoch;
    in.self.uiNodeId = r.uiNodeId;
    PAXOS_MSG_OP_ACCEPT_S again{};
    if (!rebuild(in, kind, nullptr, reader, &again) || again.ullLastCommitted != r.ullLastCommitted ||
        again.uiAcceptedEpoch != r.uiAcceptedEpoch || again.uiNodeId != r.uiNodeId) {
        __builtin_trap();
    }
}

void readBatchKind(const void *msg, const Body &b, uint32_t kind,
                   int32_t (*reader)(ARCHIVE_OBJ_S **, const void *, PAXOS_MSG_OP_BEGIN_S *))
{
    ARCHIVE_OBJ_S *slot = nullptr;
    PAXOS_MSG_OP_BEGIN_S r{};
    // The archive is freed only at the end of the function, because the batch record below points
    // at the blob while the message is built again.
    if (reader(&slot, msg, &r) == 0) {
        checkBlob(b, r.tlvBatchBody, r.tlvBatchLen);
        decodeBatch(r.tlvBatchBody, r.tlvBatchLen);
        // The leader builds the same kind from its batch record; COMMIT carries
        // the last committed version after the batch.
        Instance in;
        PAXOS_BATCH_RECORD_S rec{};
        rec.uiBatchNum = r.uiBatchNum;
        rec.stBatchProposal.buffer = r.tlvBatchBody;
        rec.stBatchProposal.size = r.tlvBatchLen;
        in.inst->stBatchRecord = &rec;
        // A COMMIT that was read with version 10 and a batch of 3 needs 7 in the instance, so that
        // the builder arrives at 10 again. If the version is below the count, the unsigned
        // subtraction wraps and adding the count undoes it.
        in.inst->ullLastCommitted = r.ullLastCommitted - (kind == PAXOS_MSG_COMMIT ? r.uiBatchNum : 0);
        in.inst->uiAcceptedEpoch = r.uiAcceptedEpoch;
        PAXOS_MSG_OP_BEGIN_S again{};
        bool ok = rebuild(in, kind, nullptr, reader, &again);
        // The record is a local that ends before the instance does, so the pointer is taken out
        // first.
        in.inst->stBatchRecord = nullptr;
        if (!ok || again.ullLastCommitted != r.ullLastCommitted || again.uiAcceptedEpoch != r.uiAcceptedEpoch ||
            again.uiBatchNum != r.uiBatchNum || again.tlvBatchLen != r.tlvBatchLen) {
            __builtin_trap();
        }
    }
    freeArchiveObj(slot);
}

void readCatchUpAck(const void *msg, const Body &b)
{
    ARCHIVE_OBJ_S *slot = nullptr;
    PAXOS_MSG_OP_CATCHUP_ACK_S r{};
    if (paxosGetArchiveCatchUpAckInfo(&slot, msg, &r) == 0) {
        checkBlob(b, r.tlvBatchBody, r.tlvBatchLen);
        decodeBatch(r.tlvBatchBody, r.tlvBatchLen);
        Instance in;
        PAXOS_MSG_OP_CATCHUP_ACK_S again{};
        // The record just read is itself the builder's input, so the instance needs no fields set.
        // Its blob still lives in slot, which is therefore freed only at the end.
        if (!rebuild(in, PAXOS_MSG_CATCHUP_ACK, &r, paxosGetArchiveCatchUpAckInfo, &again) ||
            again.ullStartCommitted != r.ullStartCommitted || again.ullEndCommitted != r.ullEndCommitted ||
            again.ullFirstCommitted != r.ullFirstCommitted || again.ullLastCommitted != r.ullLastCommitted ||
            again.uiAcceptedEpoch != r.uiAcceptedEpoch || again.uiNodeId != r.uiNodeId ||
            again.bPeerNeedSync != r.bPeerNeedSync || again.bNoNeedCatchup != r.bNoNeedCatchup ||
            again.tlvBatchLen != r.tlvBatchLen) {
            __builtin_trap();
        }
    }
    freeArchiveObj(slot);
}

void readActivate(const void *msg, const Body &b)
{
    ARCHIVE_OBJ_S *slot = nullptr;
    PAXOS_MSG_OP_ACTIVATE_S r{};
    if (paxosGetArchiveReconfActivateInfo(&slot, msg, &r) == 0) {
        checkBlob(b, r.tlvNodemapBody, r.tlvNodemapLen);
        if (r.tlvNodemapLen != 0) {
            PAXOS_NODEMAP_S m{};
            // A decoded node map owns its node array, which is released here. A failed decode
            // leaves nothing for this code to free.
            if (paxosDecodeCodecNodemap(r.tlvNodemapBody, r.tlvNodemapLen, &m) == 0) {
                paxosFree(m.nodeInfo);
            }
        }
        Instance in;
        PAXOS_MSG_OP_ACTIVATE_S again{};
        if (!rebuild(in, PAXOS_MSG_ACTIVATE, &r, paxosGetArchiveReconfActivateInfo, &again) ||
            again.ullLastCommitted != r.ullLastCommitted || again.uiAcceptedEpoch != r.uiAcceptedEpoch ||
            again.uiNodeId != r.uiNodeId || again.tlvNodemapLen != r.tlvNodemapLen) {
            __builtin_trap();
        }
    }
    freeArchiveObj(slot);
}

void readLast(const void *msg, const Body &b)
{
    ARCHIVE_OBJ_S *slot = nullptr;
    PAXOS_MSG_OP_LAST_S r{};
    if (paxosGetArchiveRecoveryLastInfo(&slot, msg, &r) == 0) {
        checkBlob(b, r.tlvBatchBody, r.uiTlvBatchLen);
        decodeBatch(r.tlvBatchBody, r.uiTlvBatchLen);
        // The member builds LAST from its instance and its uncommitted value.
        Instance in;
        in.inst->ullFirstCommitted = r.ullFirstCommitted;
        // LAST reports the version committed in the database, so that field is set here and not
        // ullLastCommitted, which COLLECT uses.
        in.inst->ullLastCommittedInDB = r.ullLastCommitted;
        in.inst->uiAcceptedEpoch = r.uiAcceptedEpoch;
        in.self.uiNodeId = r.uiNodeId;
        in.inst->ullLastSnapshotVersion = r.ullLastSnapshotVersion;
        in.inst->uiLastEpoch = r.uiLastEpoch;
        // Filled by position, in the order of the struct's members. The batch pointer still leads
        // into slot, which must outlive the rebuild.
        PAXOS_UNCOMMITTED_VALUE u{r.bHasUncommittedValue, r.ullPendingVersion, r.uiPendingEpoch,
                                  r.uiBatchNum,           r.tlvBatchBody,      r.uiTlvBatchLen};
        PAXOS_MSG_OP_LAST_S again{};
        // The pending version, its epoch, the batch count and the batch length are compared only
        // when the message says that it has an uncommitted value.
        if (!rebuild(in, PAXOS_MSG_LAST, &u, paxosGetArchiveRecoveryLastInfo, &again) ||
            again.ullFirstCommitted != r.ullFirstCommitted || again.ullLastCommitted != r.ullLastCommitted ||
            again.uiAcceptedEpoch != r.uiAcceptedEpoch || again.uiNodeId != r.uiNodeId ||
            again.ullLastSnapshotVersion != r.ullLastSnapshotVersion || again.uiLastEpoch != r.uiLastEpoch ||
            again.bHasUncommittedValue != r.bHasUncommittedValue ||
            (r.bHasUncommittedValue &&
             (again.ullPendingVersion != r.ullPendingVersion || again.uiPendingEpoch != r.uiPendingEpoch ||
              again.uiBatchNum != r.uiBatchNum || again.uiTlvBatchLen != r.uiTlvBatchLen))) {
            __builtin_trap();
        }
    }
    freeArchiveObj(slot);
}

void readCollect(const void *msg)
{
    ARCHIVE_OBJ_S *slot = nullptr;
    PAXOS_MSG_OP_COLLECT_S r{};
    int32_t ok = paxosGetArchiveRecoveryCollectInfo(&slot, msg, &r);
    // COLLECT carries no blob, so the archive can be freed before the fields are used.
    freeArchiveObj(slot);
    if (ok != 0) {
        return;
    }
    Instance in;
    in.inst->ullFirstCommitted = r.ullFirstCommitted;
    in.inst->ullLastCommitted = r.ullLastCommitted;
    in.inst->uiAcceptedEpoch = r.uiAcceptedEpoch;
    PAXOS_MSG_OP_COLLECT_S again{};
    if (!rebuild(in, PAXOS_MSG_COLLECT, nullptr, paxosGetArchiveRecoveryCollectInfo, &again) ||
        again.ullFirstCommitted != r.ullFirstCommitted || again.ullLastCommitted != r.ullLastCommitted ||
        again.uiAcceptedEpoch != r.uiAcceptedEpoch) {
        __builtin_trap();
    }
}

// These kinds are read but not built again. Any other command number also arrives here through the
// default case of readAsRounds(); it reads nothing and slot stays null.
void readSmallKinds(const void *msg, uint32_t kind)
{
    ARCHIVE_OBJ_S *slot = nullptr;
    if (kind == PAXOS_MSG_CATCHUP) {
        PAXOS_MSG_OP_CATCHUP_S r{};
        if (paxosGetArchiveCatchUpInfo(&slot, msg, &r) == 0) {
            // The volatile sum makes sure that every field added here is really read.
            volatile uint64_t use = r.ullFirstCommitted + r.ullLastCommitted + r.uiNodeId + r.uiAcceptedEpoch;
            (void)use;
        }
    } else if (kind == PAXOS_MSG_RECOVERY_COMMIT) {
        PAXOS_MSG_OP_RECOVERY_COMMIT_S r{};
        if (paxosGetArchiveRecoveryCommitInfo(&slot, msg, &r) == 0) {
            volatile uint64_t use = r.ullLastCommitted + r.uiAcceptedEpoch;
            (void)use;
        }
    } else if (kind == PAXOS_MSG_TIMEOUT) {
        PAXOS_MSG_OP_TIMEOUT_S r{};
        if (paxosGetArchiveTimeoutInfo(&slot, msg, &r) == 0) {
            volatile uint64_t use = r.ullLastCommitted + r.uiAcceptedEpoch + r.uiTimes +
                                    static_cast<uint32_t>(r.enPaxosSubState) + static_cast<uint32_t>(r.timerIndex);
            (void)use;
        }
    }
    freeArchiveObj(slot);
}

// What the rounds do with a message of each kind.
void readAsRounds(const void *msg, const Body &b, uint32_t kind)
{
    switch (kind) {
        case PAXOS_MSG_BEGIN:
            readBatchKind(msg, b, kind, paxosGetArchiveConsultBeginInfo);
            break;
        case PAXOS_MSG_COMMIT:
            readBatchKind(msg, b, kind, paxosGetArchiveConsultCommitInfo);
            break;
        case PAXOS_MSG_ACCEPT:
            readThreeKind(msg, kind, paxosGetArchiveConsultAcceptInfo);
            break;
        case PAXOS_MSG_COP:
            readThreeKind(msg, kind, paxosGetArchiveReconfCopInfo);
            break;
        case PAXOS_MSG_COP_ACK:
            readThreeKind(msg, kind, paxosGetArchiveReconfCopAckInfo);
            break;
        case PAXOS_MSG_ACTIVATE_ACK:
            readThreeKind(msg, kind, paxosGetArchiveReconfActivateAckInfo);
            break;
        case PAXOS_MSG_COMMIT_ACK: {
            ARCHIVE_OBJ_S *slot = nullptr;
            PAXOS_MSG_OP_COMMIT_ACK_S r{};
            if (paxosGetArchiveConsultCommitAckInfo(&slot, msg, &r) == 0) {
                volatile uint64_t use = r.ullLastCommitted + r.uiAcceptedEpoch + r.uiNodeId;
                (void)use;
            }
            freeArchiveObj(slot);
            break;
        }
        case PAXOS_MSG_CATCHUP_ACK:
            readCatchUpAck(msg, b);
            break;
        case PAXOS_MSG_ACTIVATE:
            readActivate(msg, b);
            break;
        case PAXOS_MSG_LAST:
            readLast(msg, b);
            break;
        case PAXOS_MSG_COLLECT:
            readCollect(msg);
            break;
        default:
            readSmallKinds(msg, kind);
            break;
    }
}

bool s_ready = false;

// Called at start-up and again for each input; the flag makes the later calls return at once.
void setUp()
{
    if (s_ready) {
        return;
    }
    // The fakes are installed before paxosMsgInit, so the adapter is started with them in place.
    paxosMsgSeamSetOps(&s_fakeOps);
    registerPaxosMsgCb(receive);
    paxosMsgInit(kInstanceId, kClusterId);
    s_ready = true;
}

// Builds one valid message of the kind and writes it to a file. The instance and the batch record
// are filled for every kind, and the builder takes what it needs.
void writeSeed(const char *dir, uint32_t kind, void *input)
{
    Instance in;
    in.inst->ullFirstCommitted = 11;
    in.inst->ullLastCommitted = 0x1122334455667788ULL;
    in.inst->uiAcceptedEpoch = 303;
    in.self.uiNodeId = 33;
    PAXOS_BATCH_RECORD_S rec{};
    uint8_t batch[5] = {9, 8, 7, 6, 5};
    rec.uiBatchNum = 1;
    rec.stBatchProposal.buffer = batch;
    rec.stBatchProposal.size = sizeof(batch);
    in.inst->stBatchRecord = &rec;
    PAXOS_MSG_SERIALIZE_S *m = paxosSerializeMsgMalloc(in.inst.get(), kind, input);
    in.inst->stBatchRecord = nullptr;
    // A kind that the builder refuses gets no seed file.
    if (m == nullptr) {
        return;
    }
    // One file for each kind, named by its number, so another run replaces the seeds of the last.
    std::string path = std::string(dir) + "/kind-" + std::to_string(kind);
    FILE *f = fopen(path.c_str(), "wbe");
    if (f != nullptr) {
        // The transport head is not part of the seed, because LLVMFuzzerTestOneInput puts its own
        // in front of the input.
        fwrite(m, 1, paxosSerializeMsgSize(m), f);
        fclose(f);
    }
    paxosSerializeMsgFree(m);
}

}  // namespace

// libFuzzer calls this once before the first input. The seeds are written here, after the adapter
// is set up.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setUp();
    const char *dir = paxosFuzzSeedDir();
    if (dir == nullptr) {
        return 0;
    }
    // The three bytes serve as the blob in ACTIVATE, CATCHUP_ACK and LAST alike; building a
    // message needs no blob that decodes.
    uint8_t nodemap[] = {1, 2, 3};
    PAXOS_MSG_OP_ACTIVATE_S act{5, nodemap, sizeof(nodemap), 6, 7};
    PAXOS_MSG_OP_CATCHUP_ACK_S ack{1, 2, 3, 4, nodemap, 5, 6, sizeof(nodemap), true, false};
    PAXOS_MSG_OP_TIMEOUT_S to{8, 9, 10, static_cast<PAXOS_SUB_STATE_E>(0), PAXOS_COP_TIMER};
    PAXOS_UNCOMMITTED_VALUE last{};
    last.bHasUncommittedValue = true;
    last.ullPendingVersion = 12;
    last.uiPendingEpoch = 2;
    last.uiBatchNum = 1;
    last.tlvBatchBody = nodemap;
    last.uiTlvBatchLen = sizeof(nodemap);
    // Walks the command numbers from the first to the last kind. Four kinds need an input record;
    // the others are built from the instance alone and get null.
    for (uint32_t kind = PAXOS_MSG_CATCHUP; kind <= PAXOS_MSG_TIMEOUT; kind++) {
        void *input = kind == PAXOS_MSG_ACTIVATE      ? static_cast<void *>(&act)
                      : kind == PAXOS_MSG_CATCHUP_ACK ? static_cast<void *>(&ack)
                      : kind == PAXOS_MSG_TIMEOUT     ? static_cast<void *>(&to)
                      : kind == PAXOS_MSG_LAST        ? static_cast<void *>(&last)
                                                      : nullptr;
        writeSeed(dir, kind, input);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A size beyond 32 bits would be cut by the cast below, and the copy would then run past the
    // allocation.
    if (size > 0xFFFFFFF0u) {
        return 0;
    }
    setUp();
    KELT_MESSAGE *km = fakeAlloc(KELT_MSG_HEAD_LEN + static_cast<u32>(size));
    if (km == nullptr) {
        return 0;
    }
    // The transport head is zeroed because the fuzzer supplies only the bytes behind it.
    memset(km, 0, KELT_MSG_HEAD_LEN);
    if (size != 0) {
        memcpy(KELT_MSG_DATA(km), data, size);
    }
    // Cleared for each input; otherwise a refused message would look delivered because of the one
    // before it.
    s_delivered = nullptr;
    KELT_MODULE_MSG_CB(km);
    if (s_delivered == nullptr) {
        if (s_last != nullptr) {
            __builtin_trap();  // refused but never released
        }
        return 0;
    }
    // Handed on: the whole message, for our instance, with a header the body agrees with.
    PAXOS_MSG_SERIALIZE_S h{};
    if (s_delivered != KELT_MSG_DATA(km) || s_deliveredId != kInstanceId || s_deliveredSize != size ||
        size < PAXOS_MSG_HEADER_LEN) {
        __builtin_trap();
    }
    paxosMsgHeaderRead(s_delivered, &h);
    // An accepted header names this cluster, has a body that is not empty, and gives a total size
    // equal to the bytes received.
    if (h.vorn_msg_iid != kClusterId || h.vorn_msg_len == 0 || paxosSerializeMsgSize(s_delivered) != size) {
        __builtin_trap();
    }
    Body b{static_cast<const uint8_t *>(s_delivered) + PAXOS_MSG_HEADER_LEN, h.vorn_msg_len};
    readAsRounds(s_delivered, b, h.vorn_msg_command);
    // Released only after all reads, because the body points into this message.
    paxosMsgFree(s_delivered);
    // The release has to come back through fakeFree, which clears the slot; a message still held
    // here was leaked.
    if (s_last != nullptr) {
        __builtin_trap();
    }
    return 0;
}
