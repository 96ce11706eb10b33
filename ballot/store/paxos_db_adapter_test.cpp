/*
 * Runs the paxosDB calls against real files in two temporary directories, one standing for disk
 * and one for NVRAM, and checks both the values read back and the file names left behind. A
 * typical test sets store.param() and the engine's fields first, since opening reads them, then
 * opens instance 7, drives it with rounds, learned batches or raw transactions, and restarts it.
 * What the engine's instance holds after a restart has to come from the files, so the restart is
 * the proof that a write was kept. Other tests plant log files or a SQLite log by hand to imitate
 * an interrupted rotation or move.
 */
#include "ballot/store/paxos_db_adapter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "ballot/store/paxos_store_fixture.h"

namespace {

using store_test::dirEntries;
using store_test::Store;
using store_test::valueFor;

// The store takes its paths from the two directories, so it is declared after them: members are
// built in this order and destroyed in reverse, which ends the store before its directories go.
class StoreTest : public ::testing::Test {
protected:
    zult_test::TempDir disk;
    zult_test::TempDir nvram;
    Store store{7, disk.path(), nvram.path()};

    // With fileNumber 0 the file is named after its first version: (5, 6) gives
    // paxos_db_5-magic.log. A number of its own separates name and content: (1, 3, 3) gives file 3
    // holding versions 1 to 3.
    void writeLogFile(uint64_t from, uint64_t to, uint64_t fileNumber = 0)
    {
        store_test::writeLogFile(store, from, to, fileNumber);
    }

    // Puts versions first to last, both included, into a SQLite log at the disk prefix, to be
    // found by the next open.
    void writeSqliteLog(uint64_t first, uint64_t last)
    {
        store_test::writeSqliteLog(store, first, last);
    }

    // Checks both ends of the range too. ret starts at 1 so that a read that never sets it fails
    // here instead of passing as success.
    void expectReadable(uint64_t from, uint64_t to)
    {
        for (uint64_t v = from; v <= to; v++) {
            int32_t ret = 1;
            EXPECT_EQ(store.read(v, &ret), valueFor(v)) << "version " << v;
            EXPECT_EQ(ret, 0) << "version " << v;
        }
    }
};

TEST_F(StoreTest, EmptyDirectoryStartsWithTheFirstLogFile)
{
    ASSERT_EQ(store.open(), 0);
    // The list has the log file alone although the epoch file exists as well, as the next check
    // shows: dirEntries leaves the epoch file out, and the counts in later tests rely on that.
    EXPECT_EQ(dirEntries(disk.path()), std::vector<std::string>{"paxos_db_1-magic.log"});
    EXPECT_EQ(access((store.diskPrefix() + "-epoch.log").c_str(), F_OK), 0);
    int32_t ret = 0;
    store.read(1, &ret);
    EXPECT_EQ(ret, PAXOSDB_ERROR_READ_KEY_NOT_EXIST);
}

TEST_F(StoreTest, CommittedRoundsReadBackAfterRestart)
{
    ASSERT_EQ(store.open(), 0);
    // The rounds commit version 1, then 2 to 4, then 5 and 6, so the last committed version is 6
    // and the batch prepared next takes 7 and 8.
    for (uint32_t n : {1U, 3U, 2U}) {
        ASSERT_EQ(store.round(n), 0);
    }
    ASSERT_EQ(store.prepare(2), 0);
    ASSERT_EQ(store.restart(), 0);
    EXPECT_EQ(store.inst().ullLastCommitted, 6U);
    EXPECT_EQ(store.inst().ullFirstCommitted, 1U);
    expectReadable(1, 6);
    uint64_t pending = 0;
    ASSERT_TRUE(store.readManage("_pending_v", &pending, 8));
    EXPECT_EQ(pending, 7U);
    PAXOS_VALUE_INFO_S out{};
    // An accepted batch is found under its first version: key 7 returns one buffer that holds the
    // values of both 7 and 8.
    ASSERT_EQ(paxosDBGetKeyUncommit(store.id(), "", "7", &out), 0);
    std::vector<store_test::Decoded> batch = store_test::decodeBatch(out.value, out.len);
    paxosDBFreeLog(out.value);
    ASSERT_EQ(batch.size(), 2U);
    EXPECT_EQ(batch[1].value, valueFor(8));
    // The accepted batch is committed after the restart; later rounds follow it.
    ASSERT_EQ(store.confirm(), 0);
    // The confirm has committed 7 and 8, so this round is version 9.
    ASSERT_EQ(store.round(1), 0);
    ASSERT_EQ(store.restart(), 0);
    EXPECT_EQ(store.inst().ullLastCommitted, 9U);
    expectReadable(1, 9);
}

TEST_F(StoreTest, ArgumentChecksOfReadsAndWrites)
{
    ASSERT_EQ(store.open(), 0);
    PAXOS_VALUE_INFO_S out{};
    // Id 256 is outside the range of instances, while 8 is inside it but was never opened. A read
    // answers both with the same error and leaves the value null, so there is nothing to free.
    EXPECT_EQ(paxosDBGetKey(256, "", "1", &out), PAXOSDB_ERROR_TSACTION_INIT_FAILED);
    EXPECT_EQ(paxosDBGetKey(8, "", "1", &out), PAXOSDB_ERROR_TSACTION_INIT_FAILED);
    EXPECT_EQ(out.value, nullptr);
    uint64_t first = 5;
    // With log files this key is accepted with 0 but not stored: the read below still gives 0, not
    // 5. Another key under the same prefix is refused with an error.
    EXPECT_EQ(paxosDBSetKey(store.id(), "paxos", "_first_committed", &first, 8), 0);
    uint64_t readBack = 0;
    ASSERT_TRUE(store.readManage("_first_committed", &readBack, 8));
    EXPECT_EQ(readBack, 0U);
    EXPECT_EQ(paxosDBSetKey(store.id(), "paxos", "_other", &first, 8), PAXOSDB_ERROR);
    EXPECT_EQ(paxosDBTransactionCommit(store.id(), nullptr), PAXOSDB_ERROR_NULL_POINTER);
    EXPECT_EQ(paxosDBTransactionCommit(300, paxosDBTransactionInit(0)), PAXOSDB_ERROR_INVALID_ARG);
}

TEST_F(StoreTest, ManagePrefixMustMatchExactly)
{
    TRANSACTION_S *t = paxosDBTransactionInit(0);
    int v = 1;
    // The prefix is compared as a whole and with its case: just the first entry becomes a manage
    // put, while "Paxos" and "paxos_" are taken as ordinary keys. The entries point at v, which
    // has to outlive the transaction.
    paxosDBTransactionPut(t, "paxos", "_x", &v, 4);
    paxosDBTransactionPut(t, "Paxos", "_x", &v, 4);
    paxosDBTransactionPut(t, "paxos_", "x", &v, 4);
    std::vector<PAXOS_TRANSACTION_OP_TYPE_E> ops;
    PAXOS_LIST_ITERATOR_S *it = paxosListIterator(t->list);
    while (paxosIteratorHasNext(it)) {
        ops.push_back(static_cast<PAXOS_TRANSACTION_KEY_VALUE_S *>(paxosIteratorNext(&it))->op);
    }
    EXPECT_EQ(ops, (std::vector<PAXOS_TRANSACTION_OP_TYPE_E>{OP_MANAGE_PUT, OP_PUT, OP_PUT}));
    // This transaction is never committed, so the test destroys it itself; those handed to a
    // commit are not destroyed by the tests.
    paxosDBTransactionDestroyList(t);
}

TEST_F(StoreTest, LogPathsThatLeaveTheDirectoryAreRefused)
{
    store.param().logPath = "/tmp/../etc/paxos_db";
    EXPECT_EQ(paxosDBInit(store.param(), store.id()), PAXOSDB_ERROR_INVALID_ARG);
    // The parameter holds a bare pointer, so the string needs a name that lives until paxosDBInit
    // has returned.
    std::string plain = disk.path() + "/db";
    store.param().logPath = plain.c_str();
    EXPECT_EQ(paxosDBInit(store.param(), store.id()), PAXOSDB_ERROR_INVALID_ARG);
    // A refused init leaves no store record behind for the instance.
    EXPECT_EQ(store.db(), nullptr);
}

TEST_F(StoreTest, RotationStartsANewFileAtTheSplitCount)
{
    store.param().setFileSplitNum = 5;
    ASSERT_EQ(store.open(), 0);
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(store.round(1), 0);
    }
    EXPECT_EQ(store.db()->fileDbFileNum, 1);
    // Version 6: N - F = 5 reaches the split count.
    ASSERT_EQ(store.round(1), 0);
    EXPECT_EQ(store.db()->fileDbFileNum, 2);
    EXPECT_EQ(dirEntries(disk.path()),
              (std::vector<std::string>{"paxos_db_1-magic.log", "paxos_db_6-magic.log"}));
    // These rounds write versions 7 to 12. Version 11 gives 11 - 6 = 5 and opens the next file, so
    // the files hold 1 to 5, 6 to 10, and 11 to 12. The list is expected in order of number, not
    // of spelling.
    for (int i = 0; i < 6; i++) {
        ASSERT_EQ(store.round(1), 0);
    }
    EXPECT_EQ(dirEntries(disk.path()), (std::vector<std::string>{"paxos_db_1-magic.log", "paxos_db_6-magic.log",
                                                                 "paxos_db_11-magic.log"}));
    // Reads are checked from 6 on because the store has room for two members (fileConnAll), now
    // files 11 and 6. File 1 has left the set but stays on disk until the removal below.
    expectReadable(6, 12);
    ASSERT_EQ(store.restart(), 0);
    EXPECT_EQ(store.inst().ullLastCommitted, 12U);
    expectReadable(6, 12);
    // Removal keeps the two newest files.
    EXPECT_EQ(paxosRemoveLogAsync(store.id()), 0);
    EXPECT_EQ(dirEntries(disk.path()),
              (std::vector<std::string>{"paxos_db_6-magic.log", "paxos_db_11-magic.log"}));
    // A second removal finds nothing more to take and still succeeds.
    EXPECT_EQ(paxosRemoveLogAsync(store.id()), 0);
    EXPECT_EQ(dirEntries(disk.path()).size(), 2U);
    expectReadable(6, 12);
}

TEST_F(StoreTest, FailingSnapshotCallbackVetoesRotation)
{
    store.param().setFileSplitNum = 3;
    ASSERT_EQ(store.open(), 0);
    // With a split count of 3, version 4 gives 4 - 1 = 3 and opens the second file.
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(store.round(1), 0);
    }
    ASSERT_EQ(store.db()->fileDbFileNum, 2);
    store.inst().stCallback.getRealSnapshotVersion = [](int32_t, version_t *) -> int32_t { return 5; };
    // Versions 5 to 8 go to file 4. Version 7 reaches the split count (7 - 4 = 3), but with the
    // callback returning 5 instead of 0 no third file appears, and the rounds themselves still
    // succeed.
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(store.round(1), 0);
    }
    EXPECT_EQ(dirEntries(disk.path()).size(), 2U);
    store.inst().stCallback.getRealSnapshotVersion = nullptr;
    ASSERT_EQ(store.round(1), 0);
    EXPECT_EQ(dirEntries(disk.path()).size(), 2U);
    // The range includes the versions written while the callback failed: a vetoed rotation must
    // not cost a committed value.
    expectReadable(4, 9);
}

TEST_F(StoreTest, RemovalLeavesOtherDatabasesAndOpenMembersAlone)
{
    store.param().setFileSplitNum = 2;
    ASSERT_EQ(store.open(), 0);
    // With a split count of 2, versions 3, 5 and 7 each open a file, so files 1, 3, 5 and 7 exist
    // before the removal.
    for (int i = 0; i < 8; i++) {
        ASSERT_EQ(store.round(1), 0);
    }
    // This name begins like a file of this store but belongs to the prefix paxos_db_2 with file
    // number 1. A match on the beginning of the name alone would take it for one of this store's
    // files.
    disk.write("paxos_db_2_1-magic.log", "other database");
    disk.write("paxos_db_5-history.log", "history");
    ASSERT_EQ(paxosRemoveLogAsync(store.id()), 0);
    std::vector<std::string> left = dirEntries(disk.path());
    // Files 1 and 3 go; files 5 and 7 and the two planted ones make the four that are left.
    EXPECT_EQ(left.size(), 4U);
    EXPECT_EQ(access(disk.file("paxos_db_2_1-magic.log").c_str(), F_OK), 0);
    EXPECT_EQ(access(disk.file("paxos_db_5-history.log").c_str(), F_OK), 0);
    // Unlike a read, the removal tells the two cases apart: 256 is out of range, 9 is a valid id
    // without a store.
    EXPECT_EQ(paxosRemoveLogAsync(256), PAXOSDB_ERROR_INVALID_ARG);
    EXPECT_EQ(paxosRemoveLogAsync(9), PAXOSDB_ERROR_DB_NOT_EXIST);
}

TEST_F(StoreTest, HistoryFileFillsTheGapAndBecomesALogFile)
{
    // These values must be in place before the open, which decides on the kind of file. Nothing is
    // committed yet, so the log is 20 versions behind the snapshot, more than the safe region of
    // 5.
    store.inst().stNodemap.role = PAXOS_ROLE_LEADER;
    store.inst().ullLastSnapshotVersion = 20;
    store.param().setSafeLogRegionSize = 5;
    ASSERT_EQ(store.open(), 0);
    // A leader far behind its snapshot starts a snapshot file for version 21.
    ASSERT_EQ(store.db()->fileConnAll[0].fileType, PAXOS_CREATE_FILE_SNAPSHOT);
    EXPECT_EQ(dirEntries(disk.path()), std::vector<std::string>{"paxos_db_21-magic.log"});
    // Catch-up learns versions 11..20 into a history file, completed at 20.
    store.inst().ullLastCommitted = store.inst().ullLastCommittedInDB = 10;
    // learn takes the first version and a count, so this writes 11 to 14 and the call further down
    // 15 to 20. The history file carries the version it has to reach, 20, in its name, not the one
    // it starts with.
    ASSERT_EQ(store.learn(11, 4), 0);
    EXPECT_EQ(access(disk.file("paxos_db_20-history.log").c_str(), F_OK), 0);
    ASSERT_EQ(store.learn(15, 6), 0);
    EXPECT_EQ(access(disk.file("paxos_db_20-history.log").c_str(), F_OK), -1);
    // On completion the file gets an ordinary name built from its first version, 11. It stays the
    // older member at index 1, since index 0 is the snapshot file for 21.
    EXPECT_EQ(access(disk.file("paxos_db_11-magic.log").c_str(), F_OK), 0);
    EXPECT_EQ(store.db()->fileConnAll[1].fileType, PAXOS_CREATE_FILE_NORMAL);
    expectReadable(11, 20);
    // The completed file is a log file like any other: a restart (which
    // removes history files) keeps it and everything it holds.
    ASSERT_EQ(store.restart(), 0);
    EXPECT_EQ(access(disk.file("paxos_db_11-magic.log").c_str(), F_OK), 0);
    // No version above 20 was learned, so this value can come from nowhere but the completed file.
    EXPECT_EQ(store.inst().ullLastCommitted, 20U);
    expectReadable(11, 20);
}

TEST_F(StoreTest, LeaderLearningAboveALonePendingBatchKeepsWhatItCommits)
{
    // The batch is prepared but not confirmed, which is why the last committed version is still 0
    // after the restart below.
    ASSERT_EQ(store.open(), 0);
    // As an acceptor the log took a batch for version 1 and nothing was
    // committed; the node opens it again as the leader, the file marked as
    // holding only that batch.
    ASSERT_EQ(store.prepare(1), 0);
    store.inst().stNodemap.role = PAXOS_ROLE_LEADER;
    ASSERT_EQ(store.restart(), 0);
    ASSERT_EQ(store.inst().ullLastCommitted, 0U);
    // Catch-up learns version 1: nothing lies below the log, so no history
    // file is started, and what follows goes to the log itself.
    ASSERT_EQ(store.learn(1, 1), 0);
    // One member shows that no history file was started. The next call learns versions 2 and 3,
    // and both must be in this file after the restart.
    EXPECT_EQ(store.db()->fileDbFileNum, 1);
    ASSERT_EQ(store.learn(2, 2), 0);
    ASSERT_EQ(store.restart(), 0);
    EXPECT_EQ(store.inst().ullLastCommitted, 3U);
    expectReadable(1, 3);
}

TEST_F(StoreTest, BatchStraddlingTheSnapshotIsSplitBetweenTheFiles)
{
    store.param().setSafeLogRegionSize = 3;
    store.param().setFileSplitNum = 50;
    ASSERT_EQ(store.open(), 0);
    // Twelve rounds of five make 60 versions. The batch starting at 51 gives 51 - 1 = 50, the
    // split count, and opens the second file, so the files hold 1 to 50 and 51 to 60.
    for (int i = 0; i < 12; i++) {
        ASSERT_EQ(store.round(5), 0);
    }
    ASSERT_EQ(store.inst().ullLastCommitted, 60U);
    ASSERT_EQ(store.db()->fileDbFileNum, 2);
    // A leader whose server snapshot (66) is more than the safe region ahead
    // starts a snapshot file at 66 - 3 + 1 and keeps the file before it.
    store.inst().stNodemap.role = PAXOS_ROLE_LEADER;
    store.inst().ullLastSnapshotVersion = 66;
    ASSERT_EQ(store.restart(), 0);
    ASSERT_EQ(store.db()->fileDbFileNum, 2);
    EXPECT_EQ(store.db()->fileConnAll[0].fileType, PAXOS_CREATE_FILE_SNAPSHOT);
    // The snapshot is 66 - 60 = 6 versions ahead, more than the region of 3, and 66 - 3 + 1 = 64
    // names the new file. Files 64 and 51 now fill the two places, and file 1 is gone from disk.
    EXPECT_EQ(access(disk.file("paxos_db_64-magic.log").c_str(), F_OK), 0);
    EXPECT_EQ(access(disk.file("paxos_db_1-magic.log").c_str(), F_OK), -1);
    // Versions 61..70 straddle the snapshot: 61..66 go to the older file.
    ASSERT_EQ(store.learn(61, 10), 0);
    PXLG_FILE_S *cur = store.db()->fileConnAll[0].fileConn->pFile;
    PXLG_FILE_S *older = store.db()->fileConnAll[1].fileConn->pFile;
    // The older file takes 61 to 66 and the newer one 67 to 70. The number in a file's name is
    // therefore not necessarily its first committed version: file 64 begins with 67.
    EXPECT_EQ(older->lastCommittedVersion, 66U);
    EXPECT_EQ(cur->firstCommittedVersion, 67U);
    EXPECT_EQ(cur->lastCommittedVersion, 70U);
    expectReadable(51, 70);
}

TEST_F(StoreTest, EpochsLiveInTheEpochFile)
{
    ASSERT_EQ(store.open(), 0);
    TRANSACTION_S *t = paxosDBTransactionInit(store.id());
    // An epoch transaction has no entries; its values travel in the fields of the transaction
    // itself.
    t->commitType = PACKET_TYPE_EPOCH;
    t->accepttedEpoch = 301;
    t->lastEpoch = 201;
    ASSERT_EQ(paxosDBTransactionCommit(store.id(), t), 0);
    ASSERT_EQ(store.restart(), 0);
    EXPECT_EQ(store.inst().uiAcceptedEpoch, 301U);
    EXPECT_EQ(store.inst().uiLastEpoch, 201U);
}

TEST_F(StoreTest, EpochFlushFlagIsClearedOnlyByASuccessfulWrite)
{
    ASSERT_EQ(store.open(), 0);
    store.inst().uiAcceptedEpoch = 102;
    store.inst().uiLastEpoch = 101;
    store.inst().bIsEpochNeedFlush = true;
    PXLG_EPOCH_FILE_INSTANCE_INFO_S *e = store.db()->epochFileConn;
    int good = e->epochFd;
    // An invalid descriptor makes the epoch write fail without touching the file. The real one is
    // kept in good and put back, so that the retry can write and the descriptor is not lost.
    e->epochFd = -1;
    EXPECT_NE(store.round(1), 0);
    // The flag has to outlast a failed write; otherwise the next round would leave the epochs
    // unwritten and a restart would bring back the old ones.
    EXPECT_TRUE(store.inst().bIsEpochNeedFlush);
    e->epochFd = good;
    EXPECT_EQ(store.round(1), 0);
    EXPECT_FALSE(store.inst().bIsEpochNeedFlush);
    ASSERT_EQ(store.restart(), 0);
    EXPECT_EQ(store.inst().uiAcceptedEpoch, 102U);
}

TEST_F(StoreTest, MoveToNvramAndBackKeepsEveryValueAndTheDiskSizes)
{
    store.param().setFileSplitNum = 1000;
    ASSERT_EQ(store.open(), 0);
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(store.round(2), 0);
    }
    ASSERT_EQ(store.prepare(1), 0);
    // The engine's region must differ from 500 beforehand, or the check after the move could not
    // tell whether the move had changed it.
    const uint32_t engineRegion = store.inst().setSafeLogRegionSize;
    ASSERT_NE(engineRegion, 500U);
    ASSERT_EQ(paxosDBDiskToNvram(store.id(), false), 0);
    EXPECT_EQ(store.db()->placement, &paxosDbNvramPlacement());
    EXPECT_EQ(store.db()->fileConnAll[0].fileConn->dbType, PAXOS_DB_TYPE_NVRAM_FILE);
    EXPECT_EQ(dirEntries(disk.path()).size(), 0U);
    EXPECT_EQ(dirEntries(nvram.path()), std::vector<std::string>{"paxos_db_1-magic.log"});
    EXPECT_EQ(store.db()->setFileSplitNum, 510U);
    // The region is the store's to tell; the engine takes it after the move.
    EXPECT_EQ(paxosDBSafeLogRegionSize(store.id()), 500U);
    EXPECT_EQ(store.inst().setSafeLogRegionSize, engineRegion);
    // The batch accepted before the move is still there to commit.
    PAXOS_VALUE_INFO_S out{};
    // Five rounds of two commit versions 1 to 10, so the batch accepted before the move is version
    // 11. The confirm commits it and the next round adds 12 to 14.
    ASSERT_EQ(paxosDBGetKeyUncommit(store.id(), "", "11", &out), 0);
    paxosDBFreeLog(out.value);
    ASSERT_EQ(store.confirm(), 0);
    ASSERT_EQ(store.round(3), 0);
    expectReadable(1, 14);

    ASSERT_EQ(paxosDBNvramToDisk(store.id()), 0);
    EXPECT_EQ(store.db()->placement, &paxosDbDiskPlacement());
    // The move into NVRAM replaced the split count with 510. The way back must restore the sizes
    // the instance was started with, kept in diskSizes, not carry the NVRAM ones along.
    EXPECT_EQ(store.db()->setFileSplitNum, 1000U);
    EXPECT_EQ(store.db()->fileFillupSize, 200);
    EXPECT_EQ(paxosDBSafeLogRegionSize(store.id()), 100U);
    EXPECT_EQ(dirEntries(nvram.path()).size(), 0U);
    EXPECT_EQ(access((store.nvramPrefix() + "-epoch.log").c_str(), F_OK), -1);
    ASSERT_EQ(store.round(1), 0);
    ASSERT_EQ(store.restart(), 0);
    EXPECT_EQ(store.inst().ullLastCommitted, 15U);
    expectReadable(1, 15);
}

TEST_F(StoreTest, EpochsOfAMoveSurviveARestartAtTheOldPlacement)
{
    store.param().bIsNvramInst = true;
    ASSERT_EQ(store.open(), 0);
    ASSERT_EQ(store.round(2), 0);
    // The epochs are set in the engine's instance without a commit that would write them, so the
    // move itself has to put them into the epoch file on disk.
    store.inst().uiAcceptedEpoch = 301;
    store.inst().uiLastEpoch = 302;
    ASSERT_EQ(paxosDBNvramToDisk(store.id()), 0);
    // The server restarts the instance before it records the move: the log is
    // found on disk, and so are its epochs.
    ASSERT_EQ(store.restart(), 0);
    EXPECT_EQ(store.inst().ullLastCommitted, 2U);
    EXPECT_EQ(store.inst().uiAcceptedEpoch, 301U);
    EXPECT_EQ(store.inst().uiLastEpoch, 302U);
    expectReadable(1, 2);
    // An older epoch file at the other place never lowers the epochs.
    store.close();
    store.param().bIsNvramInst = false;
    ASSERT_EQ(store.restart(), 0);
    EXPECT_EQ(store.inst().uiAcceptedEpoch, 301U);
    EXPECT_EQ(store.inst().uiLastEpoch, 302U);
}

TEST_F(StoreTest, TooLargeFileIsNotCopiedButTheNextFileStartsInNvram)
{
    store.param().setFileSplitNum = 100000;
    // One above the copy limit: 801 * 1024 = 820224 bytes, while the limit is 800 * 1024 = 819200.
    // The file has this size from its fill-up, whatever the rounds put into it.
    store.param().fileFillupSize = 801;
    ASSERT_EQ(store.open(), 0);
    for (int i = 0; i < 220; i++) {
        ASSERT_EQ(store.round(1), 0);
    }
    ASSERT_EQ(store.db()->fileConn->pFile->fileSize, 801U * 1024U);
    // The move reports success even though the file is not copied. The log stays on disk for now,
    // and the flag checked next asks for an NVRAM file later.
    ASSERT_EQ(paxosDBDiskToNvram(store.id(), true), 0);
    EXPECT_TRUE(store.db()->bIsNeedNewNvramFile);
    EXPECT_EQ(store.db()->fileConn->dbType, PAXOS_DB_TYPE_DISK_FILE);
    // The guard protects an accepted, uncommitted batch. Nothing is pending here, so the test
    // drops it by hand before the next round.
    store.db()->bIsNvramProtectUcommitV = false;
    // Version 221 is far from the split count of 100000, so the new file comes from the flag set
    // by the move and not from an ordinary rotation.
    ASSERT_EQ(store.round(1), 0);
    EXPECT_EQ(store.db()->fileConn->dbType, PAXOS_DB_TYPE_NVRAM_FILE);
    EXPECT_EQ(dirEntries(nvram.path()), std::vector<std::string>{"paxos_db_221-magic.log"});
    // The range crosses the two members: up to 220 from the file on disk, 221 from the one in
    // NVRAM.
    expectReadable(200, 221);
}

TEST_F(StoreTest, MovesWhenNvramAndDiskAreOneDirectoryKeepTheLog)
{
    // No NVRAM path of its own: the NVRAM prefix is the disk prefix.
    store.param().nvramPath = store.param().logPath;
    ASSERT_EQ(store.open(), 0);
    ASSERT_EQ(store.round(2), 0);
    store.inst().uiAcceptedEpoch = 7;
    store.inst().uiLastEpoch = 8;
    // The flag makes the next round write the epochs, which must then survive both moves and the
    // restarts.
    store.inst().bIsEpochNeedFlush = true;
    ASSERT_EQ(store.round(1), 0);
    // Source and target are the same path here. Removing the source after a move, as between two
    // directories, would delete the one copy of the log.
    ASSERT_EQ(paxosDBDiskToNvram(store.id(), false), 0);
    EXPECT_EQ(store.db()->placement, &paxosDbNvramPlacement());
    ASSERT_EQ(store.round(1), 0);
    EXPECT_EQ(dirEntries(disk.path()), std::vector<std::string>{"paxos_db_1-magic.log"});
    ASSERT_EQ(paxosDBNvramToDisk(store.id()), 0);
    EXPECT_EQ(store.db()->placement, &paxosDbDiskPlacement());
    ASSERT_EQ(store.round(1), 0);
    EXPECT_EQ(dirEntries(disk.path()), std::vector<std::string>{"paxos_db_1-magic.log"});
    ASSERT_EQ(store.restart(), 0);
    // Two versions before the flush, one with it, and one after each move make five.
    EXPECT_EQ(store.inst().ullLastCommitted, 5U);
    EXPECT_EQ(store.inst().uiAcceptedEpoch, 7U);
    expectReadable(1, 5);
    // Started as an NVRAM instance, the one directory is scanned once and no
    // file is taken for its own stale copy.
    store.close();
    store.param().bIsNvramInst = true;
    ASSERT_EQ(store.restart(), 0);
    EXPECT_EQ(store.inst().ullLastCommitted, 5U);
    expectReadable(1, 5);
    ASSERT_EQ(store.round(1), 0);
    ASSERT_EQ(store.restart(), 0);
    EXPECT_EQ(store.inst().ullLastCommitted, 6U);
    expectReadable(1, 6);
}

TEST_F(StoreTest, FileOfExactlyTheCopyLimitMovesToNvram)
{
    // 800 * 1024 = 819200 is exactly the copy limit. The limit is inclusive: a file of this size
    // is still moved, and one KB more, as in the test above with 801, is not.
    store.param().fileFillupSize = 800;
    ASSERT_EQ(store.open(), 0);
    ASSERT_EQ(store.round(2), 0);
    ASSERT_EQ(store.db()->fileConn->pFile->fileSize, 819200U);
    ASSERT_EQ(paxosDBDiskToNvram(store.id(), true), 0);
    EXPECT_FALSE(store.db()->bIsNeedNewNvramFile);
    EXPECT_EQ(store.db()->fileConn->dbType, PAXOS_DB_TYPE_NVRAM_FILE);
    EXPECT_EQ(dirEntries(nvram.path()), std::vector<std::string>{"paxos_db_1-magic.log"});
    expectReadable(1, 2);
}

TEST_F(StoreTest, NvramMergeTakesTheNewerCopyAndFailsOnAnUnreadableOne)
{
    ASSERT_EQ(store.open(), 0);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(store.round(1), 0);
    }
    ASSERT_EQ(paxosDBDiskToNvram(store.id(), false), 0);
    ASSERT_EQ(store.round(2), 0);
    store.close();
    // A stale disk copy of the same file, as a crash between copy and removal leaves it.
    ASSERT_EQ(paxosCopyFileToDir(nvram.file("paxos_db_1-magic.log").c_str(), disk.path().c_str()), 0);
    store.param().bIsNvramInst = true;
    ASSERT_EQ(store.restart(), 0);
    EXPECT_EQ(store.inst().ullLastCommitted, 5U);
    expectReadable(1, 5);
    store.close();
    // An NVRAM copy that cannot be read fails the start instead of being
    // counted as empty and replaced.
    int fd = ::open(nvram.file("paxos_db_1-magic.log").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Overwriting the first four bytes in place leaves the file present and at its full size, but
    // no longer readable as a log.
    ASSERT_EQ(pwrite(fd, "XXXX", 4, 0), 4);
    ::close(fd);
    EXPECT_NE(store.restart(), 0);
    // The failed start must leave the damaged file where it is, since it may hold versions that no
    // other copy has.
    EXPECT_EQ(access(nvram.file("paxos_db_1-magic.log").c_str(), F_OK), 0);
}

TEST_F(StoreTest, NvramFileOlderThanTheNewestDiskFileStaysAMember)
{
    store.param().setFileSplitNum = 5;
    ASSERT_EQ(store.open(), 0);
    // Version 6 opens the second file, so file 1 holds 1 to 5 and file 6 holds 6 to 8.
    for (int i = 0; i < 8; i++) {
        ASSERT_EQ(store.round(1), 0);
    }
    store.close();
    // The older file sits in NVRAM, the newer on disk, as a move to disk
    // interrupted after the rotation leaves them.
    ASSERT_EQ(rename(disk.file("paxos_db_1-magic.log").c_str(), nvram.file("paxos_db_1-magic.log").c_str()), 0);
    store.param().bIsNvramInst = true;
    ASSERT_EQ(store.restart(), 0);
    // The two members come from different directories, and file 1 must not be dropped for lying in
    // the preferred place with older content.
    EXPECT_EQ(store.db()->fileDbFileNum, 2);
    EXPECT_EQ(store.inst().ullLastCommitted, 8U);
    expectReadable(1, 8);
}

TEST_F(StoreTest, RemovalKeepsAnOpenSqliteLogAndRemovesAClosedOneWithItsCompanions)
{
    PAXOS_DB_SQLITE_INSTANCE_INFO_S *sq = paxosSqliteDBInit(store.diskPrefix().c_str(), true, store.id());
    ASSERT_NE(sq, nullptr);
    uint64_t first = 1;
    uint64_t last = 3;
    // The SQLite log claims versions 1 to 3, so file 4 follows on from it directly and the open
    // keeps the SQLite log as the older member.
    paxosSqliteDBSetKey(sq, "paxos", "_first_committed", &first, 8);
    paxosSqliteDBSetKey(sq, "paxos", "_last_committed", &last, 8);
    paxosSqliteDBDestroy(sq);
    writeLogFile(4, 5);
    ASSERT_EQ(store.open(), 0);
    ASSERT_NE(store.db()->sqliteConn, nullptr);
    // These files are planted after the open, so they are not members. Of the files 2, 3 and 4 the
    // removal keeps the two newest, which is why 3 stays and 2 goes.
    disk.write("paxos_db_2-magic.log", "stale");
    disk.write("paxos_db_3-magic.log", "stale");
    ASSERT_EQ(paxosRemoveLogAsync(store.id()), 0);
    EXPECT_EQ(access(store.diskPrefix().c_str(), F_OK), 0);
    EXPECT_EQ(access(disk.file("paxos_db_2-magic.log").c_str(), F_OK), -1);
    EXPECT_EQ(access(disk.file("paxos_db_3-magic.log").c_str(), F_OK), 0);
    store.close();

    // File 3 now holds versions 1..3, so it joins file 4 as the older member.
    unlink(disk.file("paxos_db_3-magic.log").c_str());
    writeLogFile(1, 3, 3);
    ASSERT_EQ(store.restart(), 0);
    ASSERT_EQ(store.db()->sqliteConn, nullptr);
    ASSERT_EQ(paxosRemoveLogAsync(store.id()), 0);
    // The empty suffix stands for the database file itself; the other two are the write-ahead log
    // and shared memory files SQLite keeps beside it. With files 4 and 3 filling the set, the
    // SQLite log is no longer open and may go.
    for (const char *suffix : {"", "-wal", "-shm"}) {
        EXPECT_EQ(access((store.diskPrefix() + suffix).c_str(), F_OK), -1) << suffix;
    }
    expectReadable(4, 5);
}

TEST_F(StoreTest, EmptyNewestFileLeftByARotationGoesAtFirstStart)
{
    ASSERT_EQ(store.open(), 0);
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(store.round(1), 0);
    }
    store.close();
    // A rotation that created the next file and died before writing to it.
    PAXOS_LOG_FILE_INIT_SET_PARAM_S p{};
    // The number 6 follows on from version 5 as a real next file would, so nothing but its being
    // empty sets it apart.
    std::string empty = disk.file("paxos_db_6-magic.log");
    p.logPath = empty.c_str();
    p.fileFillupSize = 200;
    // Init creates the file and destroy closes it again without a version having been written.
    paxosLogFileDestroy(paxosLogFileInit(p, store.id()));
    ASSERT_EQ(store.restart(), 0);
    EXPECT_EQ(access(empty.c_str(), F_OK), -1);
    EXPECT_EQ(store.db()->fileDbFileNum, 1);
    EXPECT_EQ(store.inst().ullLastCommitted, 5U);
    expectReadable(1, 5);
    ASSERT_EQ(store.round(1), 0);
    expectReadable(1, 6);
}

TEST_F(StoreTest, ScanDropsLogFilesTheSqliteLogSupersedes)
{
    writeSqliteLog(7, 8);
    writeLogFile(5, 6);
    writeLogFile(9, 10);
    ASSERT_EQ(store.open(), 0);
    // File 5 starts at or below the SQLite log's first version and goes; the
    // SQLite log and file 9 are the members.
    EXPECT_EQ(access(disk.file("paxos_db_5-magic.log").c_str(), F_OK), -1);
    // Index 0 is the newest member and index 1 the older one. File 9 follows on from the SQLite
    // log, which ends at 8, so versions 7 to 10 are readable across both.
    ASSERT_EQ(store.db()->fileDbFileNum, 2);
    EXPECT_EQ(store.db()->paxosDbFileType[1], PAXOS_DB_TYPE_DISK_SQLITE);
    EXPECT_EQ(std::string(store.db()->paxosDbFile[0]), disk.file("paxos_db_9-magic.log"));
    EXPECT_EQ(store.inst().ullLastCommitted, 10U);
    expectReadable(7, 10);
}

TEST_F(StoreTest, CloseEndsTheOlderSqliteLogAndAStartOpensItAgain)
{
    writeSqliteLog(7, 8);
    writeLogFile(9, 10);
    ASSERT_EQ(store.open(), 0);
    ASSERT_EQ(store.db()->paxosDbFileType[1], PAXOS_DB_TYPE_DISK_SQLITE);
    expectReadable(7, 10);
    // A close ends the SQLite log's connection (a stopped instance holds no
    // database open); the log files stay open for the next start.
    paxosDBClose(store.id());
    int32_t ret = 0;
    EXPECT_EQ(store.read(7, &ret), "");
    EXPECT_NE(ret, 0);
    EXPECT_EQ(store.read(9, &ret), valueFor(9));
    EXPECT_EQ(ret, 0);
    // A start alone is enough, without another paxosDBInit: the store record and its paths outlive
    // the close.
    ASSERT_EQ(paxosDBStart(store.id()), 0);
    expectReadable(7, 10);
}

TEST_F(StoreTest, NewestFileStartingInsideTheSqliteLogGoesOnlyWhenItHoldsNothingMore)
{
    // Versions 8..9 are all in the SQLite log (1..10): the file goes.
    writeSqliteLog(1, 10);
    writeLogFile(8, 9);
    ASSERT_EQ(store.open(), 0);
    EXPECT_EQ(access(disk.file("paxos_db_8-magic.log").c_str(), F_OK), -1);
    EXPECT_EQ(store.inst().ullLastCommitted, 10U);
    expectReadable(1, 10);
    // The store is closed before another file of the same name is planted, so the restart sees it
    // through a fresh scan.
    store.close();

    // Versions 11 and 12 are only in the file: it stays, and they with it.
    writeLogFile(8, 12);
    ASSERT_EQ(store.restart(), 0);
    EXPECT_EQ(access(disk.file("paxos_db_8-magic.log").c_str(), F_OK), 0);
    EXPECT_EQ(store.inst().ullLastCommitted, 12U);
    expectReadable(8, 12);
}

TEST_F(StoreTest, RotationFromTheSqliteLogRewritesTheAcceptLogPerValue)
{
    writeSqliteLog(1, 5);

    // The SQLite log starts at version 1, so version 6 gives 6 - 1 = 5 and the commit below must
    // open a new file.
    store.param().setFileSplitNum = 5;
    ASSERT_EQ(store.open(), 0);
    ASSERT_EQ(store.inst().ullLastCommitted, 5U);
    // As long as the newest member is the SQLite log, a transaction is to be built in the SQLite
    // form; the same value goes into dbOrFile below.
    ASSERT_EQ(paxosDBGetOpType(store.id()), PAXOS_OP_DB);

    // The leader's batch for versions 6 and 7, kept in the SQLite form.
    std::vector<std::string> values = {"six", "seven"};
    // The proposals point into the strings of values, so that vector must stay unchanged until the
    // commit has returned.
    VERSION_PROPOSAL_S a{6, {3, values[0].data()}};
    VERSION_PROPOSAL_S b{7, {5, values[1].data()}};
    PAXOS_BATCH_RECORD_S batch{};
    batch.stVersionProposalList = paxosListCreate();
    paxosListAppend(batch.stVersionProposalList, &a);
    paxosListAppend(batch.stVersionProposalList, &b);
    // Packs both proposals into one buffer allocated by the encoder, which the test frees after
    // the commit.
    ASSERT_EQ(paxosEncodeCodecProposals(batch.stVersionProposalList, &batch.stBatchProposal.buffer,
                                        &batch.stBatchProposal.size),
              0);
    batch.uiBatchNum = 2;
    store.inst().stNodemap.role = PAXOS_ROLE_LEADER;
    // The transaction carries the batch as one encoded buffer, while the batch record still has
    // the proposals as a list, one entry per value, which is the shape the new file has to end up
    // with.
    store.inst().stBatchRecord = &batch;

    TRANSACTION_S *t = paxosDBTransactionInit(store.id());
    uint64_t pending = 6;
    uint32_t epoch = 0;
    uint32_t num = 2;
    // The entries hold pointers to the buffer and to the local variables, not copies, so these
    // have to stay alive and unchanged until the commit returns.
    paxosDBTransactionPut(t, "", "6", batch.stBatchProposal.buffer, batch.stBatchProposal.size);
    paxosDBTransactionPut(t, "paxos", "_pending_v", &pending, 8);
    paxosDBTransactionPut(t, "paxos", "_pending_epoch", &epoch, 4);
    paxosDBTransactionPut(t, "paxos", "_batch_num", &num, 4);
    t->commitType = PACKET_TYPE_PREPARE;
    t->bAcceptCreateNewDb = true;
    t->dbOrFile = PAXOS_OP_DB;
    t->buffer = batch.stBatchProposal.buffer;
    t->bufSize = batch.stBatchProposal.size;
    t->batchNum = 2;
    t->batchSize = batch.stBatchProposal.size;
    ASSERT_EQ(paxosDBTransactionCommit(store.id(), t), 0);

    EXPECT_EQ(store.db()->fileDbFileNum, 2);
    // The SQLite log moves to index 1 as the older member, which keeps versions 1 to 5 readable
    // after the rotation.
    EXPECT_EQ(store.db()->paxosDbFileType[1], PAXOS_DB_TYPE_DISK_SQLITE);
    EXPECT_EQ(access(disk.file("paxos_db_6-magic.log").c_str(), F_OK), 0);
    // The batch is a local variable and its buffer is freed next, so the instance must let go of
    // it before the restart.
    store.inst().stBatchRecord = nullptr;
    free(batch.stBatchProposal.buffer);
    // No function to free the elements is passed, because a and b live on the stack.
    paxosListDestroy(batch.stVersionProposalList, nullptr);

    // The new file holds the batch as one record per value.
    ASSERT_EQ(store.restart(), 0);
    PAXOS_VALUE_INFO_S out{};
    ASSERT_EQ(paxosDBGetKeyUncommit(store.id(), "", "6", &out), 0);
    std::vector<store_test::Decoded> got = store_test::decodeBatch(out.value, out.len);
    paxosDBFreeLog(out.value);
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[0].version, 6U);
    EXPECT_EQ(got[0].value, "six");
    EXPECT_EQ(got[1].value, "seven");
    expectReadable(1, 5);
}

// After a snapshot every member's log starts at the snapshot: the next file
// begins there, and the SQLite log it does not follow on from leaves the set
// but keeps its file.
TEST_F(StoreTest, SqliteLogTheNextFileDoesNotFollowLeavesTheSetButKeepsItsFile)
{
    writeSqliteLog(1, 5);
    ASSERT_EQ(store.open(), 0);
    ASSERT_EQ(store.db()->paxosDbFileType[0], PAXOS_DB_TYPE_DISK_SQLITE);
    // The first file decision of a run keeps an older SQLite log alone in place. With the flag
    // cleared, the round below is treated as a later one and may start a file.
    store.db()->bFirstStartOfRun = false;
    store.inst().ullLastSnapshotVersion = 20;
    store.inst().ullLastCommitted = 20;
    store.inst().ullLastCommittedInDB = 20;
    store.inst().bAllSnapshotEqualExist = true;
    // The round writes version 21, but the SQLite log ends at 5, so the new file does not follow
    // on from it and becomes the single member.
    ASSERT_EQ(store.round(1), 0);

    EXPECT_EQ(store.db()->fileDbFileNum, 1);
    EXPECT_EQ(std::string(store.db()->paxosDbFile[0]), disk.file("paxos_db_21-magic.log"));
    EXPECT_EQ(store.db()->sqliteConn, nullptr);
    EXPECT_EQ(access(store.diskPrefix().c_str(), F_OK), 0);
    expectReadable(21, 21);
}

// At open, a newest file that does not follow on from the SQLite log leaves
// the SQLite log out of the set; its file stays on disk.
TEST_F(StoreTest, SqliteLogWithAGapBeforeTheNewestFileLeavesTheSetAtOpenButKeepsItsFile)
{
    writeSqliteLog(1, 5);
    writeLogFile(8, 9);
    // The SQLite log ends at 5 and the file begins at 8, so versions 6 and 7 are missing between
    // them. A set with both would have a hole, and the newest file wins.
    ASSERT_EQ(store.open(), 0);

    EXPECT_EQ(store.db()->fileDbFileNum, 1);
    EXPECT_EQ(std::string(store.db()->paxosDbFile[0]), disk.file("paxos_db_8-magic.log"));
    EXPECT_EQ(store.db()->sqliteConn, nullptr);
    EXPECT_EQ(access(store.diskPrefix().c_str(), F_OK), 0);
    expectReadable(8, 9);
}

TEST_F(StoreTest, SqliteBackEndKeepsValuesAndEpochs)
{
    store.param().dbChoseSqlite = true;
    ASSERT_EQ(store.open(), 0);
    std::string v1 = "first";
    TRANSACTION_S *t = paxosDBTransactionInit(store.id());
    uint64_t last = 1;
    paxosDBTransactionPut(t, "", "1", v1.data(), 5);
    // The version mark is written in the same transaction as the value, so both are applied as one
    // unit; after the restart the last committed version is 1.
    paxosDBTransactionPut(t, "paxos", "_last_committed", &last, 8);
    ASSERT_EQ(paxosDBTransactionCommit(store.id(), t), 0);
    t = paxosDBTransactionInit(store.id());
    t->commitType = PACKET_TYPE_EPOCH;
    t->accepttedEpoch = 501;
    t->lastEpoch = 401;
    ASSERT_EQ(paxosDBTransactionCommit(store.id(), t), 0);
    ASSERT_EQ(store.restart(), 0);
    EXPECT_EQ(store.inst().ullLastCommitted, 1U);
    EXPECT_EQ(store.inst().uiAcceptedEpoch, 501U);
    EXPECT_EQ(store.inst().uiLastEpoch, 401U);
    int32_t ret = 1;
    EXPECT_EQ(store.read(1, &ret), "first");
    EXPECT_EQ(paxosDBGetOpType(store.id()), PAXOS_OP_DB);
    // The removal succeeds without taking anything: the SQLite log is the one log of this instance
    // and is open.
    EXPECT_EQ(paxosRemoveLogAsync(store.id()), 0);
    EXPECT_EQ(access(store.diskPrefix().c_str(), F_OK), 0);
}

}  // namespace
