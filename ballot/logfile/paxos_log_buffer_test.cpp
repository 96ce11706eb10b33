/*
 * Checks that packet buffers are reused between log commits instead of being taken from the heap
 * each time. The first test drives the take and give calls directly; the second commits batches
 * through a log file and reads values back. Both judge reuse by the change in the allocation
 * counter, so a count left by earlier work does not matter.
 */
#include "ballot/logfile/paxos_log_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ballot/logfile/paxos_log_file.h"
#include "ballot/store/paxos_store_test_support.h"
#include "platform/test_tmpdir.h"

namespace {

TEST(LogBuffer, AGivenBufferServesTheNextPacketThatFits)
{
    uint32_t cap = 0;
    uint8_t *a = pxlgTakePacketBuffer(1000, &cap);
    ASSERT_NE(a, nullptr);
    EXPECT_GE(cap, 1000u);
    memset(a, 0x5A, cap);  // the whole capacity is usable
    uint64_t before = pxlgPacketBufferAllocations();
    pxlgGivePacketBuffer(a, cap);
    uint32_t cap2 = 0;
    uint8_t *b = pxlgTakePacketBuffer(cap, &cap2);
    EXPECT_EQ(b, a);
    EXPECT_EQ(cap2, cap);
    EXPECT_EQ(pxlgPacketBufferAllocations(), before);
    // One larger than the kept buffer comes from the heap, and the larger of
    // the two is the one kept.
    uint32_t cap3 = 0;
    // Buffer b is still out at this point, so this request cannot be met by the kept buffer and
    // must add exactly one allocation.
    uint8_t *c = pxlgTakePacketBuffer(cap + 1, &cap3);
    EXPECT_GE(cap3, cap + 1);
    EXPECT_EQ(pxlgPacketBufferAllocations(), before + 1);
    pxlgGivePacketBuffer(b, cap2);
    pxlgGivePacketBuffer(c, cap3);
    uint32_t cap4 = 0;
    EXPECT_EQ(pxlgTakePacketBuffer(cap3, &cap4), c);
    pxlgGivePacketBuffer(c, cap4);
    // Giving back null with capacity 0 must be accepted.
    pxlgGivePacketBuffer(nullptr, 0);
}

// Committing batch after batch of the same size takes one buffer from the
// heap, not one a batch, and every value reads back.
TEST(LogBuffer, ConsecutiveBatchesReuseOnePacketBuffer)
{
    zult_test::TempDir dir;
    std::string path = dir.file("paxos_db_1-magic.log");
    PAXOS_LOG_FILE_INIT_SET_PARAM_S p{};
    p.logPath = path.c_str();
    p.sync = false;
    p.fileBufSize = 1 << 20;
    p.fileFillupSize = 1 << 20;
    PXLG_FILE_INSTANCE_INFO_S *f = paxosLogFileInit(p, 3);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(paxosLogFileStart(f), 0);
    uint64_t before = pxlgPacketBufferAllocations();
    const uint32_t batch = 8;
    const int batches = 40;
    std::vector<std::string> values;
    for (int b = 0; b < batches; b++) {
        // Batch b covers versions 8b + 1 to 8b + 8: b = 0 gives 1 to 8 and b = 39 gives 313 to
        // 320. The fill letter follows the version, so version 1 is all 'b'.
        uint64_t from = 1 + static_cast<uint64_t>(b) * batch;
        values.clear();
        for (uint32_t i = 0; i < batch; i++) {
            values.push_back(std::string(4000, static_cast<char>('a' + (from + i) % 26)));
        }
        TRANSACTION_S *t = store_test::makeTransaction(PACKET_TYPE_COMMIT_LEARN, from, values,
                                                       f->pFile->lastCommittedVersion, 1, 1);
        ASSERT_EQ(paxosLogFileTransactionCommit(f, t), 0);
        paxosDBTransactionDestroyList(t);
    }
    // The bound is one rather than an exact count, since a buffer kept from earlier work may
    // already be large enough.
    EXPECT_LE(pxlgPacketBufferAllocations() - before, 1u);
    // The stride 13 shares no factor with the batch size 8, so the 25 reads reach all eight
    // positions within a batch.
    for (uint64_t v = 1; v <= static_cast<uint64_t>(batches) * batch; v += 13) {
        PAXOS_VALUE_INFO_S out{};
        ASSERT_EQ(paxosLogFileGetKey(f, "", std::to_string(v).c_str(), &out), 0) << v;
        EXPECT_EQ(std::string(static_cast<char *>(out.value), out.len), std::string(4000, static_cast<char>('a' + v % 26)));
        free(out.value);
    }
    paxosLogFileClose(f);
    paxosLogFileDestroy(f);
}

}  // namespace
