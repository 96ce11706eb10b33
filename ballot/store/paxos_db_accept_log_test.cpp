// The acceptor's accept log and reading the accepted batch back after a
// restart, on log files and on the SQLite back end.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "ballot/lib/paxos_mem.h"
#include "ballot/store/paxos_db_record.h"
#include "ballot/store/paxos_store_fixture.h"
#include "ballot/wire/paxos_serialize.h"
#include "ballot/wire/paxos_serialize_tlv.h"
#include "ballot/worker/paxos_instance_manage.h"

namespace {

using store_test::Store;
using store_test::valueFor;

// An encoded batch of values for versions from..from+n-1, as a BEGIN carries it.
class Begin {
public:
    // Three loops, because each stage points into the one before it: items_ holds raw pointers to
    // the bytes of values_, and the list is given the addresses of items_ elements. Each vector is
    // filled completely before anything takes addresses from it.
    Begin(uint64_t from, uint32_t n, uint32_t epoch)
    {
        PAXOS_LIST_S *list = paxosListCreate();
        // Without the reserve, a growing values_ or items_ would move its elements; a short string
        // keeps its bytes inside the object, so even its data() pointer would change.
        values_.reserve(n);
        items_.reserve(n);
        for (uint32_t i = 0; i < n; i++) {
            values_.push_back(valueFor(from + i) + "-accepted");
        }
        for (uint32_t i = 0; i < n; i++) {
            items_.push_back(VERSION_PROPOSAL_S{from + i, {static_cast<uint32_t>(values_[i].size()), values_[i].data()}});
        }
        for (VERSION_PROPOSAL_S &vp : items_) {
            paxosListAppend(list, &vp);
        }
        void *enc = nullptr;
        uint32_t len = 0;
        // A constructor has no return value, so a failed encode is only noted here and the tests
        // ask ok() before relying on the body.
        ok_ = paxosEncodeCodecProposals(list, &enc, &len) == 0;
        // The elements are members of items_, not blocks of their own, so the list has to go
        // without freeing them.
        paxosListDestroy(list, nullptr);
        msg.tlvBatchBody = enc;
        msg.tlvBatchLen = len;
        msg.uiBatchNum = n;
        msg.uiAcceptedEpoch = epoch;
        // The batch directly follows the committed log: Begin(5, 3, 77) carries versions 5, 6 and
        // 7 and says 4 was committed last.
        msg.ullLastCommitted = from - 1;
    }
    ~Begin() { paxosFree(msg.tlvBatchBody); }
    // The destructor frees the encoded body, so a copied Begin would free it a second time.
    Begin(const Begin &) = delete;
    Begin &operator=(const Begin &) = delete;

    bool ok() const { return ok_; }
    const std::vector<std::string> &values() const { return values_; }
    // Public so that tests can pass its address or copy it to alter a field. Such a copy shares
    // the body without owning it and must not outlive this object.
    PAXOS_MSG_OP_BEGIN_S msg{};

private:
    bool ok_ = false;
    std::vector<std::string> values_;
    std::vector<VERSION_PROPOSAL_S> items_;
};

// The values of an encoded batch, in order.
std::vector<std::pair<uint64_t, std::string>> decode(void *body, uint32_t len)
{
    std::vector<std::pair<uint64_t, std::string>> out;
    PAXOS_LIST_S *list = nullptr;
    // A body that does not decode gives an empty vector, which then fails the comparison with a
    // non-empty expected() list.
    if (paxosDecodeCodecProposals(body, len, &list) != 0) {
        return out;
    }
    PAXOS_LIST_ITERATOR_S *it = paxosListIterator(list);
    while (paxosIteratorHasNext(it)) {
        auto *vp = static_cast<VERSION_PROPOSAL_S *>(paxosIteratorNext(&it));
        // The bytes are copied into a string by their stored size, because the list that holds
        // them is destroyed before the function returns.
        out.emplace_back(vp->version, std::string(static_cast<char *>(vp->value.buffer), vp->value.size));
    }
    paxosDestroyCodecProposalList(list);
    return out;
}

// Numbers the values upwards from the first version, in the form decode() returns: from 5 with
// three values gives the pairs for 5, 6 and 7.
std::vector<std::pair<uint64_t, std::string>> expected(uint64_t from, const std::vector<std::string> &values)
{
    std::vector<std::pair<uint64_t, std::string>> out;
    for (size_t i = 0; i < values.size(); i++) {
        out.emplace_back(from + i, values[i]);
    }
    return out;
}

std::vector<char> readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const std::string &path, const std::vector<char> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Removes the contents but keeps the directory itself, since the fixture's TempDir objects and the
// store go on using the same paths.
void emptyDir(const std::string &dir)
{
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        std::filesystem::remove_all(e.path());
    }
}

// Runs each test once per back end, with the parameter true for SQLite and false for log files.
// The helpers play the two roles that meet in the store: accept() writes a batch not yet decided,
// commitValues() writes learnt values, and readBack() shows what is still pending.
class AcceptLogTest : public ::testing::TestWithParam<bool> {
protected:
    zult_test::TempDir disk;
    zult_test::TempDir nvram;
    // Declared after both directories because it takes their paths, and members are destroyed in
    // reverse order, so the store goes before the files under it.
    Store store{23, disk.path(), nvram.path()};

    void SetUp() override
    {
        // The back end has to be chosen before the store is opened.
        store.param().dbChoseSqlite = GetParam();
        ASSERT_EQ(store.open(), 0);
    }

    // Reads the accepted batch as recovery does; the body is freed here.
    // Committed values 1..n written as recovery commits them (on both back ends
    // this also stores the last committed version).
    void commitValues(uint32_t n)
    {
        std::vector<std::string> values;
        std::vector<VERSION_PROPOSAL_S> items;
        // Numbering continues from the instance's last committed version, so commitValues(4)
        // followed by commitValues(1) writes versions 1..4 and then 5.
        version_t from = store.inst().ullLastCommitted + 1;
        for (uint32_t i = 0; i < n; i++) {
            values.push_back(valueFor(from + i));
        }
        PAXOS_LIST_S *list = paxosListCreate();
        uint32_t size = 0;
        for (uint32_t i = 0; i < n; i++) {
            items.push_back(VERSION_PROPOSAL_S{from + i, {static_cast<uint32_t>(values[i].size()), values[i].data()}});
            size += static_cast<uint32_t>(values[i].size());
        }
        for (VERSION_PROPOSAL_S &vp : items) {
            paxosListAppend(list, &vp);
        }
        // The instance is in the recovering state just for this write and goes back to waiting for
        // messages, so that later calls see an ordinary running instance.
        store.inst().enPaxosState = PAXOS_STATE_RECOVERING;
        // The last argument is true only when the run starts at version 1, the very first commit
        // in the store.
        ASSERT_EQ(paxosWriteCommitLogToDB(store.id(), list, size, from, from == 1), 0);
        store.inst().enPaxosState = PAXOS_STATE_WAIT_MESSAGE;
        paxosListDestroy(list, nullptr);
        // The counters are moved on by hand here. The next commitValues() takes its first version
        // from them, and the tests compare them after a restart.
        store.inst().ullLastCommitted += n;
        store.inst().ullLastCommittedInDB = store.inst().ullLastCommitted;
        if (store.inst().ullFirstCommitted == 0) {
            store.inst().ullFirstCommitted = 1;
        }
    }

    // Accepts begin's batch under its epoch, as an acceptor's BEGIN does.
    void accept(Begin &begin)
    {
        // A failing ASSERT leaves only this helper; the calling test continues with the failure
        // recorded.
        ASSERT_TRUE(begin.ok());
        // The instance takes the batch's epoch before the write; the tests later expect that epoch
        // as uiPendingEpoch.
        store.inst().uiAcceptedEpoch = begin.msg.uiAcceptedEpoch;
        ASSERT_TRUE(paxosAcceptorWriteAcceptLog(&store.inst(), &begin.msg));
    }

    // Clears *u before the read, so nothing preset by the caller survives. *got is assigned only
    // when a body came back; otherwise it keeps its earlier content, and a caller that reuses it
    // must clear it first.
    uint32_t readBack(version_t snapshot, PAXOS_UNCOMMITTED_VALUE *u, std::vector<std::pair<uint64_t, std::string>> *got)
    {
        *u = PAXOS_UNCOMMITTED_VALUE{};
        uint32_t r = paxosReadUncommittedValue(store.id(), u, snapshot);
        if (u->tlvBatchBody != nullptr) {
            *got = decode(u->tlvBatchBody, u->uiTlvBatchLen);
            // Freed only after decode() has copied the values. The pointer is then cleared so that
            // the caller can still inspect u without a dangling body.
            paxosDBFreeLog(u->tlvBatchBody);
            u->tlvBatchBody = nullptr;
        }
        return r;
    }
};

TEST_P(AcceptLogTest, AcceptedBatchSurvivesARestartAndReadsBackWhole)
{
    commitValues(4);
    Begin begin(5, 3, 77);
    ASSERT_TRUE(begin.ok());
    // The accepted and the last epoch get different numbers, so a restart that mixed up the two
    // would show in the checks below.
    store.inst().uiAcceptedEpoch = 77;
    store.inst().uiLastEpoch = 70;
    store.inst().bIsEpochNeedFlush = true;
    ASSERT_TRUE(paxosAcceptorWriteAcceptLog(&store.inst(), &begin.msg));
    store.takeReport();
    EXPECT_FALSE(store.inst().bIsEpochNeedFlush);

    ASSERT_EQ(store.restart(), 0);
    EXPECT_EQ(store.inst().ullLastCommitted, 4U);
    EXPECT_EQ(store.inst().uiAcceptedEpoch, 77U);
    EXPECT_EQ(store.inst().uiLastEpoch, 70U);
    PAXOS_UNCOMMITTED_VALUE u{};
    std::vector<std::pair<uint64_t, std::string>> got;
    ASSERT_EQ(readBack(0, &u, &got), 0U);
    EXPECT_TRUE(u.bHasUncommittedValue);
    EXPECT_EQ(u.ullPendingVersion, 5U);
    EXPECT_EQ(u.uiBatchNum, 3U);
    EXPECT_EQ(u.uiPendingEpoch, 77U);
    EXPECT_EQ(got, expected(5, begin.values()));
    // The committed values before it are untouched.
    int32_t ret = 1;
    // ret starts at 1, so the 0 checked next can only have been set by the read.
    EXPECT_EQ(store.read(4, &ret), valueFor(4));
    EXPECT_EQ(ret, 0);
}

// An accepted batch stays in the store until learnt values reach its end: a
// catch-up answer may stop inside it, and its tail, under the batch's epoch,
// is what reads back, whatever answers and restarts come between.
TEST_P(AcceptLogTest, AcceptedBatchStaysUntilLearntToItsEnd)
{
    // One catch-up answer: n more values are committed, after a restart if asked for.
    struct Learn {
        uint32_t n;
        bool restartBefore;
    };
    struct Case {
        const char *name;
        std::vector<Learn> learns;  // after the batch of versions 5..7 is accepted
        version_t pendingFrom;      // 0: nothing accepted is left
        uint64_t last;
    };
    // Four values are committed before the batch, so last is 4 plus the sum of n. While that is
    // below 7, the batch's end, pendingFrom is last + 1. Two answers of one value each give last 6
    // and leave version 7 pending; answers of one and two reach 7 and leave nothing.
    const Case cases[] = {
        {"learnt in part", {{1, false}}, 6, 5},
        {"learnt in part after a restart", {{2, true}}, 7, 6},
        {"two answers inside it", {{1, false}, {1, true}}, 7, 6},
        {"answers reach its end", {{1, false}, {2, false}}, 0, 7},
        {"answers reach its end after restarts", {{2, true}, {1, true}}, 0, 7},
        {"one answer past its end", {{4, false}}, 0, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty store: it is closed before its files are removed, and the
        // restart then builds new ones.
        store.close();
        emptyDir(disk.path());
        emptyDir(nvram.path());
        ASSERT_EQ(store.restart(), 0);
        commitValues(4);
        Begin begin(5, 3, 77);
        accept(begin);
        for (const Learn &l : c.learns) {
            if (l.restartBefore) {
                ASSERT_EQ(store.restart(), 0);
            }
            commitValues(l.n);
        }
        for (int pass = 0; pass < 2; pass++) {  // in this process, then after a restart
            SCOPED_TRACE(pass == 0 ? "in process" : "read back");
            EXPECT_EQ(store.inst().ullLastCommitted, c.last);
            PAXOS_UNCOMMITTED_VALUE u{};
            std::vector<std::pair<uint64_t, std::string>> got;
            ASSERT_EQ(readBack(0, &u, &got), 0U);
            EXPECT_EQ(u.bHasUncommittedValue, c.pendingFrom != 0);
            if (c.pendingFrom != 0) {
                EXPECT_EQ(u.ullPendingVersion, c.pendingFrom);
                // The batch ends at version 7, so a tail from 6 holds 8 - 6 = 2 values.
                EXPECT_EQ(u.uiBatchNum, 8 - c.pendingFrom);
                EXPECT_EQ(u.uiPendingEpoch, 77U);
                // Version 5 is at index 0, so a tail from version 6 starts at index 1.
                std::vector<std::string> tail(begin.values().begin() + static_cast<long>(c.pendingFrom - 5),
                                              begin.values().end());
                EXPECT_EQ(got, expected(c.pendingFrom, tail));
            } else {
                EXPECT_TRUE(got.empty());
            }
            for (version_t v = 1; v <= c.last; v++) {
                int32_t ret = 1;
                // Accepted values end in "-accepted" and learnt ones do not. This check therefore
                // proves that the learnt value is what reads under a version the batch also
                // covered, while the tail above still holds the accepted text.
                EXPECT_EQ(store.read(v, &ret), valueFor(v)) << v;
                EXPECT_EQ(ret, 0) << v;
            }
            // After the first pass this makes the second pass read from the files rather than from
            // state held in memory.
            ASSERT_EQ(store.restart(), 0);
        }
    }
}

TEST_P(AcceptLogTest, NoAcceptedBatchIsReportedAsNoValue)
{
    PAXOS_UNCOMMITTED_VALUE u{};
    std::vector<std::pair<uint64_t, std::string>> got;
    u.bHasUncommittedValue = true;
    ASSERT_EQ(readBack(0, &u, &got), 0U);
    EXPECT_FALSE(u.bHasUncommittedValue);
    EXPECT_EQ(u.tlvBatchBody, nullptr);

    // A batch that was accepted and then committed is no longer pending.
    commitValues(2);
    ASSERT_EQ(store.restart(), 0);
    ASSERT_EQ(readBack(0, &u, &got), 0U);
    EXPECT_FALSE(u.bHasUncommittedValue);
    EXPECT_TRUE(got.empty());
}

TEST_P(AcceptLogTest, SnapshotCoveringTheBatchMakesItInvalid)
{
    commitValues(2);
    Begin begin(3, 2, 9);
    ASSERT_TRUE(paxosAcceptorWriteAcceptLog(&store.inst(), &begin.msg));
    struct Case {
        version_t snapshot;
        bool valid;
    };
    // Pending version 3 with two values: valid while 3 + 2 is above the snapshot.
    const Case cases[] = {{0, true}, {4, true}, {5, false}, {9, false}};
    // All four cases read the same stored batch, so reading must not use it up; only the snapshot
    // changes. With snapshot 4, 5 is above it and the batch is valid; with snapshot 5 it no longer
    // is.
    for (const Case &c : cases) {
        PAXOS_UNCOMMITTED_VALUE u{};
        std::vector<std::pair<uint64_t, std::string>> got;
        ASSERT_EQ(readBack(c.snapshot, &u, &got), 0U) << c.snapshot;
        // Version and count are filled in even for a batch the snapshot covers; only the flag and
        // the body tell that it is not to be used.
        EXPECT_EQ(u.ullPendingVersion, 3U);
        EXPECT_EQ(u.uiBatchNum, 2U);
        EXPECT_EQ(u.bHasUncommittedValue, c.valid) << c.snapshot;
        EXPECT_EQ(got.empty(), !c.valid) << c.snapshot;
    }
}

TEST_P(AcceptLogTest, BatchNotContinuingTheLogIsRefusedAndKeepsTheEpochFlag)
{
    commitValues(2);
    store.inst().bIsEpochNeedFlush = true;
    store.inst().uiAcceptedEpoch = 31;
    // Version 2 was committed last, so a batch that continues the log would start at 3; this one
    // leaves out 3 and 4.
    Begin gap(5, 2, 31);
    if (!GetParam()) {
        // Log files store the batch value by value under their versions.
        EXPECT_FALSE(paxosAcceptorWriteAcceptLog(&store.inst(), &gap.msg));
        store.takeReport();
        EXPECT_TRUE(store.inst().bIsEpochNeedFlush);
    }
    Begin broken(3, 2, 31);
    // The garbage has the length of the real body, so the refusal has to come from the content and
    // not from a wrong size.
    std::vector<char> garbage(broken.msg.tlvBatchLen, 'x');
    // A shallow copy: only its body pointer is replaced, and broken keeps and later frees the real
    // body.
    PAXOS_MSG_OP_BEGIN_S bad = broken.msg;
    bad.tlvBatchBody = garbage.data();
    if (!GetParam()) {
        EXPECT_FALSE(paxosAcceptorWriteAcceptLog(&store.inst(), &bad));
        store.takeReport();
        EXPECT_TRUE(store.inst().bIsEpochNeedFlush);
    }
    PAXOS_MSG_OP_BEGIN_S empty = broken.msg;
    empty.tlvBatchBody = nullptr;
    EXPECT_FALSE(paxosAcceptorWriteAcceptLog(&store.inst(), &empty));
    EXPECT_FALSE(paxosAcceptorWriteAcceptLog(&store.inst(), nullptr));
    store.takeReport();
    EXPECT_TRUE(store.inst().bIsEpochNeedFlush);

    // None of the refused batches may have left anything behind that reads back as pending.
    PAXOS_UNCOMMITTED_VALUE u{};
    std::vector<std::pair<uint64_t, std::string>> got;
    ASSERT_EQ(readBack(0, &u, &got), 0U);
    EXPECT_FALSE(u.bHasUncommittedValue);

    // The message in broken itself was never altered and starts at version 3, so it is accepted.
    // Only this successful write clears the epoch flag that every refusal left set.
    ASSERT_TRUE(paxosAcceptorWriteAcceptLog(&store.inst(), &broken.msg));
    store.takeReport();
    EXPECT_FALSE(store.inst().bIsEpochNeedFlush);
    ASSERT_EQ(readBack(0, &u, &got), 0U);
    EXPECT_TRUE(u.bHasUncommittedValue);
    EXPECT_EQ(got, expected(3, broken.values()));
}

TEST_P(AcceptLogTest, ReadOnAnInstanceWithoutStoreFails)
{
    PAXOS_UNCOMMITTED_VALUE u{};
    // No store was set up under id 200. A null result pointer on a valid id gives the same error
    // code.
    EXPECT_EQ(paxosReadUncommittedValue(200, &u, 0), static_cast<uint32_t>(PAXOS_ERROR_READ_DB_FAILED));
    EXPECT_EQ(paxosReadUncommittedValue(store.id(), nullptr, 0), static_cast<uint32_t>(PAXOS_ERROR_READ_DB_FAILED));
    EXPECT_FALSE(u.bHasUncommittedValue);
}

INSTANTIATE_TEST_SUITE_P(Backends, AcceptLogTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? std::string("Sqlite") : std::string("LogFiles");
                         });

// The SQLite log keeps the accepted batch apart in a MANAGE row of its own. A
// file from before that row existed still reads as it did: its batch whole
// while nothing of it is learnt, and no value (never a failure) once a learnt
// value replaced the batch's row; the next accept log keeps its batch apart.
class AcceptLogSqliteTest : public AcceptLogTest {
protected:
    // Removes the kept batch as a file written before it would lack it;
    // returns the rows removed.
    int dropKeptBatch()
    {
        // The store is closed first so that the separate connection below changes the file while
        // the store does not have it open.
        store.close();
        sqlite3 *conn = nullptr;
        // Stays -1 when the open or the delete fails, which a caller can tell from 0, a delete
        // that found no row.
        int removed = -1;
        if (sqlite3_open_v2(store.diskPrefix().c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_exec(conn, "DELETE FROM MANAGE WHERE Key='paxos_pending_batch';", nullptr, nullptr, nullptr) ==
                SQLITE_OK) {
            removed = sqlite3_changes(conn);
        }
        // SQLite wants the handle closed even after a failed open, so this runs on every path.
        sqlite3_close(conn);
        return removed;
    }
};

TEST_P(AcceptLogSqliteTest, FileWithoutTheKeptBatchReadsAsBefore)
{
    commitValues(4);
    Begin begin(5, 3, 77);
    accept(begin);
    ASSERT_EQ(dropKeptBatch(), 1);
    ASSERT_EQ(store.open(), 0);
    PAXOS_UNCOMMITTED_VALUE u{};
    std::vector<std::pair<uint64_t, std::string>> got;
    ASSERT_EQ(readBack(0, &u, &got), 0U);
    EXPECT_TRUE(u.bHasUncommittedValue);
    EXPECT_EQ(got, expected(5, begin.values()));

    commitValues(1);
    // got still holds the three values from the read above, and readBack() does not touch it when
    // no body comes back.
    got.clear();
    ASSERT_EQ(readBack(0, &u, &got), 0U);
    EXPECT_FALSE(u.bHasUncommittedValue);
    EXPECT_TRUE(got.empty());

    // Commits 6 and 7, so the next batch takes versions 8 and 9. Learning 8 then leaves only 9
    // pending, which is the second value, next.values()[1].
    commitValues(2);
    Begin next(8, 2, 78);
    accept(next);
    commitValues(1);
    ASSERT_EQ(store.restart(), 0);
    ASSERT_EQ(readBack(0, &u, &got), 0U);
    EXPECT_TRUE(u.bHasUncommittedValue);
    EXPECT_EQ(got, expected(9, {next.values()[1]}));
}

// Deriving the fixture does not bring along the tests of AcceptLogTest; only the tests written for
// this suite run here, and only on SQLite.
INSTANTIATE_TEST_SUITE_P(Backends, AcceptLogSqliteTest, ::testing::Values(true),
                         [](const ::testing::TestParamInfo<bool> &) { return std::string("Sqlite"); });

// An accept log cut short by a crash: the batch was never acknowledged, so it
// reads back as absent, and everything committed before it stays.
TEST(AcceptLogTornTest, TornAcceptLogReadsAsNoValueAndKeepsTheCommittedLog)
{
    zult_test::TempDir disk;
    zult_test::TempDir nvram;
    Store store{24, disk.path(), nvram.path()};
    ASSERT_EQ(store.open(), 0);
    ASSERT_EQ(store.round(3), 0);
    ASSERT_NE(store.db()->fileConn, nullptr);
    std::string path = store.db()->fileConn->logFilePath;
    store.close();
    std::vector<char> before = readAll(path);
    ASSERT_EQ(store.restart(), 0);
    Begin begin(4, 2, 5);
    ASSERT_TRUE(paxosAcceptorWriteAcceptLog(&store.inst(), &begin.msg));
    store.close();
    std::vector<char> after = readAll(path);
    ASSERT_GE(after.size(), before.size());
    // The accept may have made the file longer. The old image is padded with zeros so that both
    // can be compared byte by byte.
    before.resize(after.size(), 0);
    // Finds the packet by comparing the two images: from the first differing byte after the file
    // header to the last differing one. Starting behind the header keeps changes in the header out
    // of the range.
    size_t start = PXLG_FILE_HEADER_LEN;
    while (start < after.size() && after[start] == before[start]) {
        start++;
    }
    size_t end = after.size();
    while (end > start && after[end - 1] == before[end - 1]) {
        end--;
    }
    ASSERT_LT(start, end) << "the accept log changed nothing in the file";
    size_t packet = end - start;
    // The cuts stop after one byte, just inside the packet header, three bytes behind it, halfway
    // through, and one byte before the closing PXLG_CONFIRM_LEN bytes, so none of them includes
    // the confirmation.
    for (size_t cut : {size_t{1}, size_t{PXLG_PACKET_HEADER_LEN - 1}, size_t{PXLG_PACKET_HEADER_LEN + 3}, packet / 2,
                       packet - PXLG_CONFIRM_LEN - 1}) {
        // Each image is the file before the accept plus only the first cut bytes of the packet, so
        // no case builds on what an earlier restart did to the file.
        std::vector<char> torn = before;
        std::copy(after.begin() + static_cast<long>(start), after.begin() + static_cast<long>(start + cut),
                  torn.begin() + static_cast<long>(start));
        writeAll(path, torn);
        ASSERT_EQ(store.restart(), 0) << cut;
        EXPECT_EQ(store.inst().ullLastCommitted, 3U) << cut;
        PAXOS_UNCOMMITTED_VALUE u{};
        ASSERT_EQ(paxosReadUncommittedValue(store.id(), &u, 0), 0U) << cut;
        EXPECT_FALSE(u.bHasUncommittedValue) << cut;
        // Runs whether or not a body came back, since paxosDBFreeLog passes the pointer to free(),
        // which ignores null.
        paxosDBFreeLog(u.tlvBatchBody);
        for (uint64_t v = 1; v <= 3; v++) {
            int32_t ret = 1;
            EXPECT_EQ(store.read(v, &ret), valueFor(v)) << cut << " v" << v;
        }
        // The next round rewrites the file, so the store must not have it open.
        store.close();
    }
    // The whole packet back: the batch is pending again.
    writeAll(path, after);
    ASSERT_EQ(store.restart(), 0);
    PAXOS_UNCOMMITTED_VALUE u{};
    ASSERT_EQ(paxosReadUncommittedValue(store.id(), &u, 0), 0U);
    EXPECT_TRUE(u.bHasUncommittedValue);
    EXPECT_EQ(decode(u.tlvBatchBody, u.uiTlvBatchLen), expected(4, begin.values()));
    paxosDBFreeLog(u.tlvBatchBody);
}

}  // namespace
