// A restart of a database whose copy this server placed waits until its own
// record names that copy's sequence: the record of the master's write may
// arrive after the restart order.
#include "server/schema/import_placed.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ImportPlaced, ARestartReadsTheRecordUntilItNamesThePlacedCopy)
{
    struct Case {
        const char *what;
        bool placed;
        std::vector<s32> records;  // the sequence each read finds; -1: the read fails
        s32 result;
        size_t reads;
    };
    const Case cases[] = {
        {"no copy placed: the record as it is", false, {1}, 0, 1},
        {"the record already names the copy", true, {3}, 0, 1},
        {"the record names it after two looks", true, {2, 2, 3}, 0, 3},
        {"a later import's record also serves", true, {4}, 0, 1},
        {"the record never names it within the wait", true, {2, 2, 2, 2, 2, 2, 2}, -1, 5},
        {"a read that fails", true, {2, -1}, -1, 2},
    };
    for (const Case &c : cases) {
        if (c.placed) {
            notePlacedCopy("d1", 3);
        } else {
            forgetPlacedCopy("d1");
        }
        size_t reads = 0;
        std::vector<u32> pauses;
        auto read = [&](u64 *seq) {
            s32 r = c.records[reads++];
            *seq = r < 0 ? 0 : static_cast<u64>(r);
            return r < 0 ? -1 : 0;
        };
        s32 ret = loadRecordOfPlacedCopy("d1", read, [&](u32 ms) { pauses.push_back(ms); }, 100, 400);
        EXPECT_EQ(ret, c.result) << c.what;
        EXPECT_EQ(reads, c.reads) << c.what;
        EXPECT_EQ(pauses, std::vector<u32>(reads - 1, 100)) << c.what;
    }
    forgetPlacedCopy("d1");
}

TEST(ImportPlaced, ACopyIsForgottenByName)
{
    notePlacedCopy("d1", 5);
    notePlacedCopy("d2", 0);
    u64 seq = 9;
    ASSERT_TRUE(placedCopySeq("d2", &seq));
    EXPECT_EQ(seq, 0u);
    forgetPlacedCopy("d2");
    EXPECT_FALSE(placedCopySeq("d2", &seq));
    ASSERT_TRUE(placedCopySeq("d1", &seq));
    EXPECT_EQ(seq, 5u);
    forgetPlacedCopy("d1");
}

}  // namespace
