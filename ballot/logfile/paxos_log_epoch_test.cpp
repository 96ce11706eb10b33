/*
 * Tests the epoch file through its public calls and by inspecting or editing its raw bytes.
 * Expected regions are built here with a reference checksum, apart from the code under test. Most
 * tests write a pair, destroy the instance and open the file again, because only a reopen shows
 * which region counts as current. The later tests arm I/O faults by instance id and check that a
 * failed write changes neither the pair held nor the region next in turn.
 */
#include "ballot/logfile/paxos_log_epoch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "ballot/logfile/paxos_io_error.h"
#include "ballot/logfile/paxos_io_fault.h"
#include "ballot/logfile/paxos_log_file.h"
#include "ballot/store/paxos_store_test_bytes.h"
#include "platform/test_tmpdir.h"

namespace {

using store_test::le32;
using store_test::readFile;
using store_test::refCrc;
using store_test::writeFile;

// The checksum is taken over 12 bytes with a zero checksum field. The vector is then cut back to
// the 8 epoch bytes and the real checksum appended, which gives 12 bytes again.
std::vector<uint8_t> region(uint32_t acc, uint32_t last)
{
    std::vector<uint8_t> r;
    le32(r, acc);
    le32(r, last);
    le32(r, 0);
    uint32_t c = refCrc(r);
    r.resize(8);
    le32(r, c);
    return r;
}

// The members are initialised in the order declared: prefix needs dir, and path needs prefix, so
// they must not be reordered.
class EpochFileTest : public ::testing::Test {
protected:
    zult_test::TempDir dir;
    std::string prefix = dir.file("paxos_db");
    std::string path = prefix + "-epoch.log";

    // Reads both epochs through the key interface. Each successful read allocates a value, which
    // is freed here.
    std::pair<uint32_t, uint32_t> current(PXLG_EPOCH_FILE_INSTANCE_INFO_S *e)
    {
        uint32_t acc = 0;
        uint32_t last = 0;
        PAXOS_VALUE_INFO_S v{};
        EXPECT_EQ(paxosLogEpochFileGetKey(e, "_acceptted_epoch", &v), 0);
        memcpy(&acc, v.value, 4);
        free(v.value);
        EXPECT_EQ(paxosLogEpochFileGetKey(e, "_last_epoch", &v), 0);
        memcpy(&last, v.value, 4);
        free(v.value);
        return {acc, last};
    }

    // Builds a 56-byte file from two 12-byte regions, which may be damaged on purpose. The header
    // comes from the code under test; its exact bytes are checked by the golden test instead.
    std::vector<uint8_t> fileWith(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
    {
        std::vector<uint8_t> img(56);
        pxlg::buildFileHeader(img.data(), 0);
        std::copy(a.begin(), a.end(), img.begin() + 28);
        std::copy(b.begin(), b.end(), img.begin() + 40);
        std::fill(img.begin() + 52, img.end(), 0x0A);
        return img;
    }
};

TEST_F(EpochFileTest, GoldenBytesOfANewFileAndItsFirstWrite)
{
    PXLG_EPOCH_FILE_INSTANCE_INFO_S *e = paxosLogEpochFileInit(prefix.c_str(), 1, 0, nullptr);
    ASSERT_NE(e, nullptr);
    std::vector<uint8_t> expected = {'P', 'X', 'L', 'G'};
    le32(expected, 1);
    le32(expected, 0);
    le32(expected, 0);
    le32(expected, 28);
    le32(expected, 0);
    le32(expected, 0);
    // At this point expected holds 28 bytes with zeros in the checksum field at 24. Those last
    // four bytes are then replaced by the checksum just computed.
    uint32_t hc = refCrc(expected);
    expected.resize(24);
    le32(expected, hc);
    std::vector<uint8_t> zero = region(0, 0);
    expected.insert(expected.end(), zero.begin(), zero.end());
    expected.insert(expected.end(), zero.begin(), zero.end());
    expected.insert(expected.end(), 4, 0x0A);
    EXPECT_EQ(readFile(path), expected);
    EXPECT_TRUE(e->bWriteARegion);

    ASSERT_EQ(paxosLogEpochFileWrite(e, 105, 104), 0);
    // The first write must go to region A at byte 28 and leave every other byte of the new file as
    // it was.
    std::vector<uint8_t> a = region(105, 104);
    std::copy(a.begin(), a.end(), expected.begin() + 28);
    EXPECT_EQ(readFile(path), expected);
    EXPECT_EQ(current(e), std::make_pair(105U, 104U));
    paxosLogEpochFileDestroy(e);
}

// One reopen case: the two regions on disk, the pair that must be read back, and whether region A
// is written next.
struct RegionCase {
    std::vector<uint8_t> a;
    std::vector<uint8_t> b;
    std::pair<uint32_t, uint32_t> reads;
    bool nextIsA;
};

TEST_F(EpochFileTest, ReopenChoosesTheCurrentRegionAndTheNextOneToWrite)
{
    std::vector<uint8_t> damaged = region(9, 9);
    // Byte 8 is the first byte of the stored checksum. Flipping one bit makes the check fail, so
    // the region counts as 0/0 although its epochs still say 9/9, and the intact 3/2 wins.
    damaged[8] ^= 1;
    const RegionCase cases[] = {
        {region(5, 4), region(6, 5), {6, 5}, true},
        {region(7, 7), region(7, 6), {7, 7}, false},
        {region(3, 2), damaged, {3, 2}, false},
        {region(0, 0), region(0, 0), {0, 0}, true},
        // Only the last epoch changed: the larger pair is the newer one.
        {region(7, 6), region(7, 7), {7, 7}, true},
        {region(0, 5), region(0, 0), {0, 5}, false},
    };
    for (const RegionCase &c : cases) {
        writeFile(path, fileWith(c.a, c.b));
        PXLG_EPOCH_FILE_INSTANCE_INFO_S *e = paxosLogEpochFileInit(prefix.c_str(), 1, 0, nullptr);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(current(e), c.reads);
        EXPECT_EQ(e->bWriteARegion, c.nextIsA);
        ASSERT_EQ(paxosLogEpochFileWrite(e, 40, 39), 0);
        paxosLogEpochFileDestroy(e);
        std::vector<uint8_t> img = readFile(path);
        // The region next in turn is cut out of the file, bytes 28 to 39 for A or 40 to 51 for B,
        // to prove that the write went there.
        std::vector<uint8_t> written(img.begin() + (c.nextIsA ? 28 : 40), img.begin() + (c.nextIsA ? 40 : 52));
        EXPECT_EQ(written, region(40, 39));
    }
}

TEST_F(EpochFileTest, TornRegionWriteKeepsThePreviousPair)
{
    PXLG_EPOCH_FILE_INSTANCE_INFO_S *e = paxosLogEpochFileInit(prefix.c_str(), 1, 0, nullptr);
    ASSERT_EQ(paxosLogEpochFileWrite(e, 10, 9), 0);   // region A
    ASSERT_EQ(paxosLogEpochFileWrite(e, 20, 19), 0);  // region B
    paxosLogEpochFileDestroy(e);
    std::vector<uint8_t> img = readFile(path);
    // This byte belongs to the accepted epoch in region A, so the old checksum no longer matches.
    // A then counts as 0/0, B supplies 20/19, and A stays next in turn.
    img[28] = 0x77;  // a torn write of region A (the next one)
    writeFile(path, img);
    e = paxosLogEpochFileInit(prefix.c_str(), 1, 0, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(current(e), std::make_pair(20U, 19U));
    EXPECT_TRUE(e->bWriteARegion);
    paxosLogEpochFileDestroy(e);
}

TEST_F(EpochFileTest, DamagedHeaderFailsAndTellsTheServer)
{
    // The callback is a plain function pointer, so the lambda cannot capture anything and the id
    // has to be passed out through a static variable.
    static int32_t told = -1;
    std::vector<uint8_t> img = fileWith(region(1, 1), region(2, 2));
    // Byte 5 lies inside the header, which its checksum covers. Both regions are intact here, yet
    // the open must still fail.
    img[5] ^= 1;
    writeFile(path, img);
    PXLG_EPOCH_FILE_INSTANCE_INFO_S *e =
        paxosLogEpochFileInit(prefix.c_str(), 9, 77, [](int32_t id) { told = id; });
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(told, 9);
}

TEST_F(EpochFileTest, ShortFileIsRewrittenFresh)
{
    // With 40 bytes the file ends before region B, so init refills it and the epochs start at 0/0.
    writeFile(path, std::vector<uint8_t>(40, 0x33));
    PXLG_EPOCH_FILE_INSTANCE_INFO_S *e = paxosLogEpochFileInit(prefix.c_str(), 1, 0, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(current(e), std::make_pair(0U, 0U));
    EXPECT_EQ(readFile(path).size(), 56U);
    paxosLogEpochFileDestroy(e);
}

TEST_F(EpochFileTest, SetKeyChangesOneEpochAndKeepsTheOther)
{
    PXLG_EPOCH_FILE_INSTANCE_INFO_S *e = paxosLogEpochFileInit(prefix.c_str(), 1, 0, nullptr);
    ASSERT_EQ(paxosLogEpochFileWrite(e, 300, 200), 0);
    uint32_t acc = 401;
    // The first write put 300/200 into region A, so this one puts 401/200 into region B. The
    // reopen finds A older and reads B.
    ASSERT_EQ(paxosLogEpochFileSetKey(e, "_acceptted_epoch", &acc, 4), 0);
    EXPECT_EQ(current(e), std::make_pair(401U, 200U));
    paxosLogEpochFileDestroy(e);
    e = paxosLogEpochFileInit(prefix.c_str(), 1, 0, nullptr);
    EXPECT_EQ(current(e), std::make_pair(401U, 200U));
    PAXOS_VALUE_INFO_S v{};
    EXPECT_EQ(paxosLogEpochFileGetKey(e, "_other", &v), PAXOSDB_ERROR_READ_KEY_NOT_EXIST);
    paxosLogEpochFileDestroy(e);
}

TEST_F(EpochFileTest, LastEpochRaisedAloneSurvivesAReopen)
{
    PXLG_EPOCH_FILE_INSTANCE_INFO_S *e = paxosLogEpochFileInit(prefix.c_str(), 1, 0, nullptr);
    ASSERT_EQ(paxosLogEpochFileWrite(e, 300, 200), 0);  // region A
    uint32_t last = 250;
    ASSERT_EQ(paxosLogEpochFileSetKey(e, "_last_epoch", &last, 4), 0);  // region B
    paxosLogEpochFileDestroy(e);
    e = paxosLogEpochFileInit(prefix.c_str(), 1, 0, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(current(e), std::make_pair(300U, 250U));
    // The next write replaces the older pair, never the current one.
    last = 260;
    // After the reopen A holds 300/200 and B holds 300/250, so A is the older one. This write must
    // turn A into 300/260 and leave B alone.
    ASSERT_EQ(paxosLogEpochFileSetKey(e, "_last_epoch", &last, 4), 0);
    paxosLogEpochFileDestroy(e);
    std::vector<uint8_t> img = readFile(path);
    EXPECT_EQ(std::vector<uint8_t>(img.begin() + 28, img.begin() + 40), region(300, 260));
    EXPECT_EQ(std::vector<uint8_t>(img.begin() + 40, img.begin() + 52), region(300, 250));
    e = paxosLogEpochFileInit(prefix.c_str(), 1, 0, nullptr);
    EXPECT_EQ(current(e), std::make_pair(300U, 260U));
    paxosLogEpochFileDestroy(e);
}

}  // namespace

namespace {

// The epoch file's writes go through the same failing-I/O seam as the log
// files': a write the disk fails is reported, the epochs held stay the last
// durable pair, the next write goes on, and a restart reads back no pair
// that was never reported written.
TEST_F(EpochFileTest, FailedWriteKeepsTheLastDurablePairAndTheNextOneGoesOn)
{
    struct Case {
        const char *name;
        PaxosIoFault fault;
        int err;
    };
    const Case cases[] = {
        {"EIO", PaxosIoFault::EIO_WRITE, EIO},
        {"full disk", PaxosIoFault::ENOSPC_WRITE, ENOSPC},
        {"short write", PaxosIoFault::SHORT_WRITE, EIO},
        {"failed sync", PaxosIoFault::FAILED_SYNC, EIO},
    };
    int32_t id = 40;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Faults and recorded errors are kept by instance id, so a fresh id for each case keeps
        // one case from affecting the next.
        id++;
        zult_test::TempDir here;
        std::string p = here.file("paxos_db");
        PXLG_EPOCH_FILE_INSTANCE_INFO_S *e = paxosLogEpochFileInit(p.c_str(), id, 1, nullptr);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(paxosLogEpochFileWrite(e, 5, 4), 0);
        paxosIoClearError(id);
        // The fault is armed only after the 5/4 write has succeeded, and with a skip of 0 it hits
        // the very next epoch write.
        paxosIoFaultArm(id, c.fault, 0, PaxosIoFile::EPOCH);
        EXPECT_NE(paxosLogEpochFileWrite(e, 7, 6), 0);
        EXPECT_EQ(paxosIoLastError(id), c.err);
        EXPECT_EQ(current(e), std::make_pair(5U, 4U));
        // The failed-sync case leaves out this reopen, because the bytes of 7/6 may have reached
        // the file before the sync failed.
        if (c.fault != PaxosIoFault::FAILED_SYNC) {
            // Nothing of the failed pair counts after a restart either.
            paxosLogEpochFileDestroy(e);
            e = paxosLogEpochFileInit(p.c_str(), id, 1, nullptr);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(current(e), std::make_pair(5U, 4U));
        }
        // The pair 5/4 is in region A and the failed write was aimed at B. The flag did not move,
        // so 9/8 goes to B as well and is the larger pair on the reopen.
        ASSERT_EQ(paxosLogEpochFileWrite(e, 9, 8), 0);
        EXPECT_EQ(current(e), std::make_pair(9U, 8U));
        paxosLogEpochFileDestroy(e);
        e = paxosLogEpochFileInit(p.c_str(), id, 1, nullptr);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(current(e), std::make_pair(9U, 8U));
        paxosLogEpochFileDestroy(e);
    }
    paxosIoFaultClear();
}

// A fault armed for the log files waits for a log-file write: the epoch
// file's writes neither take it nor count towards its skip.
TEST(EpochFileFaults, LogAndEpochFaultsCountTheirOwnWrites)
{
    // Both faults use instance 9 and differ only in the file kind. The log fault skips one write,
    // so the first log take returns NONE and the second EIO_WRITE, however many epoch takes came
    // before.
    paxosIoFaultArm(9, PaxosIoFault::EIO_WRITE, 1, PaxosIoFile::LOG);
    paxosIoFaultArm(9, PaxosIoFault::FAILED_SYNC, 0, PaxosIoFile::EPOCH);
    EXPECT_EQ(paxosIoFaultTake(9, PaxosIoFile::EPOCH), PaxosIoFault::FAILED_SYNC);
    EXPECT_EQ(paxosIoFaultTake(9, PaxosIoFile::EPOCH), PaxosIoFault::NONE);
    EXPECT_EQ(paxosIoFaultTake(9, PaxosIoFile::LOG), PaxosIoFault::NONE);
    EXPECT_EQ(paxosIoFaultTake(9, PaxosIoFile::LOG), PaxosIoFault::EIO_WRITE);
    paxosIoFaultClear();
}

}  // namespace
