/*
 * Tests the dirty-flag store directly, through its file, and from the client over a real
 * transport. Blocks are written as three strings of eight digits and compared as one string with a
 * slash after each row. The DirtyFlagSync fixture runs several endpoints in one process and picks
 * the one that acts by making it current with ScopedFabric. The last test replaces the transport
 * with a recording function, which must be removed again because it is process-wide.
 */
#include "outside/dirtyflags/dirtyflags.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "outside/dirtyflags/dirty_flag_store.h"
#include "outside/dirtyflags/dirtyflags_seam.h"
#include "outside/nodefabric/nodefabric.h"
#include "outside/nodefabric/transport_seam.h"
#include "platform/test_tmpdir.h"

namespace {

// Turns digits into flag bytes by subtracting '0', so "12000000" gives 1, 2 and six zeros. Each
// row must have at least eight characters. Values are not checked, which lets the tests build
// refused blocks with a 3 in them.
VORN_DIRTY_FLAG_VALID_S blockOf(const char *rows[3])
{
    VORN_DIRTY_FLAG_VALID_S b{};
    for (int r = 0; r < 3; ++r) {
        for (int n = 0; n < 8; ++n) {
            b.flagBitMap[r][n] = static_cast<u8>(rows[r][n] - '0');
        }
    }
    return b;
}

// Inverse of blockOf for one-digit values, with a slash closing each row, the last one included.
std::string text(const VORN_DIRTY_FLAG_VALID_S &b)
{
    std::string s;
    for (const auto &row : b.flagBitMap) {
        for (u8 v : row) {
            s.push_back(static_cast<char>('0' + v));
        }
        s.push_back('/');
    }
    return s;
}

using zult_test::TempDir;

} // namespace

// A zero byte leaves the stored byte; a non-zero byte replaces it.
TEST(DirtyFlagStore, MergeKeepsWhatAZeroLeaves)
{
    struct Step {
        const char *rows[3];
        int result;
        const char *after;
    };
    // The steps build on one another in a single store. The third replaces 1 and 2 in row 0 by 2
    // and 1 and adds the last byte of row 2, while row 1 stays. The last has one bad byte and must
    // leave the result of the earlier steps as it was.
    const Step steps[] = {
        {{"12000000", "00000000", "00000000"}, 0, "12000000/00000000/00000000/"},
        {{"00000000", "02200000", "11000000"}, 0, "12000000/02200000/11000000/"},
        {{"21000000", "00000000", "00000001"}, 0, "21000000/02200000/11000001/"},
        {{"00000000", "00000000", "00000000"}, 0, "21000000/02200000/11000001/"},
        {{"00000003", "00000000", "00000000"}, -1, "21000000/02200000/11000001/"},
    };
    DirtyFlagStore store;
    for (const Step &s : steps) {
        VORN_DIRTY_FLAG_VALID_S after{};
        EXPECT_EQ(store.merge(blockOf(const_cast<const char **>(s.rows)), &after), s.result) << s.rows[0];
        EXPECT_EQ(text(store.current()), s.after) << s.rows[0];
        // The output block is compared only after a successful merge; for a refused one the test
        // relies on current() alone.
        if (s.result == 0) {
            EXPECT_EQ(text(after), s.after);
        }
    }
}

TEST(DirtyFlagStore, BlockSurvivesARestartThroughItsFile)
{
    TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    std::string path = tmp.file("dirty.flags");
    const char *rows[3] = {"12100000", "22000000", "10000000"};
    {
        // The inner scope destroys the first store before the second one opens the same path, so
        // the block can only come back from the file.
        DirtyFlagStore store(path);
        std::string err;
        ASSERT_EQ(store.load(&err), 0) << "an absent file is an empty block";
        ASSERT_EQ(store.merge(blockOf(rows)), 0);
    }
    DirtyFlagStore again(path);
    std::string err;
    ASSERT_EQ(again.load(&err), 0) << err;
    EXPECT_EQ(text(again.current()), "12100000/22000000/10000000/");

    // In order: a row of seven digits, a missing row, a value of 9, and a fourth row.
    const char *bad[] = {"1210000\n22000000\n10000000\n", "12100000\n22000000\n", "12100009\n22000000\n10000000\n",
                         "12100000\n22000000\n10000000\n00000000\n"};
    for (const char *content : bad) {
        // The temporary stream closes at the end of this statement, so the content is in the file
        // before load reads it.
        std::ofstream(path) << content;
        DirtyFlagStore broken(path);
        EXPECT_EQ(broken.load(&err), -1) << content;
        EXPECT_EQ(text(broken.current()), "00000000/00000000/00000000/");
    }
}

// Both ends over the transport: the store in the monitor process (node 0,
// sid 1), writers in the servers (sid 2) of nodes 0 and 1.
class DirtyFlagSync : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(tmp_.path().empty());
        fabricSetTimeUnitMs(300); // a 3 s time-out takes 0.9 s here
        monitor_ = start(0, DIRTY_FLAG_STORE_SID);
        server0_ = start(0, 2);
        server1_ = start(1, 2);
        // On node 1 like server1_, but its sid 120 is not the configured server sid 2, so the
        // store must refuse its writes.
        stranger_ = start(1, 120);
        ASSERT_TRUE(monitor_ && server0_ && server1_ && stranger_);
    }
    void TearDown() override
    {
        {
            // stopServing acts on the current endpoint, so the monitor must be current here and
            // must still exist; the endpoints are destroyed only after this scope has ended.
            ScopedFabric scope(monitor_);
            store_.stopServing();
        }
        endpoints_.clear();
        fabricSetTimeUnitMs(0);
    }
    // Starts an endpoint, keeps it in endpoints_ and returns a plain pointer. The pointer stays
    // good when the vector grows, because only the owning unique_ptr moves. A failed start returns
    // null, which SetUp then asserts on.
    FabricEndpoint *start(u16 node, int sid)
    {
        EndpointOptions o;
        o.config.nodeId = node;
        o.config.monitorNode = 0;
        o.config.serverSid = 2;
        for (u16 i = 0; i < 2; ++i) {
            std::string d = tmp_.file("n" + std::to_string(i));
            // Later starts find the directories already made, so the result of mkdir is not looked
            // at.
            mkdir(d.c_str(), 0755);
            o.config.endpoints[i].kind = NodeEndpointKind::UNIX_DIR;
            o.config.endpoints[i].dir = d;
        }
        o.sid = sid;
        std::string error;
        auto ep = FabricEndpoint::start(o, error);
        EXPECT_NE(ep, nullptr) << error;
        endpoints_.push_back(std::move(ep));
        return endpoints_.back().get();
    }
    void serve()
    {
        ScopedFabric scope(monitor_);
        ASSERT_EQ(store_.serve(), 0);
    }
    s32 writeFrom(FabricEndpoint *ep, const char *r0, const char *r1, const char *r2)
    {
        const char *rows[3] = {r0, r1, r2};
        VORN_DIRTY_FLAG_VALID_S b = blockOf(rows);
        // The client sends from the current endpoint, so this choice decides which node and sid
        // the store sees as the writer.
        ScopedFabric scope(ep);
        return setVornDirtyFlagSync(&b);
    }

    TempDir tmp_;
    DirtyFlagStore store_;
    std::vector<std::unique_ptr<FabricEndpoint>> endpoints_;
    FabricEndpoint *monitor_ = nullptr;
    FabricEndpoint *server0_ = nullptr;
    FabricEndpoint *server1_ = nullptr;
    FabricEndpoint *stranger_ = nullptr;
};

TEST_F(DirtyFlagSync, WritesFromTwoNodesMergeInTheStore)
{
    serve();
    // The master marks node 1 invalid; node 1 then marks its own NVRAM row.
    ASSERT_EQ(writeFrom(server0_, "12000000", "11000000", "11000000"), 0);
    ASSERT_EQ(writeFrom(server1_, "00000000", "02000000", "01000000"), 0);
    // Row 1 was 11 and the second write brought 02, so node 0 keeps its 1 and node 1 becomes 2.
    EXPECT_EQ(text(store_.current()), "12000000/12000000/11000000/");
}

TEST_F(DirtyFlagSync, RefusedWritesChangeNothing)
{
    serve();
    ASSERT_EQ(writeFrom(server0_, "11000000", "00000000", "00000000"), 0);
    // This block fails the client's own check and is never sent, whereas the next one is well
    // formed and is refused by the store because of its sender.
    EXPECT_EQ(writeFrom(server0_, "30000000", "00000000", "00000000"), -1) << "no flag value 3";
    EXPECT_EQ(writeFrom(stranger_, "22000000", "00000000", "00000000"), -1) << "only servers write";
    EXPECT_EQ(setVornDirtyFlagSync(nullptr), -1);
    EXPECT_EQ(text(store_.current()), "11000000/00000000/00000000/");
}

TEST_F(DirtyFlagSync, NoStoreMeansFailureNotSuccess)
{
    // The monitor process runs but serves no store: the write times out.
    EXPECT_EQ(writeFrom(server1_, "01000000", "00000000", "00000000"), -1);
}

namespace {
std::vector<std::string> g_written;
// Accepts the first block and fails every later one, so the list must be cleared before a test
// relies on the results.
s32 writeRecorded(const VORN_DIRTY_FLAG_VALID_S *block)
{
    g_written.push_back(text(*block));
    return g_written.size() == 1 ? 0 : -1;
}
} // namespace

TEST(DirtyFlagWriteSeam, CheckedBlocksReachTheTestAndItsResultIsTheWrites)
{
    g_written.clear();
    setDirtyFlagWriteForTest(writeRecorded);
    const char *good[3] = {"12000000", "00000000", "00000001"};
    const char *bad[3] = {"30000000", "00000000", "00000000"};
    VORN_DIRTY_FLAG_VALID_S b = blockOf(good);
    VORN_DIRTY_FLAG_VALID_S refused = blockOf(bad);
    EXPECT_EQ(setVornDirtyFlagSync(&b), 0);
    EXPECT_EQ(setVornDirtyFlagSync(&refused), -1) << "refused before it is written";
    EXPECT_EQ(setVornDirtyFlagSync(&b), -1) << "the function's failure is the write's";
    // Remove the function before the last call, which has to take the normal path and find no
    // current endpoint.
    setDirtyFlagWriteForTest(nullptr);
    // Two entries for three calls: the refused block never reached the function.
    EXPECT_EQ(g_written, (std::vector<std::string>{"12000000/00000000/00000001/", "12000000/00000000/00000001/"}));
    EXPECT_EQ(setVornDirtyFlagSync(&b), -1) << "no messaging and no seam: no store";
}
