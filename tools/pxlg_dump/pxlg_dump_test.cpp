/*
 * Checks the dump on logs produced by the store's own writer and then damaged in memory. The
 * fixture writes the packets, remembers where the second and third begin and returns the file's
 * bytes; a test alters them and passes them to run, which catches the printed text. Both the
 * result and phrases of the text are compared, so rewording the dump's output breaks these tests.
 * The epoch test builds its image directly and needs no file.
 */
#include "tools/pxlg_dump/pxlg_dump.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "ballot/store/paxos_store_test_support.h"
#include "platform/test_tmpdir.h"

namespace {

// Log images are dumped verbosely, so tests can look for record bytes as well.
std::string run(const std::vector<uint8_t> &image, int *result, bool epoch = false)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    *result = epoch ? pxlg_dump::dumpEpochImage(image, out) : pxlg_dump::dumpLogImage(image, true, out);
    // buf and len are sure to be up to date only after a flush or close, so the stream is closed
    // before the text is copied. The buffer is then the caller's to free.
    fclose(out);
    std::string s(buf, len);
    free(buf);
    return s;
}

class DumpTest : public ::testing::Test {
protected:
    // Declared before path, whose initializer uses it.
    zult_test::TempDir dir;
    std::string path = dir.file("paxos_db_1-magic.log");
    // Offsets that packets fills in, each left at 0 when fewer steps were written.
    uint32_t secondPacket = 0;
    uint32_t thirdPacket = 0;

    // Writes packets (type, first version) of two values each, one for a learnt
    // packet, and returns the file.
    std::vector<uint8_t> packets(const std::vector<std::pair<PAXOS_PACKET_TYPE_E, uint64_t>> &steps)
    {
        PAXOS_LOG_FILE_INIT_SET_PARAM_S p{};
        p.logPath = path.c_str();
        p.fileFillupSize = 200;
        PXLG_FILE_INSTANCE_INFO_S *f = paxosLogFileInit(p, 1);
        paxosLogFileStart(f);
        std::vector<std::string> values = {"alpha", "beta"};
        for (size_t k = 0; k < steps.size(); k++) {
            // Taken before the step is written, so the offset is where that packet will begin.
            if (k == 1) {
                secondPacket = f->pFile->writeCurrentOffset;
            } else if (k == 2) {
                thirdPacket = f->pFile->writeCurrentOffset;
            }
            std::vector<std::string> these = values;
            if (steps[k].first == PACKET_TYPE_COMMIT_LEARN) {
                these.resize(1);
            }
            // The last committed version is read from the store at each step, so every packet's
            // header follows on from the packets before it.
            TRANSACTION_S *t = store_test::makeTransaction(steps[k].first, steps[k].second, these,
                                                           f->pFile->lastCommittedVersion, 1, 2);
            // EXPECT and not ASSERT, because ASSERT returns without a value and this function
            // returns one.
            EXPECT_EQ(paxosLogFileTransactionCommit(f, t), 0);
            paxosDBTransactionDestroyList(t);
        }
        // The store lets go of the file before it is read back.
        paxosLogFileDestroy(f);
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    std::vector<uint8_t> threePackets()
    {
        // Two values each: versions 1..2, 3..4 and 5..6.
        return packets({{PACKET_TYPE_COMMIT_SINGLE, 1}, {PACKET_TYPE_COMMIT_SINGLE, 3}, {PACKET_TYPE_COMMIT_SINGLE, 5}});
    }
};

TEST_F(DumpTest, SoundFileListsEveryPacketAndTheLastVersion)
{
    int r = -1;
    std::string text = run(threePackets(), &r);
    EXPECT_EQ(r, pxlg_dump::kSound);
    EXPECT_NE(text.find("versions 5..6"), std::string::npos) << text;
    EXPECT_NE(text.find("last committed version 6"), std::string::npos) << text;
    EXPECT_NE(text.find("61 6c 70 68 61"), std::string::npos) << text;  // "alpha"
}

TEST_F(DumpTest, DamageInTheMiddleIsReportedWithItsOffset)
{
    std::vector<uint8_t> image = threePackets();
    // Flipping all bits is sure to change the byte. The third packet stays whole behind it, which
    // makes this damage and not a torn tail.
    image[secondPacket + 70] ^= 0xFF;
    int r = -1;
    std::string text = run(image, &r);
    EXPECT_EQ(r, pxlg_dump::kDamaged);
    EXPECT_NE(text.find("DAMAGED at offset " + std::to_string(secondPacket)), std::string::npos) << text;
}

TEST_F(DumpTest, TornTailIsNotDamage)
{
    std::vector<uint8_t> image = threePackets();
    size_t end = image.size();
    // Cuts the file 80 bytes into the second packet and fills it with zeros to its old length,
    // like preallocated space after an unfinished write. Only versions 1..2 remain.
    image.resize(secondPacket + 80);
    image.resize(end, 0);
    int r = -1;
    std::string text = run(image, &r);
    EXPECT_EQ(r, pxlg_dump::kSound);
    EXPECT_NE(text.find("torn tail at offset " + std::to_string(secondPacket)), std::string::npos) << text;
    EXPECT_NE(text.find("last committed version 2"), std::string::npos) << text;
}

// A torn confirmation in the middle, with valid packets after it: the store
// reads that packet as a pending batch that the next one supersedes, so its
// versions cannot be read and a start replaying them fails. The dump says
// so, and where the start stops.
TEST_F(DumpTest, TornConfirmationInTheMiddleIsWhereTheStartStops)
{
    std::vector<uint8_t> image = threePackets();
    image[thirdPacket - 1] ^= 0xFF;  // the second packet's confirmation checksum
    int r = -1;
    std::string text = run(image, &r);
    EXPECT_EQ(r, pxlg_dump::kDamaged) << text;
    EXPECT_NE(text.find("(torn confirmation)"), std::string::npos) << text;
    EXPECT_NE(text.find("start stops at version 3: it reads versions 1..2 but not 3 of its last committed 6"),
              std::string::npos)
        << text;
}

// An accepted batch learnt in part stays pending behind the learnt packet:
// nothing is missing, and the store starts from the file.
TEST_F(DumpTest, BatchLearntInPartStaysPendingAndTheFileIsSound)
{
    // Versions 3..4 are accepted and then only 3 is learnt, so 4 is still open and the batch must
    // not be reported as superseded.
    std::vector<uint8_t> image =
        packets({{PACKET_TYPE_COMMIT_SINGLE, 1}, {PACKET_TYPE_PREPARE, 3}, {PACKET_TYPE_COMMIT_LEARN, 3}});
    int r = -1;
    std::string text = run(image, &r);
    EXPECT_EQ(r, pxlg_dump::kSound) << text;
    EXPECT_EQ(text.find("superseded"), std::string::npos) << text;
    EXPECT_NE(text.find("last committed version 3, with a pending batch"), std::string::npos) << text;
    EXPECT_NE(text.find("the log store starts from it: versions 1..3 readable"), std::string::npos) << text;
}

TEST_F(DumpTest, EpochFileRegionsAndADamagedOne)
{
    std::vector<uint8_t> image(56);
    pxlg::buildEpochImage(image.data(), 7, 6, 8, 7);
    int r = -1;
    std::string text = run(image, &r, true);
    EXPECT_EQ(r, pxlg_dump::kSound);
    EXPECT_NE(text.find("region B at offset 40: accepted epoch 8 last epoch 7 checksum ok"), std::string::npos);
    EXPECT_NE(text.find("current: region B, accepted epoch 8 last epoch 7"), std::string::npos) << text;
    // Byte 44 lies 4 bytes into region B, in its last epoch, so B's checksum no longer holds while
    // A and the header stay intact.
    image[44] ^= 1;
    text = run(image, &r, true);
    EXPECT_EQ(r, pxlg_dump::kDamaged);
    EXPECT_NE(text.find("checksum BAD"), std::string::npos) << text;
    // A torn region leaves the other one current.
    EXPECT_NE(text.find("current: region A, accepted epoch 7 last epoch 6"), std::string::npos) << text;
}

}  // namespace
