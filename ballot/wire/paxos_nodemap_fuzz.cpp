// libFuzzer target for the node-map decoder: any byte string must either be
// refused, leaving the map untouched, or give 1 to 64 entries that encode and
// decode again to the very same entries.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ballot/lib/paxos_mem.h"
#include "ballot/paxos.h"
#include "ballot/wire/paxos_fuzz_seeds.h"
#include "ballot/wire/paxos_serialize_tlv.h"

namespace {

// Compares the four fields one by one, so padding bytes in the struct cannot make equal entries
// look different.
bool sameEntry(const PAXOS_NODE_INFO_S &a, const PAXOS_NODE_INFO_S &b)
{
    return a.nodeMsgInfo.Nid == b.nodeMsgInfo.Nid && a.nodeMsgInfo.Sid == b.nodeMsgInfo.Sid &&
           a.nodeMsgInfo.Pid == b.nodeMsgInfo.Pid && a.uiNodeId == b.uiNodeId;
}

void writeSeed(const char *dir, const char *name, uint32_t n)
{
    std::vector<PAXOS_NODE_INFO_S> nodes(n);
    for (uint32_t i = 0; i < n; i++) {
        // Each entry differs from the others: for i = 2 it is {{3, 4, PAXOS_MODULE_PID}, 12}.
        nodes[i] = {{static_cast<uint16_t>(i + 1), static_cast<uint16_t>(2 * i), PAXOS_MODULE_PID}, 10 + i};
    }
    PAXOS_NODEMAP_S m{};
    m.clusterId = 7;
    m.totalNodeNum = n;
    m.nodeInfo = nodes.data();
    void *enc = nullptr;
    uint32_t len = 0;
    // A seed that cannot be encoded or opened is skipped without a word; fuzzing then starts
    // without it.
    if (paxosEncodeCodecNodemap(&m, &enc, &len) == 0) {
        std::string path = std::string(dir) + "/" + name;
        FILE *f = fopen(path.c_str(), "wbe");
        if (f != nullptr) {
            fwrite(enc, 1, len, f);
            fclose(f);
        }
        paxosDestroyCodecNodemapCopy(enc);
    }
}

}  // namespace

// libFuzzer calls this once before the first input. The seeds cover the smallest map, a middling
// one and the largest permitted.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *dir = paxosFuzzSeedDir();
    if (dir != nullptr) {
        writeSeed(dir, "one", 1);
        writeSeed(dir, "three", 3);
        writeSeed(dir, "sixty-four", PAXOS_MAX_NODE_NUM);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The decoder takes a 32-bit length, so a larger size would be cut short by the cast below.
    if (size > 0xFFFFFFFFu) {
        return 0;
    }
    std::vector<uint8_t> copy(data, data + size);
    PAXOS_NODE_INFO_S old{{1, 2, 3}, 4};
    // This block must come from paxosMalloc: after an accepted input only m.nodeInfo is freed
    // here, which leaves the old block to the decoder.
    auto *oldInfo = static_cast<PAXOS_NODE_INFO_S *>(paxosMalloc(sizeof(PAXOS_NODE_INFO_S)));
    if (oldInfo == nullptr) {
        return 0;
    }
    *oldInfo = old;
    PAXOS_NODEMAP_S m{};
    m.clusterId = 9;
    m.totalNodeNum = 1;
    m.nodeInfo = oldInfo;
    if (paxosDecodeCodecNodemap(copy.data(), static_cast<uint32_t>(size), &m) != 0) {
        // A refused map leaves the caller's map as it was.
        if (m.nodeInfo != oldInfo || m.totalNodeNum != 1 || !sameEntry(*m.nodeInfo, old) || m.clusterId != 9) {
            __builtin_trap();
        }
        paxosFree(m.nodeInfo);
        return 0;
    }
    // The cluster id must still be 9 on success too, since the decoder fills in only the entries
    // and their count.
    if (m.totalNodeNum == 0 || m.totalNodeNum > PAXOS_MAX_NODE_NUM || m.nodeInfo == nullptr || m.clusterId != 9) {
        __builtin_trap();
    }
    std::vector<PAXOS_NODE_INFO_S> first(m.nodeInfo, m.nodeInfo + m.totalNodeNum);
    void *enc = nullptr;
    uint32_t encLen = 0;
    if (paxosEncodeCodecNodemap(&m, &enc, &encLen) != 0) {
        __builtin_trap();
    }
    // Starting from an empty map also exercises decoding with no earlier entry block to replace.
    PAXOS_NODEMAP_S again{};
    if (paxosDecodeCodecNodemap(enc, encLen, &again) != 0 || again.totalNodeNum != first.size()) {
        __builtin_trap();
    }
    // The counts were compared above, so i is a valid index in both arrays.
    for (size_t i = 0; i < first.size(); i++) {
        if (!sameEntry(again.nodeInfo[i], first[i])) {
            __builtin_trap();
        }
    }
    paxosDestroyCodecNodemapCopy(enc);
    paxosFree(again.nodeInfo);
    paxosFree(m.nodeInfo);
    return 0;
}
