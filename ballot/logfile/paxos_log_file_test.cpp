/*
 * Drives the log file through its C interface on a real file in a temporary directory, and checks
 * the return codes, the fields of the file object and the bytes on disk. Destroying an instance
 * and opening the same path again stands for a restart: what the new instance knows must come from
 * the file. Torn packets and damaged headers are made by changing the file's bytes between the
 * two. Where a start is expected to fail, it is called by hand and not through the helper that
 * expects success.
 */
#include "ballot/logfile/paxos_log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "ballot/store/paxos_store_test_bytes.h"
#include "ballot/store/paxos_store_test_support.h"
#include "platform/test_tmpdir.h"

namespace {

using store_test::le32;
using store_test::le64;
using store_test::readFile;
using store_test::refCrc;
using store_test::setLe32;
using store_test::writeFile;

using store_test::makeTransaction;

// gtest builds a new fixture for each test. The rounds of a loop inside one test share the path,
// which is why the loops over cases unlink the file first.
class LogFileTest : public ::testing::Test {
protected:
    // Declared before path, which is built from it; members are initialised in this order.
    zult_test::TempDir dir;
    std::string path = dir.file("paxos_db_1-magic.log");

    // Opens without starting, so a test can look at the object before the scan or expect the scan
    // to fail. The default fill-up of 200 makes a new file 200 * 1024 bytes long.
    PXLG_FILE_INSTANCE_INFO_S *open(int32_t fillup = 200)
    {
        PAXOS_LOG_FILE_INIT_SET_PARAM_S p{};
        p.logPath = path.c_str();
        p.sync = true;
        p.fileBufSize = 200;
        p.fileFillupSize = fillup;
        PXLG_FILE_INSTANCE_INFO_S *f = paxosLogFileInit(p, 3);
        EXPECT_NE(f, nullptr);
        return f;
    }

    PXLG_FILE_INSTANCE_INFO_S *openStarted()
    {
        PXLG_FILE_INSTANCE_INFO_S *f = open();
        EXPECT_EQ(paxosLogFileStart(f), 0);
        return f;
    }

    // Commits a batch of values for versions from..from+n-1.
    int32_t commit(PXLG_FILE_INSTANCE_INFO_S *f, PAXOS_PACKET_TYPE_E type, uint64_t from, uint32_t n,
                   uint32_t epoch = 1)
    {
        values.clear();
        for (uint32_t i = 0; i < n; i++) {
            values.push_back(store_test::valueFor(from + i));
        }
        // The last committed version is taken from the open object, since a commit that names a
        // different one is refused, as a test below shows.
        TRANSACTION_S *t = makeTransaction(type, from, values, f->pFile->lastCommittedVersion, 1, epoch);
        int32_t ret = paxosLogFileTransactionCommit(f, t);
        paxosDBTransactionDestroyList(t);
        return ret;
    }

    // With an empty prefix the joined key is the bare decimal version. A failed read leaves out at
    // its zeros, so the string is empty and the free does nothing; *ret tells an empty value from
    // a failure.
    std::string read(PXLG_FILE_INSTANCE_INFO_S *f, uint64_t v, int32_t *ret)
    {
        PAXOS_VALUE_INFO_S out{};
        *ret = paxosLogFileGetKey(f, "", std::to_string(v).c_str(), &out);
        std::string s = out.value != nullptr ? std::string(static_cast<char *>(out.value), out.len) : "";
        free(out.value);
        return s;
    }

    std::vector<std::string> values;
};

// The expected bytes are put together here field by field and not by the writer's own helpers, so
// a layout change made in the writer and the reader alike still fails this test.
TEST_F(LogFileTest, GoldenBytesOfHeaderPacketAndConfirmation)
{
    PXLG_FILE_INSTANCE_INFO_S *f = openStarted();
    values = {"a", "bc", "def"};
    TRANSACTION_S *t = makeTransaction(PACKET_TYPE_PREPARE, 1, values, 0, 1, 7);
    f->pFile->firstCommittedVersion = 1;
    ASSERT_EQ(paxosLogFileTransactionCommit(f, t), 0);
    paxosDBTransactionDestroyList(t);

    std::vector<uint8_t> header = {'P', 'X', 'L', 'G'};
    le32(header, 1);
    le64(header, 1);
    le32(header, 28);
    le32(header, 0);
    le32(header, 0);
    // The checksum is taken while its own four bytes, at offset 24 of the 28, are still zero, and
    // is then stored over them. Records and the packet do the same at offsets 0 and 8.
    setLe32(header, 24, refCrc(header));

    std::vector<uint8_t> packet = {0x0A, 0x0A, 0x0A, 0x0A};
    // Packet header, three records with a 20-byte head each, and the confirmation: 52 + 21 + 22 +
    // 23 + 12 = 130.
    uint32_t length = 52 + (20 + 1) + (20 + 2) + (20 + 3) + 12;
    le32(packet, length);
    le32(packet, 0);  // checksum, filled below
    le32(packet, 1);  // composite
    le32(packet, 52);
    le64(packet, 1);  // first committed
    le64(packet, 0);  // last committed before the batch
    le64(packet, 1);  // pending version
    le32(packet, 7);  // epoch
    le32(packet, 3);  // batch num
    for (const std::string &v : values) {
        std::vector<uint8_t> rec;
        le32(rec, 0);
        le32(rec, 20 + static_cast<uint32_t>(v.size()));
        le32(rec, 16);
        le32(rec, 1);
        le32(rec, static_cast<uint32_t>(v.size()));
        rec.insert(rec.end(), v.begin(), v.end());
        setLe32(rec, 0, refCrc(rec));
        packet.insert(packet.end(), rec.begin(), rec.end());
    }
    // Computed before the confirmation is appended, so it covers the header and the records, 118
    // bytes. That is what lets a confirmation be written later without touching this checksum.
    setLe32(packet, 8, refCrc(packet));
    std::vector<uint8_t> pending;
    le64(pending, 0);
    le32(pending, 0);
    setLe32(pending, 8, refCrc(pending));
    std::vector<uint8_t> expected = header;
    expected.insert(expected.end(), packet.begin(), packet.end());
    expected.insert(expected.end(), pending.begin(), pending.end());

    std::vector<uint8_t> file = readFile(path);
    ASSERT_GE(file.size(), expected.size());
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + static_cast<long>(expected.size())), expected);

    // The confirmation completes the packet in place: only its last 12 bytes change.
    TRANSACTION_S *c = makeTransaction(PACKET_TYPE_COMMIT_CONFIRM, 1, values, 0, 1, 7);
    ASSERT_EQ(paxosLogFileTransactionCommit(f, c), 0);
    paxosDBTransactionDestroyList(c);
    std::vector<uint8_t> confirm;
    le64(confirm, 3);
    le32(confirm, 0);
    setLe32(confirm, 8, refCrc(confirm));
    std::copy(confirm.begin(), confirm.end(), expected.end() - 12);
    file = readFile(path);
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + static_cast<long>(expected.size())), expected);
    EXPECT_EQ(f->pFile->lastCommittedVersion, 3U);
    paxosLogFileDestroy(f);
}

// Versions 6 and 7 form the last packet. Each round keeps its bytes up to the cut and zeros the
// rest, as if a crash had stopped the write there, and the reader must come up undamaged with
// versions 1 to 5 whatever the cut.
TEST_F(LogFileTest, ReaderCutAtEveryOffsetOfLastPacketStopsAtItsStart)
{
    PXLG_FILE_INSTANCE_INFO_S *f = openStarted();
    ASSERT_EQ(commit(f, PACKET_TYPE_COMMIT_SINGLE, 1, 2), 0);
    ASSERT_EQ(commit(f, PACKET_TYPE_COMMIT_SINGLE, 3, 3), 0);
    uint32_t lastStart = f->pFile->writeCurrentOffset;
    ASSERT_EQ(commit(f, PACKET_TYPE_COMMIT_SINGLE, 6, 2), 0);
    uint32_t lastEnd = f->pFile->writeCurrentOffset;
    paxosLogFileDestroy(f);
    std::vector<uint8_t> full = readFile(path);

    for (uint32_t cut = lastStart; cut <= lastEnd; cut++) {
        std::vector<uint8_t> torn(full.size(), 0);
        std::copy(full.begin(), full.begin() + cut, torn.begin());
        // The zero fill wiped the mark that a filled file ends with; putting it back leaves the
        // torn packet as the one difference.
        torn.back() = 'E';
        writeFile(path, torn);
        PXLG_FILE_INSTANCE_INFO_S *g = open();
        ASSERT_EQ(paxosLogFileStart(g), 0) << "cut " << cut;
        // A cut inside the confirmation keeps the batch as pending; any
        // earlier cut drops the packet and the next write lands at its start.
        bool whole = cut == lastEnd;
        // A cut at lastEnd - 12 has the whole header and all records but none of the confirmation,
        // so it is the first that leaves a pending batch; lastEnd itself is the complete packet.
        bool inConfirm = !whole && cut >= lastEnd - 12;
        EXPECT_EQ(g->pFile->lastCommittedVersion, whole ? 7U : 5U) << "cut " << cut;
        EXPECT_EQ(g->pFile->hasPendingPacket, inConfirm) << "cut " << cut;
        EXPECT_EQ(g->pFile->writeCurrentOffset, (whole || inConfirm) ? lastEnd : lastStart) << "cut " << cut;
        // No valid packet follows the torn one, so the rest of the file is free space and not
        // damage.
        EXPECT_FALSE(g->pFile->isDamaged) << "cut " << cut;
        int32_t ret = 0;
        EXPECT_EQ(read(g, 5, &ret), store_test::valueFor(5));
        EXPECT_EQ(ret, 0);
        paxosLogFileDestroy(g);
    }
}

// Versions 2 to 4 were committed and their packet is intact but for its confirmation, so after the
// restart they are merely accepted: the last committed version falls back to the 1 named in that
// packet's header.
TEST_F(LogFileTest, TornConfirmationLeavesTheBatchPending)
{
    PXLG_FILE_INSTANCE_INFO_S *f = openStarted();
    ASSERT_EQ(commit(f, PACKET_TYPE_COMMIT_SINGLE, 1, 1), 0);
    ASSERT_EQ(commit(f, PACKET_TYPE_COMMIT_SINGLE, 2, 3), 0);
    uint32_t end = f->pFile->writeCurrentOffset;
    paxosLogFileDestroy(f);
    std::vector<uint8_t> bytes = readFile(path);
    bytes[end - 3] ^= 0x5A;  // inside the confirmation's checksum
    writeFile(path, bytes);

    PXLG_FILE_INSTANCE_INFO_S *g = openStarted();
    EXPECT_TRUE(g->pFile->hasPendingPacket);
    EXPECT_EQ(g->pFile->lastCommittedVersion, 1U);
    EXPECT_EQ(g->pFile->pendingVersion, 2U);
    EXPECT_EQ(g->pFile->pendingBatchNum, 3U);
    PAXOS_VALUE_INFO_S out{};
    ASSERT_EQ(paxosLogFileGetKeyUncommit(g, "", "2", &out), 0);
    std::vector<store_test::Decoded> batch = store_test::decodeBatch(out.value, out.len);
    free(out.value);
    ASSERT_EQ(batch.size(), 3U);
    EXPECT_EQ(batch[0].version, 2U);
    EXPECT_EQ(batch[2].value, store_test::valueFor(4));
    paxosLogFileDestroy(g);
}

// The file ends up with an unconfirmed packet for 1 and 2, a whole committed one for the same
// versions, 3 and 4 confirmed in place, and 5 pending. The reader must drop the first batch once
// the second packet reaches version 2, and keep the last.
TEST_F(LogFileTest, CommittedPacketsAfterAPendingOneSurviveRestarts)
{
    PXLG_FILE_INSTANCE_INFO_S *f = openStarted();
    ASSERT_EQ(commit(f, PACKET_TYPE_PREPARE, 1, 2), 0);
    paxosLogFileDestroy(f);

    // After a restart the confirmation appends a whole packet behind the
    // pending one, and the next rounds follow.
    f = openStarted();
    ASSERT_TRUE(f->pFile->hasPendingPacket);
    ASSERT_EQ(commit(f, PACKET_TYPE_COMMIT_CONFIRM, 1, 2), 0);
    ASSERT_EQ(commit(f, PACKET_TYPE_PREPARE, 3, 2), 0);
    ASSERT_EQ(commit(f, PACKET_TYPE_COMMIT_CONFIRM, 3, 2), 0);
    ASSERT_EQ(commit(f, PACKET_TYPE_PREPARE, 5, 1), 0);
    paxosLogFileDestroy(f);

    PXLG_FILE_INSTANCE_INFO_S *g = openStarted();
    EXPECT_EQ(g->pFile->lastCommittedVersion, 4U);
    EXPECT_TRUE(g->pFile->hasPendingPacket);
    EXPECT_EQ(g->pFile->pendingVersion, 5U);
    for (uint64_t v = 1; v <= 4; v++) {
        int32_t ret = 1;
        EXPECT_EQ(read(g, v, &ret), store_test::valueFor(v));
        EXPECT_EQ(ret, 0) << v;
    }
    paxosLogFileDestroy(g);
}

// The learnt batch 2 to 4 goes past the prepared 2 to 3, so it ends the pending batch. It must be
// appended behind the prepare and not written over it.
TEST_F(LogFileTest, LearntBatchAfterAPrepareSupersedesItWithoutOverwritingIt)
{
    PXLG_FILE_INSTANCE_INFO_S *f = openStarted();
    ASSERT_EQ(commit(f, PACKET_TYPE_COMMIT_SINGLE, 1, 1), 0);
    uint32_t prepareAt = f->pFile->writeCurrentOffset;
    ASSERT_EQ(commit(f, PACKET_TYPE_PREPARE, 2, 2), 0);
    std::vector<uint8_t> prepared = readFile(path);
    uint32_t prepareEnd = f->pFile->writeCurrentOffset;
    ASSERT_EQ(commit(f, PACKET_TYPE_COMMIT_LEARN, 2, 3), 0);
    EXPECT_FALSE(f->pFile->hasPendingPacket);
    EXPECT_EQ(f->pFile->lastCommittedVersion, 4U);
    paxosLogFileDestroy(f);
    // The accepted batch stays on disk until the learnt one is durable.
    std::vector<uint8_t> bytes = readFile(path);
    EXPECT_TRUE(std::equal(prepared.begin() + prepareAt, prepared.begin() + prepareEnd, bytes.begin() + prepareAt));

    PXLG_FILE_INSTANCE_INFO_S *g = openStarted();
    EXPECT_FALSE(g->pFile->hasPendingPacket);
    EXPECT_EQ(g->pFile->lastCommittedVersion, 4U);
    for (uint64_t v = 1; v <= 4; v++) {
        int32_t ret = 1;
        EXPECT_EQ(read(g, v, &ret), store_test::valueFor(v)) << v;
        EXPECT_EQ(ret, 0) << v;
    }
    paxosLogFileDestroy(g);
}

// A batch for versions from..from+n-1 under an epoch, its values marked by
// the epoch, so batches of one version from two leaders differ.
struct EpochBatch {
    PAXOS_PACKET_TYPE_E type;
    uint64_t from;
    uint32_t n;
    uint32_t epoch;
    bool restartBefore;  // destroy and reopen the file object first
    uint32_t valueEpoch = 0;  // whose values it carries when not its own epoch's
};

// Gives for example valueFor(2) followed by "@202", so a read shows whose batch was kept and not
// just that version 2 exists.
std::string epochValue(uint64_t v, uint32_t epoch)
{
    return store_test::valueFor(v) + "@" + std::to_string(epoch);
}

// An accepted batch can be replaced by another leader's batch for the same
// versions: a commit confirms the kept prepare packet in place only when it
// is that batch (same versions and epoch); otherwise it writes its own batch
// whole. A prepare replacing the kept one is what a restart reads back.
TEST_F(LogFileTest, ACommitConfirmsOnlyThePreparedBatchOfItsEpoch)
{
    struct Case {
        const char *name;
        std::vector<EpochBatch> steps;
        uint32_t committedEpoch;  // whose values versions 2..3 must hold
    };
    const Case cases[] = {
        {"same epoch confirms in place", {{PACKET_TYPE_PREPARE, 2, 2, 101, false}, {PACKET_TYPE_COMMIT_CONFIRM, 2, 2, 101, false}}, 101},
        {"other epoch writes its batch", {{PACKET_TYPE_PREPARE, 2, 2, 101, false}, {PACKET_TYPE_COMMIT_CONFIRM, 2, 2, 202, false}}, 202},
        {"second prepare then confirm", {{PACKET_TYPE_PREPARE, 2, 2, 101, false}, {PACKET_TYPE_PREPARE, 2, 2, 202, false}, {PACKET_TYPE_COMMIT_CONFIRM, 2, 2, 202, false}}, 202},
        {"second prepare after a restart", {{PACKET_TYPE_PREPARE, 2, 2, 101, false}, {PACKET_TYPE_PREPARE, 2, 2, 202, true}, {PACKET_TYPE_COMMIT_CONFIRM, 2, 2, 202, true}}, 202},
        {"other epoch after a restart", {{PACKET_TYPE_PREPARE, 2, 2, 101, false}, {PACKET_TYPE_COMMIT_CONFIRM, 2, 2, 202, true}}, 202},
        // Another batch for the same versions under the same epoch (a round
        // that failed and was proposed again): its values are written whole.
        {"same epoch other values", {{PACKET_TYPE_PREPARE, 2, 2, 101, false}, {PACKET_TYPE_COMMIT_CONFIRM, 2, 2, 101, false, 303}}, 303},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(path.c_str());
        PXLG_FILE_INSTANCE_INFO_S *f = openStarted();
        ASSERT_EQ(commit(f, PACKET_TYPE_COMMIT_SINGLE, 1, 1), 0);
        for (const EpochBatch &b : c.steps) {
            if (b.restartBefore) {
                paxosLogFileDestroy(f);
                f = openStarted();
            }
            std::vector<std::string> vals;
            for (uint32_t i = 0; i < b.n; i++) {
                // Zero means the values are marked with the batch's own epoch. The last case
                // commits under epoch 101 with values of 303, so the epoch alone would not tell
                // the two batches apart.
                vals.push_back(epochValue(b.from + i, b.valueEpoch != 0 ? b.valueEpoch : b.epoch));
            }
            TRANSACTION_S *t = makeTransaction(b.type, b.from, vals, f->pFile->lastCommittedVersion, 1, b.epoch);
            ASSERT_EQ(paxosLogFileTransactionCommit(f, t), 0);
            paxosDBTransactionDestroyList(t);
        }
        for (int pass = 0; pass < 2; pass++) {  // in this process, then after a restart
            EXPECT_EQ(f->pFile->lastCommittedVersion, 3U) << "pass " << pass;
            EXPECT_FALSE(f->pFile->hasPendingPacket) << "pass " << pass;
            for (uint64_t v = 2; v <= 3; v++) {
                int32_t ret = 1;
                EXPECT_EQ(read(f, v, &ret), epochValue(v, c.committedEpoch)) << "pass " << pass << " v " << v;
                EXPECT_EQ(ret, 0);
            }
            paxosLogFileDestroy(f);
            f = openStarted();
        }
        paxosLogFileDestroy(f);
    }
}

// An accepted batch stays pending until learnt packets reach its end: a
// catch-up answer may stop inside it, and its tail is still accepted here.
TEST_F(LogFileTest, AcceptedBatchStaysUntilLearntToItsEnd)
{
    struct Step {
        PAXOS_PACKET_TYPE_E type;
        uint64_t from;
        uint32_t n;
        bool restartBefore;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        bool pending;  // the batch of versions 2..4 is still pending
        uint64_t last;
    };
    // The prepare holds 2 to 4, so it outlives a last committed version of 2 or 3 and is given up
    // at 4 or beyond. Restarts between the steps put the reader's rule to the same test as the
    // writer's.
    const Case cases[] = {
        {"learnt in part", {{PACKET_TYPE_PREPARE, 2, 3, false}, {PACKET_TYPE_COMMIT_LEARN, 2, 1, false}}, true, 2},
        {"learnt in part after a restart", {{PACKET_TYPE_PREPARE, 2, 3, false}, {PACKET_TYPE_COMMIT_LEARN, 2, 2, true}}, true, 3},
        {"two answers inside it", {{PACKET_TYPE_PREPARE, 2, 3, false}, {PACKET_TYPE_COMMIT_LEARN, 2, 1, false}, {PACKET_TYPE_COMMIT_LEARN, 3, 1, true}}, true, 3},
        {"answers reach its end", {{PACKET_TYPE_PREPARE, 2, 3, false}, {PACKET_TYPE_COMMIT_LEARN, 2, 1, false}, {PACKET_TYPE_COMMIT_LEARN, 3, 2, false}}, false, 4},
        {"answers reach its end after restarts", {{PACKET_TYPE_PREPARE, 2, 3, false}, {PACKET_TYPE_COMMIT_LEARN, 2, 2, true}, {PACKET_TYPE_COMMIT_LEARN, 4, 1, true}}, false, 4},
        {"one answer past its end", {{PACKET_TYPE_PREPARE, 2, 3, false}, {PACKET_TYPE_COMMIT_LEARN, 2, 4, false}}, false, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(path.c_str());
        PXLG_FILE_INSTANCE_INFO_S *f = openStarted();
        ASSERT_EQ(commit(f, PACKET_TYPE_COMMIT_SINGLE, 1, 1), 0);
        for (const Step &st : c.steps) {
            if (st.restartBefore) {
                paxosLogFileDestroy(f);
                f = openStarted();
            }
            ASSERT_EQ(commit(f, st.type, st.from, st.n, 7), 0);
        }
        for (int pass = 0; pass < 2; pass++) {  // in this process, then after a restart
            SCOPED_TRACE(pass == 0 ? "in process" : "read back");
            EXPECT_EQ(f->pFile->lastCommittedVersion, c.last);
            EXPECT_EQ(f->pFile->hasPendingPacket, c.pending);
            PAXOS_VALUE_INFO_S u{};
            int32_t ret = paxosLogFileGetKeyUncommit(f, "", "2", &u);
            if (c.pending) {
                // The batch keeps its first version and its length after a part of it is learnt,
                // and all three values are answered, learnt ones included.
                EXPECT_EQ(f->pFile->pendingVersion, 2U);
                EXPECT_EQ(f->pFile->pendingBatchNum, 3U);
                EXPECT_EQ(f->pFile->pendingEpoch, 7U);
                ASSERT_EQ(ret, 0);
                std::vector<store_test::Decoded> batch = store_test::decodeBatch(u.value, u.len);
                ASSERT_EQ(batch.size(), 3U);
                for (uint64_t k = 0; k < 3; k++) {
                    EXPECT_EQ(batch[k].version, 2 + k);
                    EXPECT_EQ(batch[k].value, store_test::valueFor(2 + k));
                }
            } else {
                EXPECT_EQ(ret, PAXOSDB_ERROR_READ_KEY_NOT_EXIST);
            }
            free(u.value);
            for (uint64_t v = 1; v <= c.last; v++) {
                EXPECT_EQ(read(f, v, &ret), store_test::valueFor(v)) << v;
            }
            // For a batch learnt in part this version is still just accepted, and must not be
            // answered as a committed value.
            read(f, c.last + 1, &ret);
            EXPECT_NE(ret, 0) << "version after the last learnt";
            paxosLogFileDestroy(f);
            f = openStarted();
        }
        paxosLogFileDestroy(f);
    }
}

// A prepare that replaces an accepted batch is what a restart finds pending.
TEST_F(LogFileTest, APrepareReplacingAnAcceptedBatchIsThePendingOneAfterARestart)
{
    // In one process the first prepare is the packet kept in memory; after a restart it is a
    // pending batch copied from the file. The second prepare must replace it in both cases.
    for (bool restartBetween : {false, true}) {
        SCOPED_TRACE(restartBetween ? "restart between" : "one process");
        unlink(path.c_str());
        PXLG_FILE_INSTANCE_INFO_S *f = openStarted();
        ASSERT_EQ(commit(f, PACKET_TYPE_COMMIT_SINGLE, 1, 1), 0);
        for (uint32_t epoch : {101U, 202U}) {
            if (epoch == 202U && restartBetween) {
                paxosLogFileDestroy(f);
                f = openStarted();
            }
            std::vector<std::string> vals = {epochValue(2, epoch), epochValue(3, epoch)};
            TRANSACTION_S *t = makeTransaction(PACKET_TYPE_PREPARE, 2, vals, 1, 1, epoch);
            ASSERT_EQ(paxosLogFileTransactionCommit(f, t), 0);
            paxosDBTransactionDestroyList(t);
        }
        paxosLogFileDestroy(f);
        f = openStarted();
        ASSERT_TRUE(f->pFile->hasPendingPacket);
        EXPECT_EQ(f->pFile->pendingEpoch, 202U);
        PAXOS_VALUE_INFO_S out{};
        ASSERT_EQ(paxosLogFileGetKeyUncommit(f, "", "2", &out), 0);
        std::vector<store_test::Decoded> batch = store_test::decodeBatch(out.value, out.len);
        free(out.value);
        ASSERT_EQ(batch.size(), 2U);
        EXPECT_EQ(batch[0].value, epochValue(2, 202));
        paxosLogFileDestroy(f);
    }
}

// The second packet is spoilt and the third is whole. Treating the damage as a torn tail would let
// the next commit overwrite the third, so the start must fail and the file stay byte for byte as
// it is.
TEST_F(LogFileTest, DamageBeforeValidPacketsIsReportedAndNeverOverwritten)
{
    PXLG_FILE_INSTANCE_INFO_S *f = openStarted();
    ASSERT_EQ(commit(f, PACKET_TYPE_COMMIT_SINGLE, 1, 2), 0);
    uint32_t secondStart = f->pFile->writeCurrentOffset;
    ASSERT_EQ(commit(f, PACKET_TYPE_COMMIT_SINGLE, 3, 2), 0);
    ASSERT_EQ(commit(f, PACKET_TYPE_COMMIT_SINGLE, 5, 2), 0);
    paxosLogFileDestroy(f);
    std::vector<uint8_t> bytes = readFile(path);
    // Offset 60 is past the 52-byte packet header, so the header fields stay as written and the
    // checksums have to catch the change.
    bytes[secondStart + 60] ^= 0xFF;  // a record byte of the second packet
    writeFile(path, bytes);

    PXLG_FILE_INSTANCE_INFO_S *g = open();
    EXPECT_NE(paxosLogFileStart(g), 0);
    EXPECT_TRUE(g->pFile->isDamaged);
    EXPECT_EQ(g->pFile->damageOffset, secondStart);
    EXPECT_NE(commit(g, PACKET_TYPE_COMMIT_SINGLE, 3, 1), 0);
    paxosLogFileDestroy(g);
    std::vector<uint8_t> after = readFile(path);
    EXPECT_EQ(after, bytes);
}

// Where a valid packet lies after zeros in a pre-allocated file: anywhere
// but nowhere (0) means damage before it. The tail is never written, so the
// file has holes around what the case writes there.
struct PacketBeyondGapCase {
    const char *name;
    uint32_t at;       // where the third packet's copy goes; 0: nowhere
    bool zeroHeader;   // the first block, file header included, is zeroed too
};

// The second and third packets are zeroed, in one case the file header and first packet too, and a
// copy of the third goes to the offset of the case. The reader stops at the gap and has to search
// the rest of the file's data for that copy.
TEST_F(LogFileTest, PacketBeyondAZeroGapIsFoundWhereverItLies)
{
    const uint32_t fileSize = 200 * 1024;
    // The offsets differ in how the packet meets the file's blocks: 100 * 1024 + 13 begins off any
    // alignment, and 128 * 1024 - 20 leaves 20 bytes before the boundary, less than a packet
    // header.
    const PacketBeyondGapCase cases[] = {
        {"no packet after the gap", 0, false},
        {"in the written block, past the gap", 1500, false},
        {"alone in the unwritten tail", 100 * 1024 + 13, false},
        {"across a block boundary of the tail", 128 * 1024 - 20, false},
        {"in the last block, before the end mark", fileSize - 400, false},
        {"in the tail, file header gone", 100 * 1024 + 13, true},
    };
    for (const PacketBeyondGapCase &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(path.c_str());
        PXLG_FILE_INSTANCE_INFO_S *f = openStarted();
        ASSERT_EQ(commit(f, PACKET_TYPE_COMMIT_SINGLE, 1, 2), 0);
        uint32_t secondStart = f->pFile->writeCurrentOffset;
        ASSERT_EQ(commit(f, PACKET_TYPE_COMMIT_SINGLE, 3, 2), 0);
        uint32_t thirdStart = f->pFile->writeCurrentOffset;
        ASSERT_EQ(commit(f, PACKET_TYPE_COMMIT_SINGLE, 5, 2), 0);
        uint32_t end = f->pFile->writeCurrentOffset;
        paxosLogFileDestroy(f);
        // Makes sure that offset 1500 lies past the three packets, so that the gap before it is
        // real.
        ASSERT_LT(end, 1500U);
        // Only the written part is read here: a read of the whole file would
        // leave its tail cached as data, and the open would then read it all.
        int fd = ::open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> third(end - thirdStart);
        // Read before the zeroing below, whose range takes in the third packet.
        ASSERT_EQ(pread(fd, third.data(), third.size(), thirdStart), static_cast<ssize_t>(third.size()));
        uint32_t zeroFrom = c.zeroHeader ? 0 : secondStart;
        std::vector<uint8_t> zeros(end - zeroFrom, 0);
        ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), zeroFrom), static_cast<ssize_t>(zeros.size()));
        if (c.at != 0) {
            ASSERT_EQ(pwrite(fd, third.data(), third.size(), c.at), static_cast<ssize_t>(third.size()));
        }
        close(fd);

        PXLG_FILE_INSTANCE_INFO_S *g = open();
        if (c.at == 0) {
            ASSERT_EQ(paxosLogFileStart(g), 0);
            EXPECT_FALSE(g->pFile->isDamaged);
            EXPECT_EQ(g->pFile->lastCommittedVersion, 2U);
            EXPECT_EQ(g->pFile->writeCurrentOffset, secondStart);
            paxosLogFileDestroy(g);
            continue;
        }
        EXPECT_NE(paxosLogFileStart(g), 0);
        EXPECT_TRUE(g->pFile->isDamaged);
        // Without a file header the scan of packets does not begin, so the damage is put at 0 and
        // not at the gap.
        EXPECT_EQ(g->pFile->damageOffset, c.zeroHeader ? 0U : secondStart);
        std::vector<uint8_t> bytes = readFile(path);
        ASSERT_EQ(bytes.size(), fileSize);
        EXPECT_NE(commit(g, PACKET_TYPE_COMMIT_SINGLE, 3, 1), 0);
        paxosLogFileDestroy(g);
        EXPECT_EQ(readFile(path), bytes);
        EXPECT_TRUE(std::equal(third.begin(), third.end(), bytes.begin() + c.at));
    }
}

// The second open finds an existing file whose first byte is zero, which the reader takes as not
// yet written: no header, and writing starts at 0. The first commit then writes the 28-byte header
// and the packet right behind it.
TEST_F(LogFileTest, PreallocatedFileNeverWrittenGetsHeaderAtFirstCommit)
{
    PXLG_FILE_INSTANCE_INFO_S *f = open();
    paxosLogFileDestroy(f);
    PXLG_FILE_INSTANCE_INFO_S *g = openStarted();
    EXPECT_FALSE(g->pFile->hasFileHeader);
    EXPECT_EQ(g->pFile->writeCurrentOffset, 0U);
    ASSERT_EQ(commit(g, PACKET_TYPE_COMMIT_SINGLE, 1, 1), 0);
    std::vector<uint8_t> bytes = readFile(path);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "PXLG");
    EXPECT_EQ(bytes[28], 0x0A);
    paxosLogFileDestroy(g);
}

TEST_F(LogFileTest, DamagedHeaderFailsOnlyWhenPacketsFollowIt)
{
    PXLG_FILE_INSTANCE_INFO_S *f = openStarted();
    ASSERT_EQ(commit(f, PACKET_TYPE_COMMIT_SINGLE, 1, 1), 0);
    paxosLogFileDestroy(f);
    std::vector<uint8_t> bytes = readFile(path);
    bytes[10] ^= 0x01;
    writeFile(path, bytes);
    PXLG_FILE_INSTANCE_INFO_S *g = open();
    EXPECT_NE(paxosLogFileStart(g), 0);
    paxosLogFileDestroy(g);

    // A header torn before its first packet was written: the file starts over.
    std::fill(bytes.begin() + 28, bytes.end() - 1, 0);
    writeFile(path, bytes);
    // The header is still the damaged one, but with the packet zeroed there is nothing to lose and
    // the start succeeds.
    g = openStarted();
    EXPECT_FALSE(g->pFile->hasFileHeader);
    ASSERT_EQ(commit(g, PACKET_TYPE_COMMIT_SINGLE, 1, 1), 0);
    paxosLogFileDestroy(g);
    g = openStarted();
    EXPECT_EQ(g->pFile->lastCommittedVersion, 1U);
    paxosLogFileDestroy(g);
}

// fillup is given in units of 1024 bytes. fileBytes is the length on disk and recordedSize the
// fileSize the object keeps; the two differ when the file is not made at the requested size.
struct FillCase {
    int32_t fillup;
    size_t fileBytes;
    uint32_t recordedSize;
};

TEST_F(LogFileTest, FillUpSizesAtTheirBounds)
{
    // 200 and 4096 are taken as given. For 199 and 20481 the file gets 4 MiB, while fileSize is
    // the requested number times 1024, for example 203776 for 199.
    const FillCase cases[] = {
        {200, 204800, 204800},
        {4096, 4194304, 4194304},
        {199, 4194304, 199 * 1024},
        {20481, 4194304, 20481 * 1024},
    };
    for (const FillCase &c : cases) {
        unlink(path.c_str());
        PXLG_FILE_INSTANCE_INFO_S *f = open(c.fillup);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->pFile->fileSize, c.recordedSize) << c.fillup;
        paxosLogFileDestroy(f);
        std::vector<uint8_t> bytes = readFile(path);
        ASSERT_EQ(bytes.size(), c.fileBytes) << c.fillup;
        EXPECT_EQ(bytes.back(), 'E');
        // The reader tells an unwritten file by its zero first byte, and looks for packets in what
        // follows, so the fill must leave everything but the end mark zero.
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end() - 1, [](uint8_t b) { return b == 0; })) << c.fillup;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600U);
    }
}

// The limit is the 28-byte file header: at 27 bytes the file cannot hold one and is filled anew,
// at 28 it is left alone, down to its length.
TEST_F(LogFileTest, ShortExistingFileIsRefilledButTwentyEightBytesStay)
{
    writeFile(path, std::vector<uint8_t>(27, 'x'));
    paxosLogFileDestroy(open());
    EXPECT_EQ(readFile(path).size(), 204800U);

    std::vector<uint8_t> header(28, 0);
    pxlg::buildFileHeader(header.data(), 1);
    writeFile(path, header);
    paxosLogFileDestroy(open());
    EXPECT_EQ(readFile(path), header);
}

// The state must change after the bytes are written and not before: otherwise the object would
// answer for a batch that is not on disk.
TEST_F(LogFileTest, FailedWriteLeavesTheFileObjectUnchanged)
{
    PXLG_FILE_INSTANCE_INFO_S *f = openStarted();
    ASSERT_EQ(commit(f, PACKET_TYPE_COMMIT_SINGLE, 1, 2, 4), 0);
    PXLG_FILE_S before = *f->pFile;
    int good = f->pFile->writeFd;
    // Writing through a read-only descriptor fails, which stands for a failing disk.
    f->pFile->writeFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_NE(commit(f, PACKET_TYPE_PREPARE, 3, 3, 9), 0);
    EXPECT_EQ(f->pFile->pendingVersion, before.pendingVersion);
    EXPECT_EQ(f->pFile->accepttedEpoch, before.accepttedEpoch);
    EXPECT_EQ(f->pFile->pendingBatchNum, before.pendingBatchNum);
    EXPECT_EQ(f->pFile->writeCurrentOffset, before.writeCurrentOffset);
    EXPECT_EQ(f->pFile->lastCommittedVersion, 2U);
    ::close(f->pFile->writeFd);
    f->pFile->writeFd = good;
    // The same batch goes through once the working descriptor is back, so the failed attempt left
    // nothing that blocks a retry.
    EXPECT_EQ(commit(f, PACKET_TYPE_PREPARE, 3, 3, 9), 0);
    EXPECT_EQ(f->pFile->pendingVersion, 3U);
    EXPECT_EQ(f->pFile->accepttedEpoch, 9U);
    paxosLogFileDestroy(f);
}

TEST_F(LogFileTest, WriteEndingPastFourGibibytesIsRefused)
{
    PXLG_FILE_INSTANCE_INFO_S *f = openStarted();
    ASSERT_EQ(commit(f, PACKET_TYPE_COMMIT_SINGLE, 1, 1), 0);
    uint32_t end = f->pFile->writeCurrentOffset;
    std::vector<uint8_t> before = readFile(path);
    uint8_t bytes[16] = {1};
    // 0xFFFFFFF8 plus 16 is 2^32 + 8, which wraps to 8 in 32 bits, inside the file header. The
    // write must return 0 and change nothing.
    EXPECT_EQ(paxosLogFileWrite(f->pFile, 0xFFFFFFF8U, bytes, sizeof(bytes)), 0);
    EXPECT_EQ(f->pFile->writeCurrentOffset, end);
    // Nothing was written, wrapped onto the start or anywhere else.
    EXPECT_EQ(readFile(path), before);
    paxosLogFileDestroy(f);
}

// The bytes are changed while the instance is open, and the reads see it because each one fetches
// its record from the file. Three results are told apart: a zeroed checksum, wrong content, and a
// version outside the index.
TEST_F(LogFileTest, RecordChecksumsDecideTheReadResult)
{
    PXLG_FILE_INSTANCE_INFO_S *f = openStarted();
    ASSERT_EQ(commit(f, PACKET_TYPE_COMMIT_SINGLE, 1, 2), 0);
    // The first record follows the file header and the packet header, at offset 80; its checksum
    // is its first four bytes.
    uint32_t firstRecord = 28 + 52;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    const uint8_t zero[4] = {0, 0, 0, 0};
    ASSERT_EQ(pwrite(fd, zero, 4, firstRecord), 4);
    uint8_t flip = 0x42;
    // Skips the first record's 20-byte head and value and the second's head, landing on the first
    // byte of the second value.
    uint32_t secondValue = firstRecord + 20 + static_cast<uint32_t>(store_test::valueFor(1).size()) + 20;
    ASSERT_EQ(pwrite(fd, &flip, 1, secondValue), 1);
    ::close(fd);
    int32_t ret = 0;
    read(f, 1, &ret);
    EXPECT_EQ(ret, PAXOSDB_ERROR_READ_KEY_NOT_EXIST);
    read(f, 2, &ret);
    EXPECT_EQ(ret, PAXOSDB_ERROR);
    read(f, 3, &ret);
    EXPECT_EQ(ret, PAXOSDB_ERROR_READ_KEY_NOT_EXIST);
    paxosLogFileDestroy(f);
}

// The object has nothing committed, but the transaction claims 4 as the last version and starts at
// 5. It is refused before even the file header is written, so the offset stays 0.
TEST_F(LogFileTest, CommitWithWrongLastVersionIsRefusedBeforeWriting)
{
    PXLG_FILE_INSTANCE_INFO_S *f = openStarted();
    values = {"v"};
    TRANSACTION_S *t = makeTransaction(PACKET_TYPE_COMMIT_SINGLE, 5, values, 4, 1, 1);
    EXPECT_EQ(paxosLogFileTransactionCommit(f, t), 1);
    paxosDBTransactionDestroyList(t);
    EXPECT_EQ(f->pFile->writeCurrentOffset, 0U);
    EXPECT_FALSE(f->pFile->hasFileHeader);
    paxosLogFileDestroy(f);
}

// A manage entry and a delete sit between the values to show that they do not count. With a start
// index of 2 the values "one" and "two" are passed over, and "three", "four" and "five" become
// versions 1 to 3, whatever their keys say.
TEST_F(LogFileTest, BatchStartIndexSkipsValueEntriesOnly)
{
    PXLG_FILE_INSTANCE_INFO_S *f = openStarted();
    std::vector<std::string> v = {"one", "two", "three", "four", "five"};
    TRANSACTION_S *t = paxosDBTransactionInit(0);
    uint64_t pend = 9;
    paxosDBTransactionPut(t, "", "1", v[0].data(), 3);
    paxosDBTransactionPut(t, "paxos", "_pending_v", &pend, 8);
    paxosDBTransactionPut(t, "", "2", v[1].data(), 3);
    paxosDBTransactionDeleteBatch(t, "", "0");
    for (int i = 2; i < 5; i++) {
        paxosDBTransactionPut(t, "", std::to_string(i + 1).c_str(), v[static_cast<size_t>(i)].data(),
                              static_cast<uint32_t>(v[static_cast<size_t>(i)].size()));
    }
    t->commitType = PACKET_TYPE_COMMIT_SINGLE;
    t->version = 1;
    t->lastCommittedVerison = 0;
    t->firstCommittedVersion = 1;
    t->batchNum = 3;
    t->batchStartIndex = 2;
    t->batchSize = 14;
    ASSERT_EQ(paxosLogFileTransactionCommit(f, t), 0);
    paxosDBTransactionDestroyList(t);
    int32_t ret = 1;
    EXPECT_EQ(read(f, 1, &ret), "three");
    EXPECT_EQ(read(f, 3, &ret), "five");
    EXPECT_EQ(ret, 0);
    PAXOS_VALUE_INFO_S out{};
    ASSERT_EQ(paxosLogFileGetKey(f, "paxos", "_delete_log_version", &out), 0);
    uint64_t dv = 0;
    memcpy(&dv, out.value, 8);
    free(out.value);
    // The key answers the version the batch starts at, 1, and not the 9 put into the transaction
    // as a manage entry.
    EXPECT_EQ(dv, 1U);
    paxosLogFileDestroy(f);
}

// The pending batch here is a prepare not yet confirmed. Its copy goes to the object of another
// file, which has been neither started nor written.
TEST_F(LogFileTest, StateCarryOverKeepsThePendingBatchWithItsBuffer)
{
    PXLG_FILE_INSTANCE_INFO_S *f = openStarted();
    ASSERT_EQ(commit(f, PACKET_TYPE_COMMIT_SINGLE, 1, 1), 0);
    ASSERT_EQ(commit(f, PACKET_TYPE_PREPARE, 2, 2, 5), 0);
    std::string other = dir.file("paxos_db_copy_1-magic.log");
    PAXOS_LOG_FILE_INIT_SET_PARAM_S p{};
    p.logPath = other.c_str();
    p.fileFillupSize = 200;
    PXLG_FILE_INSTANCE_INFO_S *g = paxosLogFileInit(p, 3);
    ASSERT_NE(g, nullptr);
    paxosLogFileUpdatePxlgFile(f->pFile, g->pFile);
    EXPECT_TRUE(g->pFile->hasPendingPacket);
    ASSERT_NE(g->pFile->pendingValue, nullptr);
    EXPECT_EQ(g->pFile->lastCommittedVersion, 1U);
    PAXOS_VALUE_INFO_S out{};
    ASSERT_EQ(paxosLogFileGetKeyUncommit(g, "", "2", &out), 0);
    std::vector<store_test::Decoded> batch = store_test::decodeBatch(out.value, out.len);
    free(out.value);
    ASSERT_EQ(batch.size(), 2U);
    EXPECT_EQ(batch[1].version, 3U);
    // Both objects are released, so a buffer shared between them would be freed twice here.
    paxosLogFileDestroy(g);
    paxosLogFileDestroy(f);
}

}  // namespace
