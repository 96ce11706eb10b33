// Consensus messages: golden header bytes, every kind built and read back, and
// bodies cut short or padded refused without reading past their end.
#include "ballot/wire/paxos_serialize.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ballot/lib/paxos_engine_test_support.h"
#include "ballot/lib/paxos_mem.h"
#include "ballot/wire/paxos_serialize_tlv.h"
#include "outside/nodefabric/archive.h"

namespace {

// Messages are built from a small engine instance and checked at three depths: raw header bytes,
// the count and opcode of archive records, and the fields a reader decodes. Fixture supplies the
// instance with values chosen to differ, so a field taken from the wrong source shows up. Msg owns
// one built message together with the archive its reader leaves in slot, and decoded blob pointers
// hold only while that Msg lives. Input the builder would not produce is made by hand, by writing
// an archive directly or by shortening a built message.
struct Fixture {
    Fixture()
    {
        inst = std::make_unique<PAXOS_ENGINE_INSTANCE_S>();
        self = {{3, 2, PAXOS_MODULE_PID}, 33};
        // Four different bytes make the byte order visible: on the wire they read 4, 3, 2, 1.
        inst->stNodemapInfo.clusterId = 0x01020304;
        // The instance keeps plain pointers to members of this fixture, so it must not be used
        // after the fixture is gone.
        inst->stNodemapInfo.selfInfo = &self;
        inst->ullFirstCommitted = 11;
        // Uses the upper half of the 64 bits, so a version cut to 32 bits would come back as
        // 0x55667788 and fail.
        inst->ullLastCommitted = 0x1122334455667788ULL;
        // Kept apart from ullLastCommitted so that the LAST test can tell which of the two was
        // sent.
        inst->ullLastCommittedInDB = 90;
        inst->ullLastSnapshotVersion = 77;
        inst->uiAcceptedEpoch = 303;
        inst->uiLastEpoch = 205;
        // Also sets the distance between the versions named by BEGIN and COMMIT.
        rec.uiBatchNum = 3;
        rec.stBatchProposal.buffer = batch;
        rec.stBatchProposal.size = sizeof(batch);
        inst->stBatchRecord = &rec;
    }
    // Members are destroyed in reverse order, so rec is gone before inst. Clearing the pointer
    // first keeps the instance from holding a dead record while it is torn down.
    ~Fixture() { inst->stBatchRecord = nullptr; }

    std::unique_ptr<PAXOS_ENGINE_INSTANCE_S> inst;
    PAXOS_NODE_INFO_S self{};
    PAXOS_BATCH_RECORD_S rec{};
    uint8_t batch[5] = {9, 8, 7, 6, 5};
};

// Owner of one message. Do not copy it, as both copies would release the same block and archive.
struct Msg {
    explicit Msg(PAXOS_MSG_SERIALIZE_S *m) : p(reinterpret_cast<uint8_t *>(m)) {}
    ~Msg()
    {
        paxosSerializeMsgFree(p);
        freeArchiveObj(slot);
    }
    uint8_t *p;
    // Filled by a reader. Tests that only look at the bytes leave it null, and the destructor
    // passes it on as it is.
    ARCHIVE_OBJ_S *slot = nullptr;
};

TEST(PaxosSerialize, HeaderBytesAreLittleEndianAtFixedOffsets)
{
    Fixture f;
    // BEGIN needs no input record; its batch comes from the instance's stBatchRecord.
    Msg m(paxosSerializeMsgMalloc(f.inst.get(), PAXOS_MSG_BEGIN, nullptr));
    ASSERT_NE(m.p, nullptr);
    PAXOS_MSG_SERIALIZE_S h{};
    paxosMsgHeaderRead(m.p, &h);
    ASSERT_GT(h.vorn_msg_len, 0U);
    // Stops at offset 32, where the body length begins, because that depends on the archive
    // encoding. Offset 4 holds the header length 36, offset 8 the version, offset 20 the kind 203
    // and offset 28 the cluster id.
    const uint8_t golden[32] = {0xA7, 0xB0, 0xA7, 0xB0, 36, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                                0,    0,    0,    0,    203, 0, 0, 0, 0, 0, 0, 0, 4, 3, 2, 1};
    EXPECT_EQ(0, memcmp(m.p, golden, sizeof(golden)));
    EXPECT_EQ(m.p[32], h.vorn_msg_len & 0xFF);
    EXPECT_EQ(m.p[33], (h.vorn_msg_len >> 8) & 0xFF);
    EXPECT_EQ(paxosSerializeMsgSize(m.p), 36U + h.vorn_msg_len);
}

// Every kind that is built: the same golden header but for its kind and body
// length, a body of exactly that length holding one record with the kind's
// opcode (none for the kinds never sent), and an exact copy for resending.
TEST(PaxosSerialize, EveryKindHasTheGoldenHeaderAndItsOpcode)
{
    Fixture f;
    uint8_t body[3] = {1, 2, 3};
    uint8_t map[12] = {1, 0, 2, 0, 13, 4, 0, 0, 9, 0, 0, 0};
    PAXOS_MSG_OP_CATCHUP_ACK_S catchupAck{5, 7, 1, 9, body, 404, 6, 3, true, false};
    PAXOS_MSG_OP_ACTIVATE_S activate{8, map, 12, 505, 4};
    PAXOS_MSG_OP_TIMEOUT_S timeout{21, 303, 4, PAXOS_SUB_STATE_CONSULT_COMMIT, PAXOS_COMMIT_ACK_TIMER};
    // Differs from the fixture's own node 33, so a pseudo answer that named the sender would be
    // noticed.
    PAXOS_MSG_PSEUDO_INPUT_S gone{55};
    struct Row {
        uint32_t kind;
        void *input;
        int64_t opcode;  // -1: no record
    };
    // Catch-up answers, activation, time-outs and the pseudo answers get an input record. The
    // other kinds are built from the instance alone; LAST also accepts a null input, meaning no
    // uncommitted value.
    const Row rows[] = {
        {PAXOS_MSG_NULL, nullptr, -1},           {PAXOS_MSG_CATCHUP, nullptr, 9},
        {PAXOS_MSG_CATCHUP_ACK, &catchupAck, 10}, {PAXOS_MSG_BEGIN, nullptr, 5},
        {PAXOS_MSG_ACCEPT, nullptr, 6},          {PAXOS_MSG_COMMIT, nullptr, 7},
        {PAXOS_MSG_RECOVERY_COMMIT, nullptr, 3}, {PAXOS_MSG_COMMIT_ACK, nullptr, 4},
        {PAXOS_MSG_COLLECT, nullptr, 1},         {PAXOS_MSG_LAST, nullptr, 2},
        {PAXOS_MSG_COP, nullptr, 11},            {PAXOS_MSG_COP_ACK, nullptr, 12},
        {PAXOS_MSG_ACTIVATE, &activate, 13},     {PAXOS_MSG_ACTIVATE_ACK, nullptr, 14},
        {PAXOS_MSG_SELF_START, nullptr, -1},     {PAXOS_MSG_TIMEOUT, &timeout, 19},
        {PAXOS_MSG_PSEUDO_ACCEPT, &gone, 6},     {PAXOS_MSG_PSEUDO_COMMIT_ACK, &gone, 4},
    };
    // One row for each number from 200 up to, but not including, PAXOS_MSG_BUTT: 218 - 200 = 18. A
    // new kind needs a row and a new count.
    ASSERT_EQ(sizeof(rows) / sizeof(rows[0]), 18U);
    for (const Row &row : rows) {
        Msg m(paxosSerializeMsgMalloc(f.inst.get(), row.kind, row.input));
        ASSERT_NE(m.p, nullptr) << row.kind;
        // Covers the header up to the cluster id at offset 28. Only the kind at offset 20 varies,
        // so it is patched in below; kinds up to 217 fit in the first byte and the second stays 0.
        uint8_t golden[28] = {0xA7, 0xB0, 0xA7, 0xB0, 36, 0, 0, 0, 1, 0, 0, 0, 0, 0,
                              0,    0,    0,    0,    0,  0, 0, 0, 0, 0, 0, 0, 0, 0};
        golden[20] = static_cast<uint8_t>(row.kind);
        golden[21] = static_cast<uint8_t>(row.kind >> 8);
        EXPECT_EQ(0, memcmp(m.p, golden, sizeof(golden))) << row.kind;
        EXPECT_EQ(0, memcmp(m.p + 28, "\x04\x03\x02\x01", 4)) << row.kind;  // cluster id
        PAXOS_MSG_SERIALIZE_S h{};
        paxosMsgHeaderRead(m.p, &h);
        EXPECT_EQ(paxosSerializeMsgSize(m.p), 36U + h.vorn_msg_len) << row.kind;
        // Opens the body directly, without a typed reader, so kinds that have no reader are
        // checked as well.
        ARCHIVE_OBJ_S *a = deserArchiveObj(m.p + 36, h.vorn_msg_len);
        ASSERT_NE(a, nullptr) << row.kind;
        // Starts at a value no message has, so a call that left the count unset cannot pass for an
        // empty archive.
        u32 records = 99;
        ASSERT_EQ(getArchiveObjOperNum(a, &records), 0);
        EXPECT_EQ(records, row.opcode < 0 ? 0U : 1U) << row.kind;
        if (row.opcode >= 0) {
            uint64_t op = 0;
            // The archive has to stand on its first record before that record is opened and its
            // opcode read.
            ASSERT_EQ(mvArchiveObjFristOperPos(a), 0);
            ASSERT_EQ(IArchiveStartObjOper(a, &op), 0);
            EXPECT_EQ(op, static_cast<uint64_t>(row.opcode)) << row.kind;
        }
        freeArchiveObj(a);
        void *copy = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(paxosCopySendMsg(m.p, &copy, &len), 0) << row.kind;
        EXPECT_EQ(len, paxosSerializeMsgSize(m.p));
        EXPECT_EQ(0, memcmp(copy, m.p, len));
        paxosDestroyCopySendMsg(copy);
    }
}

TEST(PaxosSerialize, BatchKindsCarryTheirItems)
{
    Fixture f;
    for (uint32_t kind : {PAXOS_MSG_BEGIN, PAXOS_MSG_COMMIT}) {
        Msg m(paxosSerializeMsgMalloc(f.inst.get(), kind, nullptr));
        ASSERT_NE(m.p, nullptr);
        EXPECT_EQ(paxosMsgCommandOf(m.p), kind);
        PAXOS_MSG_OP_BEGIN_S out{};
        // Both readers fit one output variable because the COMMIT record is an alias of the BEGIN
        // record.
        ASSERT_EQ(kind == PAXOS_MSG_BEGIN ? paxosGetArchiveConsultBeginInfo(&m.slot, m.p, &out)
                                          : paxosGetArchiveConsultCommitInfo(&m.slot, m.p, &out),
                  0);
        // COMMIT names the batch's last version, BEGIN the one before its first.
        EXPECT_EQ(out.ullLastCommitted, f.inst->ullLastCommitted + (kind == PAXOS_MSG_COMMIT ? 3 : 0));
        EXPECT_EQ(out.uiAcceptedEpoch, 303U);
        EXPECT_EQ(out.uiBatchNum, 3U);
        ASSERT_EQ(out.tlvBatchLen, 5U);
        EXPECT_EQ(0, memcmp(out.tlvBatchBody, f.batch, 5));
    }
    // A batch of length 0 carries no body item and the reader leaves the field.
    f.rec.stBatchProposal.size = 0;
    Msg m(paxosSerializeMsgMalloc(f.inst.get(), PAXOS_MSG_BEGIN, nullptr));
    PAXOS_MSG_OP_BEGIN_S out{};
    // A non-null address that no archive would hand out, which separates a field left alone from
    // one set to null.
    void *marker = &out;
    out.tlvBatchBody = marker;
    ASSERT_EQ(paxosGetArchiveConsultBeginInfo(&m.slot, m.p, &out), 0);
    EXPECT_EQ(out.tlvBatchLen, 0U);
    EXPECT_EQ(out.tlvBatchBody, marker);
}

TEST(PaxosSerialize, AnswerKindsCarryVersionEpochAndNode)
{
    Fixture f;
    using Reader = int32_t (*)(ARCHIVE_OBJ_S **, const void *, PAXOS_MSG_OP_ACCEPT_S *);
    struct Row {
        uint32_t kind;
        // One pointer type covers the readers in the table because their output records are
        // aliases of PAXOS_MSG_OP_ACCEPT_S.
        Reader read;
        uint64_t opcode;
        uint64_t version;
        uint32_t node;
    };
    PAXOS_MSG_PSEUDO_INPUT_S gone{55};
    const uint64_t V = f.inst->ullLastCommitted;
    // Ordinary answers name the sender, node 33, and its last committed version. Pseudo answers
    // name node 55 from the input, and the pseudo commit answer also counts the batch in hand:
    // 0x1122334455667788 + 3 ends in 0x8B.
    const Row rows[] = {
        {PAXOS_MSG_ACCEPT, paxosGetArchiveConsultAcceptInfo, 6, V, 33},
        {PAXOS_MSG_COMMIT_ACK, paxosGetArchiveConsultCommitAckInfo, 4, V, 33},
        {PAXOS_MSG_COP, paxosGetArchiveReconfCopInfo, 11, V, 33},
        {PAXOS_MSG_COP_ACK, paxosGetArchiveReconfCopAckInfo, 12, V, 33},
        {PAXOS_MSG_ACTIVATE_ACK, paxosGetArchiveReconfActivateAckInfo, 14, V, 33},
        {PAXOS_MSG_PSEUDO_ACCEPT, paxosGetArchiveConsultAcceptInfo, 6, V, 55},
        {PAXOS_MSG_PSEUDO_COMMIT_ACK, paxosGetArchiveConsultCommitAckInfo, 4, V + 3, 55},
    };
    for (const Row &row : rows) {
        bool pseudo = row.kind == PAXOS_MSG_PSEUDO_ACCEPT || row.kind == PAXOS_MSG_PSEUDO_COMMIT_ACK;
        Msg m(paxosSerializeMsgMalloc(f.inst.get(), row.kind, pseudo ? &gone : nullptr));
        ASSERT_NE(m.p, nullptr) << row.kind;
        PAXOS_MSG_OP_ACCEPT_S out{};
        ASSERT_EQ(row.read(&m.slot, m.p, &out), 0) << row.kind;
        EXPECT_EQ(out.ullLastCommitted, row.version) << row.kind;
        EXPECT_EQ(out.uiAcceptedEpoch, 303U) << row.kind;
        EXPECT_EQ(out.uiNodeId, row.node) << row.kind;
        // The reader has already walked the record, so the archive is moved back to its start
        // before the opcode is read again.
        ASSERT_EQ(mvArchiveObjFristOperPos(m.slot), 0);
        uint64_t op = 0;
        ASSERT_EQ(IArchiveStartObjOper(m.slot, &op), 0);
        EXPECT_EQ(op, row.opcode) << row.kind;
    }
}

// Each kind has its own block, so its message and archive are released before the next is built.
// The first three kinds take their values from the instance, the last three from an input record.
TEST(PaxosSerialize, RecoveryAndCatchUpKindsRoundTrip)
{
    Fixture f;
    {
        Msg m(paxosSerializeMsgMalloc(f.inst.get(), PAXOS_MSG_COLLECT, nullptr));
        PAXOS_MSG_OP_COLLECT_S out{};
        ASSERT_EQ(paxosGetArchiveRecoveryCollectInfo(&m.slot, m.p, &out), 0);
        EXPECT_EQ(out.ullFirstCommitted, 11U);
        EXPECT_EQ(out.ullLastCommitted, f.inst->ullLastCommitted);
        EXPECT_EQ(out.uiAcceptedEpoch, 303U);
    }
    {
        Msg m(paxosSerializeMsgMalloc(f.inst.get(), PAXOS_MSG_RECOVERY_COMMIT, nullptr));
        PAXOS_MSG_OP_RECOVERY_COMMIT_S out{};
        ASSERT_EQ(paxosGetArchiveRecoveryCommitInfo(&m.slot, m.p, &out), 0);
        EXPECT_EQ(out.ullLastCommitted, f.inst->ullLastCommitted);
        EXPECT_EQ(out.uiAcceptedEpoch, 303U);
    }
    {
        Msg m(paxosSerializeMsgMalloc(f.inst.get(), PAXOS_MSG_CATCHUP, nullptr));
        PAXOS_MSG_OP_CATCHUP_S out{};
        ASSERT_EQ(paxosGetArchiveCatchUpInfo(&m.slot, m.p, &out), 0);
        EXPECT_EQ(out.ullFirstCommitted, 11U);
        EXPECT_EQ(out.ullLastCommitted, f.inst->ullLastCommitted);
        EXPECT_EQ(out.uiNodeId, 33U);
        EXPECT_EQ(out.uiAcceptedEpoch, 303U);
    }
    {
        uint8_t body[3] = {1, 2, 3};
        // The values differ from one another and from the instance, for example epoch 404 against
        // 303, so a swapped field or one filled from the instance fails.
        PAXOS_MSG_OP_CATCHUP_ACK_S in{5, 7, 1, 9, body, 404, 6, 3, true, false};
        Msg m(paxosSerializeMsgMalloc(f.inst.get(), PAXOS_MSG_CATCHUP_ACK, &in));
        PAXOS_MSG_OP_CATCHUP_ACK_S out{};
        ASSERT_EQ(paxosGetArchiveCatchUpAckInfo(&m.slot, m.p, &out), 0);
        EXPECT_EQ(out.ullStartCommitted, 5U);
        EXPECT_EQ(out.ullEndCommitted, 7U);
        EXPECT_EQ(out.ullFirstCommitted, 1U);
        EXPECT_EQ(out.ullLastCommitted, 9U);
        EXPECT_EQ(out.uiAcceptedEpoch, 404U);
        EXPECT_EQ(out.uiNodeId, 6U);
        EXPECT_TRUE(out.bPeerNeedSync);
        EXPECT_FALSE(out.bNoNeedCatchup);
        ASSERT_EQ(out.tlvBatchLen, 3U);
        EXPECT_EQ(0, memcmp(out.tlvBatchBody, body, 3));
        // Without an input record there is nothing to answer with, so the builder gives null
        // rather than an empty answer.
        EXPECT_EQ(paxosSerializeMsgMalloc(f.inst.get(), PAXOS_MSG_CATCHUP_ACK, nullptr), nullptr);
    }
    {
        uint8_t map[12] = {1, 0, 2, 0, 13, 4, 0, 0, 9, 0, 0, 0};
        // Version 8, epoch 505 and node 4 must come from this input. The map is compared only as
        // 12 opaque bytes.
        PAXOS_MSG_OP_ACTIVATE_S in{8, map, 12, 505, 4};
        Msg m(paxosSerializeMsgMalloc(f.inst.get(), PAXOS_MSG_ACTIVATE, &in));
        PAXOS_MSG_OP_ACTIVATE_S out{};
        ASSERT_EQ(paxosGetArchiveReconfActivateInfo(&m.slot, m.p, &out), 0);
        EXPECT_EQ(out.ullLastCommitted, 8U);
        EXPECT_EQ(out.uiAcceptedEpoch, 505U);
        EXPECT_EQ(out.uiNodeId, 4U);
        ASSERT_EQ(out.tlvNodemapLen, 12U);
        EXPECT_EQ(0, memcmp(out.tlvNodemapBody, map, 12));
    }
    {
        PAXOS_MSG_OP_TIMEOUT_S in{21, 303, 4, PAXOS_SUB_STATE_CONSULT_COMMIT, PAXOS_COMMIT_ACK_TIMER};
        Msg m(paxosSerializeMsgMalloc(f.inst.get(), PAXOS_MSG_TIMEOUT, &in));
        PAXOS_MSG_OP_TIMEOUT_S out{};
        ASSERT_EQ(paxosGetArchiveTimeoutInfo(&m.slot, m.p, &out), 0);
        EXPECT_EQ(out.ullLastCommitted, 21U);
        EXPECT_EQ(out.uiAcceptedEpoch, 303U);
        EXPECT_EQ(out.uiTimes, 4U);
        EXPECT_EQ(out.enPaxosSubState, PAXOS_SUB_STATE_CONSULT_COMMIT);
        EXPECT_EQ(out.timerIndex, PAXOS_COMMIT_ACK_TIMER);
    }
}

TEST(PaxosSerialize, LastWithAndWithoutUncommittedValue)
{
    Fixture f;
    uint8_t body[4] = {4, 3, 2, 1};
    // Pending version 12 in epoch 202, two items in a body of four bytes. The item count and the
    // byte length differ, so mixing them up shows.
    PAXOS_UNCOMMITTED_VALUE u{true, 12, 202, 2, body, 4};
    {
        Msg m(paxosSerializeMsgMalloc(f.inst.get(), PAXOS_MSG_LAST, &u));
        PAXOS_MSG_OP_LAST_S out{};
        ASSERT_EQ(paxosGetArchiveRecoveryLastInfo(&m.slot, m.p, &out), 0);
        EXPECT_EQ(out.ullFirstCommitted, 11U);
        EXPECT_EQ(out.ullLastCommitted, 90U);  // the store's last, not the instance's
        EXPECT_EQ(out.uiNodeId, 33U);
        EXPECT_EQ(out.ullLastSnapshotVersion, 77U);
        EXPECT_TRUE(out.bHasUncommittedValue);
        EXPECT_EQ(out.ullPendingVersion, 12U);
        EXPECT_EQ(out.uiPendingEpoch, 202U);
        EXPECT_EQ(out.uiBatchNum, 2U);
        ASSERT_EQ(out.uiTlvBatchLen, 4U);
        EXPECT_EQ(0, memcmp(out.tlvBatchBody, body, 4));
        // Three epochs meet in this message: pending 202, last 205 and accepted 303.
        EXPECT_EQ(out.uiLastEpoch, 205U);
    }
    {
        // A null input is valid here, unlike for the catch-up answer: the message is still built
        // and says that no value is pending.
        Msg m(paxosSerializeMsgMalloc(f.inst.get(), PAXOS_MSG_LAST, nullptr));
        PAXOS_MSG_OP_LAST_S out{};
        ASSERT_EQ(paxosGetArchiveRecoveryLastInfo(&m.slot, m.p, &out), 0);
        EXPECT_FALSE(out.bHasUncommittedValue);
        EXPECT_EQ(out.ullPendingVersion, 0U);
        EXPECT_EQ(out.uiTlvBatchLen, 0U);
        // The record was zeroed beforehand, so null also shows that no stray blob pointer was
        // stored.
        EXPECT_EQ(out.tlvBatchBody, nullptr);
    }
}

TEST(PaxosSerialize, NeverSentKindsHaveNoRecordAndOutOfRangeKindsAreRefused)
{
    Fixture f;
    for (uint32_t kind : {PAXOS_MSG_NULL, PAXOS_MSG_SELF_START}) {
        Msg m(paxosSerializeMsgMalloc(f.inst.get(), kind, nullptr));
        ASSERT_NE(m.p, nullptr);
        PAXOS_MSG_SERIALIZE_S h{};
        paxosMsgHeaderRead(m.p, &h);
        // An empty archive is still a body that must parse; these kinds differ from the others by
        // having no record in it.
        ARCHIVE_OBJ_S *a = deserArchiveObj(m.p + 36, h.vorn_msg_len);
        ASSERT_NE(a, nullptr);
        u32 records = 99;
        EXPECT_EQ(getArchiveObjOperNum(a, &records), 0);
        EXPECT_EQ(records, 0U);
        freeArchiveObj(a);
    }
    // 199 is one below the first kind and PAXOS_MSG_BUTT one past the last, so both edges of the
    // range are covered.
    EXPECT_EQ(paxosSerializeMsgMalloc(f.inst.get(), 199, nullptr), nullptr);
    EXPECT_EQ(paxosSerializeMsgMalloc(f.inst.get(), PAXOS_MSG_BUTT, nullptr), nullptr);
    EXPECT_EQ(paxosSerializeMsgMalloc(nullptr, PAXOS_MSG_BEGIN, nullptr), nullptr);
}

TEST(PaxosSerialize, CopyOfASentMessageIsExact)
{
    Fixture f;
    Msg m(paxosSerializeMsgMalloc(f.inst.get(), PAXOS_MSG_COMMIT, nullptr));
    void *copy = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(paxosCopySendMsg(m.p, &copy, &len), 0);
    EXPECT_EQ(len, paxosSerializeMsgSize(m.p));
    EXPECT_EQ(0, memcmp(copy, m.p, len));
    paxosDestroyCopySendMsg(copy);
    // A bare header of zeros, with neither the magic nor a header length, must not be copied. copy
    // may still hold the address released above, so it is not released again after the refusal.
    uint8_t empty[36] = {};
    EXPECT_EQ(paxosCopySendMsg(empty, &copy, &len), PAXOS_ERROR_ARGS_INVALID);
}

// A time-out message with the given sub state and timer numbers.
std::vector<uint8_t> timeoutMsg(uint32_t sub, uint32_t timer)
{
    // One record with five items, indexed 0 to 4 below.
    ARCHIVE_OBJ_S *a = newArchiveObj(1, 5);
    OArchiveStartObjOper(a, PAXOS_OPER_TIMEOUT);
    a->ops->setUint64(a, 0, 21);
    a->ops->setUint32(a, 1, 303);
    a->ops->setUint32(a, 2, 4);
    a->ops->setUint32(a, 3, sub);
    a->ops->setUint32(a, 4, timer);
    u32 len = 0;
    // The length is known only once the items are set, and it sizes both the buffer and the
    // header's length field.
    getArchiveObjLen(a, &len);
    std::vector<uint8_t> m(PAXOS_MSG_HEADER_LEN + len);
    // Filled by position: after the command come status 0, cluster id 1 and the body length.
    PAXOS_MSG_SERIALIZE_S h{PAXOS_MSG_MAGIC, 36, 1, 0, 0, 0, PAXOS_MSG_TIMEOUT, 0, 1, len};
    paxosMsgHeaderWrite(m.data(), &h);
    serArchiveObj(a, m.data() + PAXOS_MSG_HEADER_LEN, len);
    // The bytes now sit in the vector, so the archive is no longer needed.
    freeArchiveObj(a);
    return m;
}

// A time-out naming a sub state or timer that does not exist is refused rather
// than turned into an enumeration value nothing handles.
TEST(PaxosSerialize, TimeoutWithUnknownSubStateOrTimerIsRefused)
{
    const struct {
        uint32_t sub;
        uint32_t timer;
        int32_t expect;
    } cases[] = {
        {PAXOS_SUB_STATE_ACTIVATE_ACK, PAXOS_ACTIVATE_TIMER, 0},
        {PAXOS_SUB_STATE_ACTIVATE_ACK + 1, PAXOS_ACCEPT_TIMER, 1},
        {PAXOS_SUB_STATE_FREE, PAXOS_ACTIVATE_TIMER + 1, 1},
        {0xFFFFFFFFU, 0xFFFFFFFFU, 1},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> m = timeoutMsg(c.sub, c.timer);
        ARCHIVE_OBJ_S *slot = nullptr;
        PAXOS_MSG_OP_TIMEOUT_S out{};
        EXPECT_EQ(paxosGetArchiveTimeoutInfo(&slot, m.data(), &out), c.expect) << c.sub << "/" << c.timer;
        // The fields are compared only after success; a refused message promises nothing about
        // them.
        if (c.expect == 0) {
            EXPECT_EQ(static_cast<uint32_t>(out.enPaxosSubState), c.sub);
            EXPECT_EQ(static_cast<uint32_t>(out.timerIndex), c.timer);
        }
        // Done after a refusal as well, since the archive may have been opened before the bad
        // value was found.
        freeArchiveObj(slot);
    }
}

// Every shorter body length is refused by the reader; the message lives in an
// exact-size block, so a read beyond it would stop the sanitizer build.
TEST(PaxosSerialize, TruncatedBodiesAreRefusedWithoutOverRead)
{
    Fixture f;
    Msg full(paxosSerializeMsgMalloc(f.inst.get(), PAXOS_MSG_BEGIN, nullptr));
    uint32_t total = paxosSerializeMsgSize(full.p);
    // Starts with no body at all and ends one byte short of the full message.
    for (uint32_t cut = 36; cut < total; cut++) {
        std::vector<uint8_t> exact(full.p, full.p + cut);
        PAXOS_MSG_SERIALIZE_S h{};
        paxosMsgHeaderRead(exact.data(), &h);
        // The header is made to agree with the cut, for example length 4 at cut 40. The refusal
        // must therefore come from parsing the archive, not from a length mismatch.
        h.vorn_msg_len = cut - 36;
        paxosMsgHeaderWrite(exact.data(), &h);
        // A vector may reserve more than its size, which would hide a short over-read; this block
        // ends exactly at the cut.
        auto *block = static_cast<uint8_t *>(malloc(cut));
        memcpy(block, exact.data(), cut);
        ARCHIVE_OBJ_S *slot = nullptr;
        PAXOS_MSG_OP_BEGIN_S out{};
        EXPECT_EQ(paxosGetArchiveConsultBeginInfo(&slot, block, &out), 1) << "cut " << cut;
        freeArchiveObj(slot);
        free(block);
    }
}

}  // namespace
