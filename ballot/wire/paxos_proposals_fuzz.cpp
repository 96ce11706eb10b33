// libFuzzer target for the proposal-batch decoder: any byte string must either
// be refused or give a list of values that encodes and decodes again to the very
// same versions and values, and whose length is the count the batch carries.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ballot/lib/paxos_list.h"
#include "ballot/lib/paxos_mem.h"
#include "ballot/store/paxos_instance.h"
#include "ballot/wire/paxos_fuzz_seeds.h"
#include "ballot/wire/paxos_serialize.h"
#include "ballot/wire/paxos_serialize_tlv.h"
#include "outside/nodefabric/archive.h"

namespace {

using Values = std::vector<std::pair<version_t, std::string>>;

Values contents(PAXOS_LIST_S *list)
{
    Values out;
    PAXOS_LIST_ITERATOR_S *it = paxosListIterator(list);
    while (paxosIteratorHasNext(it)) {
        auto *vp = static_cast<VERSION_PROPOSAL_S *>(paxosIteratorNext(&it));
        if (vp == nullptr || vp->value.buffer == nullptr || vp->value.size == 0) {
            __builtin_trap();
        }
        out.emplace_back(vp->version, std::string(static_cast<char *>(vp->value.buffer), vp->value.size));
    }
    return out;
}

// The count record a decoded batch carried, read straight from the archive.
bool countRecord(const uint8_t *data, size_t size, uint32_t *count)
{
    ARCHIVE_OBJ_S *a = deserArchiveObj(data, static_cast<u32>(size));
    if (a == nullptr) {
        return false;
    }
    bool found = false;
    uint64_t op = 0;
    mvArchiveObjFristOperPos(a);
    while (IArchiveStartObjOper(a, &op) == 0) {
        if (op == PAXOS_OPER_VALUE_BASIC) {
            a->ops->clearLastError(a);
            a->ops->getUint32(a, 0, count);
            found = a->ops->getLastError(a) == 0;
            break;
        }
    }
    freeArchiveObj(a);
    return found;
}

u32 recordCount(const uint8_t *data, size_t size)
{
    ARCHIVE_OBJ_S *a = deserArchiveObj(data, static_cast<u32>(size));
    u32 n = 0xFFFFFFFFu;
    if (a != nullptr && getArchiveObjOperNum(a, &n) != 0) {
        n = 0xFFFFFFFFu;
    }
    freeArchiveObj(a);
    return n;
}

void writeSeed(const char *dir, const char *name, const std::vector<std::string> &values)
{
    PAXOS_LIST_S *list = paxosListCreate();
    std::vector<VERSION_PROPOSAL_S> owned(values.size());
    for (size_t i = 0; i < values.size(); i++) {
        owned[i] = {100 + i, {static_cast<uint32_t>(values[i].size()), const_cast<char *>(values[i].data())}};
        paxosListAppend(list, &owned[i]);
    }
    void *enc = nullptr;
    uint32_t len = 0;
    if (paxosEncodeCodecProposals(list, &enc, &len) == 0) {
        std::string path = std::string(dir) + "/" + name;
        FILE *f = fopen(path.c_str(), "wbe");
        if (f != nullptr) {
            fwrite(enc, 1, len, f);
            fclose(f);
        }
        paxosFree(enc);
    }
    paxosListDestroy(list, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *dir = paxosFuzzSeedDir();
    if (dir != nullptr) {
        writeSeed(dir, "one", {"v"});
        writeSeed(dir, "three", {"alpha", "bravo", std::string(40, 'c')});
        writeSeed(dir, "binary", {std::string("\0\1\2\3", 4), "x"});
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0xFFFFFFFFu) {
        return 0;
    }
    std::vector<uint8_t> copy(data, data + size);
    PAXOS_LIST_S *list = nullptr;
    if (paxosDecodeCodecProposals(copy.data(), static_cast<uint32_t>(size), &list) != 0) {
        if (list != nullptr) {
            __builtin_trap();
        }
        return 0;
    }
    if (list == nullptr) {
        __builtin_trap();
    }
    Values first = contents(list);
    // The batch says how many values it holds; an accepted batch holds exactly
    // that many. Only an archive without records decodes without a count, to
    // the empty list (which has no encoding of its own to compare).
    uint32_t count = 0;
    if (!countRecord(data, size, &count)) {
        if (!first.empty() || recordCount(data, size) != 0) {
            __builtin_trap();
        }
        paxosDestroyCodecProposalList(list);
        return 0;
    }
    if (count != first.size()) {
        __builtin_trap();
    }
    void *enc = nullptr;
    uint32_t encLen = 0;
    if (paxosEncodeCodecProposals(list, &enc, &encLen) != 0) {
        __builtin_trap();
    }
    PAXOS_LIST_S *again = nullptr;
    if (paxosDecodeCodecProposals(enc, encLen, &again) != 0 || contents(again) != first) {
        __builtin_trap();
    }
    paxosFree(enc);
    paxosDestroyCodecProposalList(again);
    paxosDestroyCodecProposalList(list);
    return 0;
}
