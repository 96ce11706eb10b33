#include "server/core/seri_id_gen.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "server/core/core_node.h"

namespace {

TEST(SeriIdTest, BytesAreLittleEndianFieldByField)
{
    VornSeriId id {};
    id.nodeId = 0x0102;
    id.sid = 0x0304;
    id.reserved = 0;
    id.padding = 0xFFFF;
    id.time = 0x05060708;
    id.counter = 0x090A0B0C;
    u8 bytes[VORN_SERI_ID_LEN];
    vornSeriIdToBytes(&id, bytes);
    const u8 expected[VORN_SERI_ID_LEN] = {0x02, 0x01, 0x04, 0x03, 0, 0, 0, 0,
                                           0x08, 0x07, 0x06, 0x05, 0x0C, 0x0B, 0x0A, 0x09};
    EXPECT_EQ(memcmp(bytes, expected, sizeof(expected)), 0);
    VornSeriId back {};
    vornSeriIdFromBytes(bytes, &back);
    EXPECT_EQ(compareVORNSeriId(&id, &back), 1);
}

TEST(SeriIdTest, CompareIgnoresReservedAndPadding)
{
    VornSeriId a {1, 2, 0, 0, 1000, 7};
    VornSeriId b {1, 2, 9, 5, 1000, 7};
    EXPECT_EQ(compareVORNSeriId(&a, &b), 1);
    b.counter = 8;
    EXPECT_EQ(compareVORNSeriId(&a, &b), 0);
    b = a;
    b.sid = 3;
    EXPECT_EQ(compareVORNSeriId(&a, &b), 0);
    EXPECT_EQ(compareVORNSeriId(&a, nullptr), 0);
}

TEST(SeriIdTest, TextAppendsFourNumbers)
{
    VornSeriId id {1, 2, 0, 0, 1000, 7};
    char text[VORN_SERI_ID_TEXT_LEN] = "";
    seriIdtoString(&id, text);
    EXPECT_STREQ(text, "1_2_1000_7");
    VornSeriId big {65535, 65535, 0, 0, 4294967295u, 4294967295u};
    char text2[VORN_SERI_ID_TEXT_LEN] = "";
    seriIdtoString(&big, text2);
    EXPECT_STREQ(text2, "65535_65535_4294967295_4294967295");
}

TEST(SeriIdTest, IdsOfOneProcessDifferByCounter)
{
    setVornSeamLocalNodeId(3);
    VornSeriId a {};
    VornSeriId b {};
    generateVORNSeriId(&a);
    generateVORNSeriId(&b);
    setVornSeamLocalNodeId(-1);
    EXPECT_EQ(a.nodeId, 3);
    EXPECT_EQ(a.reserved, 0);
    EXPECT_NE(a.counter, b.counter);
    EXPECT_EQ(compareVORNSeriId(&a, &b), 0);
}

// Makes `count` ids in a child process and reports the time and counter of the
// last one (or of the first one when count is 1).
void idsInChild(int count, u32 *time, u32 *counter)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        VornSeriId id {};
        for (int i = 0; i < count; i++) {
            generateVORNSeriId(&id);
        }
        u32 out[2] = {id.time, id.counter};
        ssize_t n = write(fds[1], out, sizeof(out));
        _exit(n == (ssize_t)sizeof(out) ? 0 : 1);
    }
    close(fds[1]);
    u32 in[2] = {0, 0};
    ASSERT_EQ(read(fds[0], in, sizeof(in)), (ssize_t)sizeof(in));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    *time = in[0];
    *counter = in[1];
}

TEST(SeriIdTest, RestartedProcessDoesNotRepeatIdsOfTheSameSecond)
{
    // Two process lives one after the other: the second starts above every
    // counter the first used, so no id of a common second can repeat, whether
    // or not the two lives share a second.
    u32 t1 = 0, last1 = 0, t2 = 0, first2 = 0;  // the times are not compared
    idsInChild(1000, &t1, &last1);
    idsInChild(1, &t2, &first2);
    EXPECT_GT((s32)(first2 - last1), 0);
}

}  // namespace
