// Helpers for the log store's tests: a batch codec for the test program (the
// library resolves the engine's codec at load time), transactions built from
// values, and a registered instance record.
#ifndef VORN_BALLOT_PAXOS_STORE_TEST_SUPPORT_H
#define VORN_BALLOT_PAXOS_STORE_TEST_SUPPORT_H

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ballot/store/paxos_db_adapter.h"
#include "ballot/store/paxos_instance.h"

// Test codec: u32 count, then per value u64 version, u32 size and the bytes.
extern "C" int32_t paxosEncodeCodecProposals(PAXOS_LIST_S *list, void **out, uint32_t *outLen)
{
    // The first four bytes are kept free for the count, which is known only after the list has
    // been walked.
    std::vector<uint8_t> buf(4, 0);
    uint32_t n = 0;
    PAXOS_LIST_ITERATOR_S *it = paxosListIterator(list);
    while (paxosIteratorHasNext(it)) {
        auto *vp = static_cast<VERSION_PROPOSAL_S *>(paxosIteratorNext(&it));
        size_t at = buf.size();
        // Each value takes 12 bytes of header, 8 for the version and 4 for the size, and then its
        // bytes. One value of 5 bytes makes a batch of 4 + 12 + 5 = 21.
        buf.resize(at + 12 + vp->value.size);
        memcpy(buf.data() + at, &vp->version, 8);
        memcpy(buf.data() + at + 8, &vp->value.size, 4);
        memcpy(buf.data() + at + 12, vp->value.buffer, vp->value.size);
        n++;
    }
    memcpy(buf.data(), &n, 4);
    *out = malloc(buf.size());
    // The result is a malloc copy because the vector ends with this function; the caller receives
    // the buffer.
    memcpy(*out, buf.data(), buf.size());
    *outLen = static_cast<uint32_t>(buf.size());
    return 0;
}

// Returns 1 for a batch that is cut short and sets out only on success, when the caller takes over
// the list and the buffers in it.
extern "C" int32_t paxosDecodeCodecProposals(void *in, uint32_t len, PAXOS_LIST_S **out)
{
    auto *p = static_cast<uint8_t *>(in);
    if (len < 4) {
        return 1;
    }
    uint32_t n = 0;
    memcpy(&n, p, 4);
    PAXOS_LIST_S *list = paxosListCreate();
    size_t at = 4;
    auto freeAll = [](paxos_elem_t e) {
        auto *vp = static_cast<VERSION_PROPOSAL_S *>(e);
        free(vp->value.buffer);
        free(vp);
    };
    for (uint32_t i = 0; i < n; i++) {
        uint32_t size = 0;
        // The 12 header bytes are checked before the size is read from them, which also keeps the
        // subtraction from wrapping. With len 21 and at 4, a size of up to 5 is accepted.
        if (at + 12 > len || (memcpy(&size, p + at + 8, 4), size > len - at - 12)) {
            paxosListDestroy(list, freeAll);
            return 1;
        }
        auto *vp = static_cast<VERSION_PROPOSAL_S *>(calloc(1, sizeof(VERSION_PROPOSAL_S)));
        memcpy(&vp->version, p + at, 8);
        vp->value.size = size;
        // The extra byte keeps the request above zero, since malloc(0) may return null for an
        // empty value.
        vp->value.buffer = malloc(vp->value.size + 1);
        memcpy(vp->value.buffer, p + at + 12, vp->value.size);
        paxosListAppend(list, vp);
        at += 12 + vp->value.size;
    }
    *out = list;
    return 0;
}

namespace store_test {

struct Decoded {
    uint64_t version;
    std::string value;
};

// Copies the values out before the list is destroyed, so the result stands alone. Bytes that
// cannot be decoded give an empty vector.
inline std::vector<Decoded> decodeBatch(const void *buf, uint32_t len)
{
    std::vector<Decoded> out;
    PAXOS_LIST_S *list = nullptr;
    if (paxosDecodeCodecProposals(const_cast<void *>(buf), len, &list) != 0) {
        return out;
    }
    PAXOS_LIST_ITERATOR_S *it = paxosListIterator(list);
    while (paxosIteratorHasNext(it)) {
        auto *vp = static_cast<VERSION_PROPOSAL_S *>(paxosIteratorNext(&it));
        out.push_back({vp->version, std::string(static_cast<char *>(vp->value.buffer), vp->value.size)});
    }
    paxosListDestroy(list, [](paxos_elem_t e) {
        auto *vp = static_cast<VERSION_PROPOSAL_S *>(e);
        free(vp->value.buffer);
        free(vp);
    });
    return out;
}

// A transaction of the given values (kept alive by the caller).
inline TRANSACTION_S *makeTransaction(PAXOS_PACKET_TYPE_E type, uint64_t firstVersion,
                                      std::vector<std::string> &values, uint64_t lastCommitted,
                                      uint64_t fileFirst, uint32_t epoch)
{
    TRANSACTION_S *t = paxosDBTransactionInit(0);
    uint32_t size = 0;
    for (size_t i = 0; i < values.size(); i++) {
        std::string key = std::to_string(firstVersion + i);
        paxosDBTransactionPut(t, "", key.c_str(), values[i].data(), static_cast<uint32_t>(values[i].size()));
        size += static_cast<uint32_t>(values[i].size());
    }
    t->commitType = type;
    t->version = firstVersion;
    t->lastCommittedVerison = lastCommitted;
    t->firstCommittedVersion = fileFirst;
    t->batchNum = static_cast<uint32_t>(values.size());
    // A batch whose values are all empty, or that has none, is given size 1, so the field is never
    // 0.
    t->batchSize = size > 0 ? size : 1;
    t->accepttedEpoch = epoch;
    t->lastEpoch = epoch;
    t->dbOrFile = PAXOS_OP_FILE;
    return t;
}

// Depends on the version alone, so a test can work out the expected value again. The tail varies
// the length: version 9 gives value-9xx, version 7 has no tail.
inline std::string valueFor(uint64_t version)
{
    return "value-" + std::to_string(version) + std::string(version % 7, 'x');
}

}  // namespace store_test

#endif
