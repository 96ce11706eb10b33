/*
 * Hands out zero-filled heap blocks, either plain or with a head in front whose magic is checked
 * before release. A block has to go back through the free function of its own kind.
 */
#include "sentinel/cls_mon_mem.h"

#include <stdlib.h>

#include "platform/boundscheck/boundscheck.h"
#include "platform/memory.h"
#include "sentinel/cls_mon_log.h"

namespace {
void *clsMonAllocZero(u64 len)
{
    if (len == 0 || len > 0xFFFFFFFFull) {
        return nullptr;
    }
    void *p = malloc(len);
    if (p == nullptr) {
        return nullptr;
    }
    if (memset_s(p, len, 0, len) != 0) {
        free(p);
        return nullptr;
    }
    return p;
}
}  // namespace

s32 initClsMonModMem() { return 0; }

void destoryClsMonModMem() {}

void *allocClsMonMem(u32 len) { return clsMonAllocZero(len); }

void freeClsMonMem(void *p)
{
    if (p == nullptr) {
        return;
    }
    ZULT_FreeSub(p, "freeClsMonMem", __LINE__);
}

void *allocClsMonPubMem(u32 len)
{
    // The sum is formed in 64 bits, so a huge len fails instead of wrapping: 0xFFFFFFFF plus the
    // 8-byte head is over the limit and gives null. A len of 0 still yields a block, holding just
    // the head.
    auto *head = static_cast<CLS_MON_MEM_HEAD_S *>(clsMonAllocZero(static_cast<u64>(len) + sizeof(CLS_MON_MEM_HEAD_S)));
    if (head == nullptr) {
        return nullptr;
    }
    head->magic = CLS_MON_MEM_MAGIC;
    head->id = 0;
    return head + 1;
}

s32 freeClsMonPubMem(void *p)
{
    if (p == nullptr) {
        return 0;
    }
    CLS_MON_MEM_HEAD_S *head = static_cast<CLS_MON_MEM_HEAD_S *>(p) - 1;
    if (head->magic != CLS_MON_MEM_MAGIC) {
        CLS_MON_LOG_ERR("free cluster monitor public memory failed, bad magic 0x%x.", head->magic);
        return -1;
    }
    head->magic = 0;
    ZULT_FreeSub(head, "freeClsMonPubMem", __LINE__);
    return 0;
}
