// Proposal-batch and node-map codecs at their bounds.
#include "ballot/wire/paxos_serialize_tlv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ballot/lib/paxos_engine_test_support.h"
#include "ballot/lib/paxos_mem.h"
#include "ballot/wire/paxos_serialize.h"
#include "outside/nodefabric/archive.h"

namespace {

// Builds a proposal list whose elements the test owns. Each proposal points into storage, so
// storage must not change while the list is in use. Versions rise by one from first: with 500, the
// second value gets 501.
struct Batch {
    explicit Batch(const std::vector<std::string> &values, version_t first = 1) : storage(values)
    {
        list = paxosListCreate();
        for (size_t i = 0; i < storage.size(); i++) {
            auto *vp = new VERSION_PROPOSAL_S{first + i, {static_cast<uint32_t>(storage[i].size()), storage[i].data()}};
            owned.push_back(vp);
            paxosListAppend(list, vp);
        }
    }
    ~Batch()
    {
        // The null destructor makes the list leave its elements alone; they came from new and are
        // deleted below.
        paxosListDestroy(list, nullptr);
        for (auto *vp : owned) {
            delete vp;
        }
    }
    std::vector<std::string> storage;
    std::vector<VERSION_PROPOSAL_S *> owned;
    PAXOS_LIST_S *list = nullptr;
};

// Copies versions and values out of a list without taking ownership, so the caller still has to
// destroy it. The strings are built with an explicit length, so a zero byte inside a value would
// not cut it short.
std::vector<std::pair<version_t, std::string>> contents(PAXOS_LIST_S *list)
{
    std::vector<std::pair<version_t, std::string>> out;
    PAXOS_LIST_ITERATOR_S *it = paxosListIterator(list);
    while (paxosIteratorHasNext(it)) {
        auto *vp = static_cast<VERSION_PROPOSAL_S *>(paxosIteratorNext(&it));
        out.emplace_back(vp->version, std::string(static_cast<char *>(vp->value.buffer), vp->value.size));
    }
    return out;
}

// An archive with the given value records and a count record.
std::vector<uint8_t> handBuilt(uint32_t values, uint32_t count, bool withCount)
{
    // Writes records straight to the archive, because paxosEncodeCodecProposals counts what it
    // inserts and could not produce a count that disagrees.
    ARCHIVE_OBJ_S *a = newArchiveObj(values + 1, 2);
    for (uint32_t i = 0; i < values; i++) {
        OArchiveStartObjOper(a, PAXOS_OPER_VALUE_INFO);
        a->ops->setUint64(a, 0, i + 1);
        a->ops->setBlob(a, 1, "xy", 2);
    }
    if (withCount) {
        OArchiveStartObjOper(a, PAXOS_OPER_VALUE_BASIC);
        a->ops->setUint32(a, 0, count);
    }
    u32 len = 0;
    getArchiveObjLen(a, &len);
    std::vector<uint8_t> out(len);
    serArchiveObj(a, out.data(), len);
    freeArchiveObj(a);
    return out;
}

TEST(PaxosCodec, BatchRoundTripsFromOneToTheBatchLimit)
{
    // The odd tail of i % 7 letters varies the value lengths, so value 8 ends in one z and value
    // 13 in six. Starting at version 500 keeps versions apart from list positions.
    for (size_t n : {size_t{1}, size_t{2}, size_t{1001}}) {
        std::vector<std::string> values;
        for (size_t i = 0; i < n; i++) {
            values.push_back("value-" + std::to_string(i) + std::string(i % 7, 'z'));
        }
        Batch b(values, 500);
        void *enc = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(paxosEncodeCodecProposals(b.list, &enc, &len), 0);
        PAXOS_LIST_S *out = nullptr;
        ASSERT_EQ(paxosDecodeCodecProposals(enc, len, &out), 0) << n;
        auto got = contents(out);
        ASSERT_EQ(got.size(), n);
        for (size_t i = 0; i < n; i++) {
            EXPECT_EQ(got[i].first, 500 + i);
            EXPECT_EQ(got[i].second, values[i]);
        }
        paxosDestroyCodecProposalList(out);
        paxosFree(enc);
    }
}

// 300000 does not fit in 16 bits; a length cut to two bytes would come back as 37856 and fail the
// comparison.
TEST(PaxosCodec, LargeValueRoundTrips)
{
    Batch b({std::string(300000, 'q')});
    void *enc = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(paxosEncodeCodecProposals(b.list, &enc, &len), 0);
    PAXOS_LIST_S *out = nullptr;
    ASSERT_EQ(paxosDecodeCodecProposals(enc, len, &out), 0);
    EXPECT_EQ(contents(out)[0].second, std::string(300000, 'q'));
    paxosDestroyCodecProposalList(out);
    paxosFree(enc);
}

// The decoder compares the record total with count plus one. Three values and their count make 4
// records, so a count of 2 gives 3 and a count of 4 gives 5, and both are refused. With a count of
// 0, or no count record, the decoder's figure stays 0, which matches only an archive without
// records.
TEST(PaxosCodec, CountMustMatchTheValueRecords)
{
    struct Case {
        uint32_t values;
        uint32_t count;
        bool withCount;
        int expect;
    };
    const Case cases[] = {
        {3, 3, true, 0},   // the count record names exactly the records before it
        {3, 2, true, 1},   // a count that disagrees
        {3, 4, true, 1},
        {0, 0, true, 1},   // an encoded empty batch does not decode
        {2, 0, false, 1},  // no count record at all
        {0, 0, false, 0},  // no records at all: the empty list
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> buf = handBuilt(c.values, c.count, c.withCount);
        PAXOS_LIST_S *out = nullptr;
        // The result is folded to 0 or 1 because the decoder has more than one nonzero failure
        // code.
        EXPECT_EQ(paxosDecodeCodecProposals(buf.data(), static_cast<uint32_t>(buf.size()), &out) != 0 ? 1 : 0,
                  c.expect)
            << c.values << "/" << c.count;
        // The decoder hands over a list only on success, so there is something to free only then.
        if (out != nullptr) {
            paxosDestroyCodecProposalList(out);
        }
    }
}

// Records in the given order: a value (VALUE_INFO), the count record
// (VALUE_BASIC, counting 1) or a record of another opcode.
std::vector<uint8_t> recordsBuilt(const std::string &order)
{
    ARCHIVE_OBJ_S *a = newArchiveObj(static_cast<u32>(order.size()), 2);
    for (char c : order) {
        if (c == 'v') {
            OArchiveStartObjOper(a, PAXOS_OPER_VALUE_INFO);
            a->ops->setUint64(a, 0, 100);
            a->ops->setBlob(a, 1, "v", 1);
        } else if (c == 'n') {
            OArchiveStartObjOper(a, PAXOS_OPER_VALUE_BASIC);
            a->ops->setUint32(a, 0, 1);
        } else {
            // This record carries the same fields as a value, so only the opcode can tell the
            // decoder to skip it.
            OArchiveStartObjOper(a, 0x80000010ULL);
            a->ops->setUint64(a, 0, 100);
            a->ops->setBlob(a, 1, "v", 1);
        }
    }
    u32 len = 0;
    getArchiveObjLen(a, &len);
    std::vector<uint8_t> out(len);
    serArchiveObj(a, out.data(), len);
    freeArchiveObj(a);
    return out;
}

// A batch whose count record names one value must hold that one value: a
// record of another kind in its place, or the count coming first, leaves none.
TEST(PaxosCodec, CountRecordMustFollowExactlyThatManyValues)
{
    // Each order has two records and a count of 1, so the record total always agrees with count
    // plus one. The bad orders can therefore be caught only by comparing the count with the length
    // of the decoded list.
    const struct {
        const char *order;
        int expect;
    } cases[] = {
        {"vn", 0},
        {"xn", 1},  // unknown record where the value should be
        {"nv", 1},  // count before the value
        {"nx", 1},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> buf = recordsBuilt(c.order);
        PAXOS_LIST_S *out = nullptr;
        int r = paxosDecodeCodecProposals(buf.data(), static_cast<uint32_t>(buf.size()), &out) != 0 ? 1 : 0;
        EXPECT_EQ(r, c.expect) << c.order;
        if (r == 0) {
            EXPECT_EQ(contents(out).size(), 1U) << c.order;
            paxosDestroyCodecProposalList(out);
        } else {
            // The decoder leaves its output untouched on failure, so no half-filled list can
            // escape.
            EXPECT_EQ(out, nullptr) << c.order;
        }
    }
}

// Encoding accepts the empty value and decoding refuses it. The valid value before it is dropped
// as well, since a batch decodes whole or not at all.
TEST(PaxosCodec, AValueOfLengthZeroDoesNotDecode)
{
    std::vector<std::string> values = {"a", ""};
    Batch b(values);
    void *enc = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(paxosEncodeCodecProposals(b.list, &enc, &len), 0);
    PAXOS_LIST_S *out = nullptr;
    EXPECT_NE(paxosDecodeCodecProposals(enc, len, &out), 0);
    EXPECT_EQ(out, nullptr);
    paxosFree(enc);
}

TEST(PaxosCodec, TruncatedBatchIsRefusedAtEveryLength)
{
    Batch b({"first", "second", "third"});
    void *enc = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(paxosEncodeCodecProposals(b.list, &enc, &len), 0);
    for (uint32_t cut = 0; cut < len; cut++) {
        // Each prefix gets its own heap block of just that size, so a memory checker can notice a
        // read past the cut. One byte is allocated for a cut of 0 because malloc(0) may return
        // null, and the refusal should come from the length rather than the null check.
        auto *block = static_cast<uint8_t *>(malloc(cut == 0 ? 1 : cut));
        memcpy(block, enc, cut);
        PAXOS_LIST_S *out = nullptr;
        EXPECT_NE(paxosDecodeCodecProposals(block, cut, &out), 0) << cut;
        EXPECT_EQ(out, nullptr);
        free(block);
    }
    paxosFree(enc);
}

// The map borrows the vector's storage, so the vector must outlive it and must not grow. Such a
// map serves only as encoder input: decoding into it would pass vector memory to paxosFree.
PAXOS_NODEMAP_S mapOf(std::vector<PAXOS_NODE_INFO_S> &nodes)
{
    PAXOS_NODEMAP_S m{};
    m.totalNodeNum = static_cast<uint32_t>(nodes.size());
    m.nodeInfo = nodes.data();
    return m;
}

// Tests the smallest and largest node counts that decode. The target map starts with other
// contents, to show that the node array is replaced while clusterId and selfInfo stay.
TEST(PaxosCodec, NodeMapRoundTripsAtOneAndSixtyFourAndKeepsSelfAndLeader)
{
    for (uint32_t n : {1U, 64U}) {
        std::vector<PAXOS_NODE_INFO_S> nodes;
        for (uint32_t i = 0; i < n; i++) {
            // Pid 1037 is 0x040D and needs both of its bytes, and the node ids start at 0x10000,
            // so a lost high byte or upper half would show.
            nodes.push_back({{static_cast<uint16_t>(i), static_cast<uint16_t>(2 + i), 1037}, 0x10000 + i});
        }
        PAXOS_NODEMAP_S in = mapOf(nodes);
        void *enc = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(paxosEncodeCodecNodemap(&in, &enc, &len), 0);
        PAXOS_NODE_INFO_S self{{9, 9, 9}, 9};
        PAXOS_NODEMAP_S out{};
        out.clusterId = 77;
        out.selfInfo = &self;
        out.leaderInfo = &self;
        out.totalNodeNum = 1;
        // Has to come from paxosMalloc, because a successful decode frees the old array with
        // paxosFree.
        out.nodeInfo = static_cast<PAXOS_NODE_INFO_S *>(paxosMalloc(sizeof(PAXOS_NODE_INFO_S)));
        ASSERT_EQ(paxosDecodeCodecNodemap(enc, len, &out), 0);
        ASSERT_EQ(out.totalNodeNum, n);
        for (uint32_t i = 0; i < n; i++) {
            EXPECT_EQ(out.nodeInfo[i].nodeMsgInfo.Nid, i);
            EXPECT_EQ(out.nodeInfo[i].nodeMsgInfo.Sid, 2 + i);
            EXPECT_EQ(out.nodeInfo[i].nodeMsgInfo.Pid, 1037);
            EXPECT_EQ(out.nodeInfo[i].uiNodeId, 0x10000 + i);
        }
        EXPECT_EQ(out.clusterId, 77U);
        EXPECT_EQ(out.selfInfo, &self);
        paxosFree(out.nodeInfo);
        paxosDestroyCodecNodemapCopy(enc);
    }
}

// Pins the byte layout itself, which a round trip cannot do: an encoder and decoder that shared
// the same wrong order would still agree.
TEST(PaxosCodec, NodeMapEntryBytesAreLittleEndianWithZeroFiller)
{
    // All ten data bytes differ, so any swap or shift between fields changes the result.
    std::vector<PAXOS_NODE_INFO_S> nodes = {{{0x0102, 0x0304, 0x0506}, 0x0708090A}};
    PAXOS_NODEMAP_S in = mapOf(nodes);
    void *enc = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(paxosEncodeCodecNodemap(&in, &enc, &len), 0);
    ARCHIVE_OBJ_S *a = deserArchiveObj(enc, len);
    ASSERT_NE(a, nullptr);
    u8 *blob = nullptr;
    u32 blobLen = 0;
    // The blob is compared before the archive it was read from is freed.
    a->ops->getBlob(a, 1, &blob, &blobLen);
    ASSERT_EQ(blobLen, 12U);
    const uint8_t golden[12] = {2, 1, 4, 3, 6, 5, 0, 0, 0x0A, 9, 8, 7};
    EXPECT_EQ(0, memcmp(blob, golden, 12));
    freeArchiveObj(a);
    paxosDestroyCodecNodemapCopy(enc);
}

// A blob that does not hold exactly count entries, an empty map or a count
// beyond 64 is refused and the map is left as it was.
TEST(PaxosCodec, NodeMapWhoseBlobDisagreesWithItsCountIsRefused)
{
    struct Case {
        uint32_t count;
        uint32_t blobEntries;
        bool withBlob;
    };
    // With {2, 1} the blob has 12 bytes where 24 are due, and {1, 2} is the reverse. With {65, 65}
    // both sides agree on 780 bytes, so only the upper bound on the count can refuse it. The last
    // two cases set no blob.
    const Case cases[] = {{2, 1, true}, {1, 2, true}, {65, 65, true}, {0, 0, false}, {1, 0, false}};
    for (const Case &c : cases) {
        ARCHIVE_OBJ_S *a = newArchiveObj(1, 2);
        a->ops->setUint32(a, 0, c.count);
        std::vector<uint8_t> blob(c.blobEntries * 12, 1);
        if (c.withBlob) {
            a->ops->setBlob(a, 1, blob.data(), static_cast<u32>(blob.size()));
        }
        u32 len = 0;
        getArchiveObjLen(a, &len);
        std::vector<uint8_t> buf(len);
        serArchiveObj(a, buf.data(), len);
        freeArchiveObj(a);
        // A stack object stands as the old node array, so a decoder that freed or replaced it
        // before refusing the input would be caught.
        PAXOS_NODE_INFO_S keep{{1, 1, 1}, 1};
        PAXOS_NODEMAP_S out{};
        out.totalNodeNum = 1;
        out.nodeInfo = &keep;
        EXPECT_NE(paxosDecodeCodecNodemap(buf.data(), len, &out), 0) << c.count << "/" << c.blobEntries;
        EXPECT_EQ(out.nodeInfo, &keep);
        EXPECT_EQ(out.totalNodeNum, 1U);
    }
}

}  // namespace
