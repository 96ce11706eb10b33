// A log store under test: one instance record, its store in private
// directories, and the engine's side of commits (versions advance on success).
#ifndef VORN_BALLOT_PAXOS_STORE_FIXTURE_H
#define VORN_BALLOT_PAXOS_STORE_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "ballot/store/paxos_dbname.h"
#include "ballot/store/paxos_store_test_support.h"
#include "ballot/worker/paxos_store_report.h"
#include "platform/test_tmpdir.h"

namespace store_test {

// Declared ahead because the Store constructor installs it as a callback, while its body calls
// Store::self() and so needs the complete class.
inline int32_t realSnapshotIsLastCommitted(int32_t id, version_t *v);

// param_ holds raw pointers into disk_, nvram_ and inst_, so a Store has to stay where it was
// built: a copy's parameters would still point into the original.
class Store {
public:
    // Only fills in the record and the parameters. Nothing is opened until open(), which leaves a
    // test room to change param() or valueOf first.
    explicit Store(int32_t id, const std::string &diskDir, const std::string &nvramDir)
        : id_(id), disk_(diskDir + "/paxos_db"), nvram_(nvramDir + "/paxos_db")
    {
        inst_.iPaxosInstanceId = id;
        inst_.stNodemap.role = PAXOS_ROLE_ACCEPTOR;
        inst_.stNodemap.totalNodeNum = 2;
        inst_.enPaxosState = PAXOS_STATE_WAIT_MESSAGE;
        inst_.stCallback.getRealSnapshotVersion = realSnapshotIsLastCommitted;
        param_.logPath = disk_.c_str();
        param_.nvramPath = nvram_.c_str();
        param_.sync = true;
        param_.fileBufSize = 200;
        param_.fileFillupSize = 200;
        param_.setSafeLogRegionSize = 100;
        param_.setFileSplitNum = 3000;
        param_.setFileSplitSize = 100;
        param_.setFileNotCopySize = 800;
        param_.instance = &inst_;
        // The Store built last is the one whose version the snapshot callback reports.
        self() = this;
    }
    ~Store()
    {
        // Does nothing when the test has already closed the store, because opened_ is then false.
        close();
    }

    // The slot is returned by reference so the constructor can assign to it. Being a static inside
    // an inline member, it is one object for the whole program without a definition in a .cpp
    // file.
    static Store *&self()
    {
        static Store *s = nullptr;
        return s;
    }

    // Init, start and load run in this order, and the first non-zero code ends the sequence and is
    // returned.
    int32_t open()
    {
        int32_t ret = paxosDBInit(param_, id_);
        if (ret != 0) {
            return ret;
        }
        // Set as soon as init succeeds, so close() also tears down a store whose start or load
        // failed.
        opened_ = true;
        ret = paxosDBStart(id_);
        if (ret != 0) {
            return ret;
        }
        return load();
    }

    void close()
    {
        if (opened_) {
            paxosDBClose(id_);
            paxosDBDestroy(id_);
            opened_ = false;
        }
    }

    // Closes and opens again over the same directories. The pending batch is kept, so confirm()
    // can still commit after the restart what was accepted before it.
    int32_t restart()
    {
        close();
        // Zeroed so that the versions seen after open() come from what load() read and not from
        // memory left by the earlier run.
        inst_.ullFirstCommitted = inst_.ullLastCommitted = inst_.ullLastCommittedInDB = 0;
        return open();
    }

    // What the engine loads at start.
    int32_t load()
    {
        uint64_t first = 0;
        uint64_t last = 0;
        // Both versions must be readable, though a missing key counts as 0, which is how a new
        // store loads. The instance is left untouched when either read fails.
        if (!readManage("_first_committed", &first, 8) || !readManage("_last_committed", &last, 8)) {
            return 1;
        }
        uint32_t acc = 0;
        uint32_t lastEpoch = 0;
        // The results of the epoch reads are not checked: readManage() zeroes its output before it
        // looks at the return code, so an epoch that cannot be read is 0.
        readManage("_acceptted_epoch", &acc, 4);
        readManage("_last_epoch", &lastEpoch, 4);
        inst_.ullFirstCommitted = first;
        inst_.ullLastCommitted = last;
        inst_.ullLastCommittedInDB = last;
        inst_.uiAcceptedEpoch = acc;
        inst_.uiLastEpoch = lastEpoch;
        return 0;
    }

    // Reads one management value into out. An absent key is a success with all zero bytes; any
    // other error gives false, also with out zeroed.
    bool readManage(const char *name, void *out, size_t size)
    {
        PAXOS_VALUE_INFO_S v{};
        int32_t ret = paxosDBGetKey(id_, "paxos", name, &v);
        memset(out, 0, size);
        if (ret == PAXOSDB_ERROR_READ_KEY_NOT_EXIST) {
            return true;
        }
        if (ret != 0) {
            return false;
        }
        // Copies the shorter of the two lengths: a 4-byte value read into 8 bytes leaves the last
        // four at zero, and a longer value cannot run past out.
        memcpy(out, v.value, v.len < size ? v.len : size);
        paxosDBFreeLog(v.value);
        return true;
    }

    // One accepted batch of n values after the last committed version.
    int32_t prepare(uint32_t n)
    {
        // With version 7 committed and n = 3, the batch takes versions 8, 9 and 10. The values are
        // stored before the commit, so hasPending() is true even when the commit fails.
        pendingFrom_ = inst_.ullLastCommitted + 1;
        pendingValues_.clear();
        for (uint32_t i = 0; i < n; i++) {
            pendingValues_.push_back(valueOf(pendingFrom_ + i));
        }
        TRANSACTION_S *t = build(PACKET_TYPE_PREPARE, pendingFrom_, pendingValues_);
        t->bAcceptCreateNewDb = true;
        return commit(t);
    }

    // Commits the batch accepted last.
    int32_t confirm()
    {
        // Sends the values remembered by prepare() instead of asking valueOf again, so the
        // confirmed bytes equal the accepted ones even if valueOf has changed since.
        TRANSACTION_S *t = build(PACKET_TYPE_COMMIT_CONFIRM, pendingFrom_, pendingValues_);
        int32_t ret = commit(t);
        // On failure the versions and the pending batch stay as they were, and the same confirm()
        // can be tried again.
        if (ret == 0) {
            advance(static_cast<uint32_t>(pendingValues_.size()));
            keep_.push_back(pendingValues_);
            pendingValues_.clear();
        }
        return ret;
    }

    int32_t round(uint32_t n)
    {
        // A failed prepare is returned as it is, and confirm() does not run.
        int32_t ret = prepare(n);
        return ret != 0 ? ret : confirm();
    }

    // A batch learnt by catch-up, for versions from..from+n-1.
    int32_t learn(uint64_t from, uint32_t n)
    {
        std::vector<std::string> values;
        for (uint32_t i = 0; i < n; i++) {
            values.push_back(valueOf(from + i));
        }
        // The transaction is built from the copy in keep_ and not from the local vector, so the
        // bytes it is given outlive this call.
        keep_.push_back(values);
        TRANSACTION_S *t = build(PACKET_TYPE_COMMIT_LEARN, from, keep_.back());
        t->bAcceptCreateNewDb = true;
        // The batch follows directly on from - 1, so from must be at least 1. Learning 8 to 10
        // passes 7 as the last committed version and 8 as the batch's own.
        t->lastCommittedVerison = from - 1;
        t->version = from;
        int32_t ret = commit(t);
        // The last version only moves forward: learning versions that are already committed leaves
        // it alone.
        if (ret == 0 && from + n - 1 > inst_.ullLastCommitted) {
            inst_.ullLastCommitted = inst_.ullLastCommittedInDB = from + n - 1;
        }
        return ret;
    }

    std::string read(uint64_t v, int32_t *ret)
    {
        PAXOS_VALUE_INFO_S out{};
        *ret = paxosDBGetKey(id_, "", std::to_string(v).c_str(), &out);
        // The length is passed on, so values may hold zero bytes. A null value and an empty one
        // both give an empty string; ret tells the caller whether the read succeeded.
        std::string s = out.value != nullptr ? std::string(static_cast<char *>(out.value), out.len) : "";
        paxosDBFreeLog(out.value);
        return s;
    }

    // The value written for a version; tests may replace it.
    std::function<std::string(uint64_t)> valueOf = valueFor;
    bool hasPending() const { return !pendingValues_.empty(); }
    uint64_t pendingFrom() const { return pendingFrom_; }
    // Drops only the fixture's copy of the batch; the store is not told.
    void forgetPending() { pendingValues_.clear(); }

    PAXOS_DB_INSTANCE_INFO_S *db() { return paxosDBGetInstance(id_); }
    PAXOS_INSTANCE_S &inst() { return inst_; }
    // Handed to paxosDBInit by open(), so a change has to be made before the next open() or
    // restart().
    PAXOSDB_INIT_SET_PARAM_S &param() { return param_; }
    const std::string &diskPrefix() const { return disk_; }
    const std::string &nvramPrefix() const { return nvram_; }
    int32_t id() const { return id_; }

    // Takes what the store's writes changed for the instance, as the engine
    // does after each call into the store.
    void takeReport() { paxosTakeStoreReport(&inst_); }

private:
    int32_t commit(TRANSACTION_S *t)
    {
        // The report is taken whether or not the commit succeeded.
        int32_t ret = paxosDBTransactionCommit(id_, t);
        takeReport();
        return ret;
    }

    // Puts each value under its version written in decimal, counting up from the first: from = 8
    // with two values gives the keys 8 and 9. The batch size is the sum of the value lengths,
    // without the keys.
    TRANSACTION_S *build(PAXOS_PACKET_TYPE_E type, uint64_t from, std::vector<std::string> &values)
    {
        TRANSACTION_S *t = paxosDBTransactionInit(id_);
        uint32_t size = 0;
        for (size_t i = 0; i < values.size(); i++) {
            std::string key = std::to_string(from + i);
            paxosDBTransactionPut(t, "", key.c_str(), values[i].data(), static_cast<uint32_t>(values[i].size()));
            size += static_cast<uint32_t>(values[i].size());
        }
        t->commitType = type;
        t->batchNum = static_cast<uint32_t>(values.size());
        t->batchSize = size;
        t->dbOrFile = PAXOS_OP_FILE;
        return t;
    }

    void advance(uint32_t n)
    {
        inst_.ullLastCommitted += n;
        inst_.ullLastCommittedInDB = inst_.ullLastCommitted;
        // The first commit into an empty store makes 1 the first version; later commits leave it
        // alone.
        if (inst_.ullFirstCommitted == 0) {
            inst_.ullFirstCommitted = 1;
        }
    }

    int32_t id_;
    std::string disk_;
    std::string nvram_;
    PAXOS_INSTANCE_S inst_{};
    PAXOSDB_INIT_SET_PARAM_S param_{};
    bool opened_ = false;
    // Keeps its number after the batch is confirmed, so it means something only while
    // pendingValues_ is not empty.
    uint64_t pendingFrom_ = 0;
    std::vector<std::string> pendingValues_;
    std::vector<std::vector<std::string>> keep_;
};

// Reports everything committed as covered by a snapshot, whatever instance is asked about, and 0
// when no Store has been built.
inline int32_t realSnapshotIsLastCommitted(int32_t, version_t *v)
{
    *v = Store::self() != nullptr ? Store::self()->inst().ullLastCommitted : 0;
    return 0;
}

// A log file at path, opened (made when new) outside the store; null when
// it cannot be.
inline PXLG_FILE_INSTANCE_INFO_S *openLogFileAt(const Store &store, const std::string &path)
{
    PAXOS_LOG_FILE_INIT_SET_PARAM_S p{};
    p.logPath = path.c_str();
    p.sync = true;
    p.fileFillupSize = 200;
    PXLG_FILE_INSTANCE_INFO_S *f = paxosLogFileInit(p, store.id());
    // A file that fails to start is destroyed here, so a null result leaves the caller nothing to
    // release. Otherwise the caller owns the handle and destroys it.
    if (f != nullptr && paxosLogFileStart(f) != 0) {
        paxosLogFileDestroy(f);
        return nullptr;
    }
    return f;
}

// A log file at path holding versions from..to committed.
inline void writeLogFileAt(Store &store, const std::string &path, uint64_t from, uint64_t to)
{
    PXLG_FILE_INSTANCE_INFO_S *f = openLogFileAt(store, path);
    // A failed assertion leaves only this helper; the calling test goes on unless it checks for
    // fatal failures itself.
    ASSERT_NE(f, nullptr);
    std::vector<std::string> values;
    for (uint64_t v = from; v <= to; v++) {
        values.push_back(valueFor(v));
    }
    // Puts the file just before the batch, in step with the transaction below. For versions 5 to 9
    // both say 4, and the five values go in as one commit.
    f->pFile->lastCommittedVersion = from - 1;
    TRANSACTION_S *t = makeTransaction(PACKET_TYPE_COMMIT_SINGLE, from, values, from - 1, from, 1);
    ASSERT_EQ(paxosLogFileTransactionCommit(f, t), 0);
    paxosDBTransactionDestroyList(t);
    paxosLogFileDestroy(f);
}

// A log file under the store's disk prefix (or its NVRAM prefix) named after
// fileNumber (default: from), holding versions from..to committed.
inline void writeLogFile(Store &store, uint64_t from, uint64_t to, uint64_t fileNumber = 0, bool inNvram = false)
{
    // File number 0 means that the name uses from, so from = 5 gives a name ending in
    // _5-magic.log. Another number makes the name differ from the first version inside.
    writeLogFileAt(store,
                   (inNvram ? store.nvramPrefix() : store.diskPrefix()) + "_" +
                       std::to_string(fileNumber != 0 ? fileNumber : from) + "-magic.log",
                   from, to);
}

// The older SQLite log under the store's disk prefix, holding versions
// first..last and, when given, the epochs.
inline void writeSqliteLog(Store &store, uint64_t first, uint64_t last, uint32_t acceptedEpoch = 0,
                           uint32_t lastEpoch = 0)
{
    PAXOS_DB_SQLITE_INSTANCE_INFO_S *sq = paxosSqliteDBInit(store.diskPrefix().c_str(), true, store.id());
    ASSERT_NE(sq, nullptr);
    for (uint64_t v = first; v <= last; v++) {
        std::string value = valueFor(v);
        ASSERT_EQ(paxosSqliteDBSetKey(sq, "", std::to_string(v).c_str(), value.data(),
                                      static_cast<uint32_t>(value.size())),
                  0);
    }
    paxosSqliteDBSetKey(sq, "paxos", "_first_committed", &first, 8);
    paxosSqliteDBSetKey(sq, "paxos", "_last_committed", &last, 8);
    // When either epoch is given both keys are written. With both zero the keys stay absent, which
    // readManage() also reports as 0.
    if (acceptedEpoch != 0 || lastEpoch != 0) {
        paxosSqliteDBSetKey(sq, "paxos", "_acceptted_epoch", &acceptedEpoch, 4);
        paxosSqliteDBSetKey(sq, "paxos", "_last_epoch", &lastEpoch, 4);
    }
    paxosSqliteDBDestroy(sq);
}

inline std::vector<std::string> dirEntries(const std::string &dir)
{
    std::vector<std::string> names;
    paxos_dbname::listDir(dir, paxos_dbname::Filter::Member, &names);
    return names;
}

}  // namespace store_test

#endif
