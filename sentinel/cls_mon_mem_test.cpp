/*
 * Exercises three small helpers of the monitor library: blocks with and without a head, the 32-bit
 * node bitmap, and the contexts used to wait for or carry an operation.
 */
#include "sentinel/cls_mon_mem.h"

#include <gtest/gtest.h>

#include "sentinel/cls_mon_asyn_context.h"
#include "sentinel/cls_mon_bitmap.h"

namespace {

TEST(ClsMonMem, PublicMemoryCarriesTheHeadInFront)
{
    auto *p = static_cast<u8 *>(allocClsMonPubMem(16));
    ASSERT_NE(p, nullptr);
    auto *head = reinterpret_cast<CLS_MON_MEM_HEAD_S *>(p) - 1;
    EXPECT_EQ(head->magic, 0x98201625u);
    EXPECT_EQ(head->id, 0u);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(p[i], 0) << i;
    }
    EXPECT_EQ(freeClsMonPubMem(p), 0);

    // A block without the head is not released as one.
    auto *plain = static_cast<u8 *>(allocClsMonMem(32));
    ASSERT_NE(plain, nullptr);
    // Eight bytes in, the supposed head is the zero-filled start of the block, so its magic reads
    // 0 and the release is refused. The block is still owned here and is freed just below.
    EXPECT_EQ(freeClsMonPubMem(plain + 8), -1);
    freeClsMonMem(plain);
    freeClsMonMem(nullptr);
    EXPECT_EQ(allocClsMonMem(0), nullptr);
}

TEST(ClsMonBitmap, NodeBitsBelow32Only)
{
    EXPECT_EQ(clsMonitorCheckNodeBitmap(0xFFFFFFFFu, 32), -1);
    // 0x5 has bits 0 and 2 set, so node 2 is found and node 1 is not.
    EXPECT_EQ(clsMonitorCheckNodeBitmap(0x5u, 2), 0);
    EXPECT_EQ(clsMonitorCheckNodeBitmap(0x5u, 1), -1);
    EXPECT_EQ(clsMonitorCheckNodeBitmap(0x80000000u, 31), 0);
    u32 map = 0x1;
    clsMonitorSetNodeBitmap(&map, 40);
    EXPECT_EQ(map, 0x1u);
    // Bit 3 is 0x8, and 0x1 with 0x8 gives 0x9; node 40 before it changed nothing.
    clsMonitorSetNodeBitmap(&map, 3);
    EXPECT_EQ(map, 0x9u);
    clsMonitorClearNodeBitmap(&map, 0);
    EXPECT_EQ(map, 0x8u);
    clsMonitorClearNodeBitmap(&map, 33);
    EXPECT_EQ(map, 0x8u);
    for (u32 i = 0; i < 32; ++i) {
        EXPECT_EQ(matrix[i], 1u << i);
    }
}

TEST(ClsMonContext, SyncContextWaitsForItsNotification)
{
    CLS_MON_SYNC_CTX_S *sc = allocClsMonSyncCtx();
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->result, -1);
    EXPECT_EQ(sc->privData, nullptr);
    // Posted before the wait because this single thread would otherwise block with nobody to wake
    // it.
    EXPECT_EQ(notifyClsMonSyncCtx(sc), 0);
    EXPECT_EQ(waitClsMonSyncCtx(sc), 0) << "a posted semaphore lets the wait through";
    EXPECT_EQ(waitClsMonSyncCtx(nullptr), -1);
    EXPECT_EQ(notifyClsMonSyncCtx(nullptr), -1);
    freeClsMonSyncCtx(sc);
    freeClsMonSyncCtx(nullptr);

    int marker = 0;
    CLS_ASYNC_CONTEXT_S *ctx = createClsAsynContext(93, nullptr, &marker);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->opcode, 93u);
    EXPECT_EQ(ctx->asynContext, &marker);
    destoryClsAsynContext(ctx);
    destoryClsAsynContext(nullptr);
}

}  // namespace
