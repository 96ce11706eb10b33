// The members' slots of an instance's file set: their names and file
// objects, moves between the two slots and drops, a new log file for a slot,
// and the release of them all.
#include "ballot/store/paxos_db_manage.h"

#include <cstdio>
#include <cstring>

#include "ballot/store/paxos_db_log.h"
#include "ballot/store/paxos_db_manage_parts.h"
#include "ballot/store/paxos_db_member.h"

using namespace paxos_dbname;

namespace paxos_db_manage {

// The prefix is a path, directory and base name together; listOwned takes it apart again, and the
// log, history and epoch file names are built from it.
const char *placementPrefix(const PAXOS_DB_INSTANCE_INFO_S *db)
{
    return db->placement->prefix(db);
}

// Gives 0 while no consensus instance is attached to the record.
uint32_t clusterOf(const PAXOS_DB_INSTANCE_INFO_S *db)
{
    return db->paxosInstance != nullptr ? db->paxosInstance->stNodemap.clusterId : 0;
}

// A name longer than the slot's buffer is cut to fit and still ends in a null.
void setMemberName(PAXOS_DB_INSTANCE_INFO_S *db, int k, const std::string &name)
{
    snprintf(db->paxosDbFile[k], sizeof(db->paxosDbFile[k]), "%s", name.c_str());
}

// Null for a slot without a file object, such as one held by the SQLite log, so callers have to
// test the result.
PXLG_FILE_S *fileOf(const PAXOS_DB_INSTANCE_INFO_S *db, int k)
{
    PXLG_FILE_INSTANCE_INFO_S *f = db->fileConnAll[k].fileConn;
    return f != nullptr ? f->pFile : nullptr;
}

// Goes through the member's own table, so it works for a log file and for the SQLite log alike.
uint64_t memberLastCommitted(const PAXOS_DB_INSTANCE_INFO_S *db, int k)
{
    return paxosDbMember(db, k).lastCommitted(db, k);
}

// Lists the prefix's directory and keeps the names that belong to its base name. On false *out is
// unchanged, though *dir may already be set.
bool listOwned(const char *prefix, Filter filter, std::string *dir, std::vector<std::string> *out)
{
    if (!paxosGetDirName(prefix, dir)) {
        return false;
    }
    std::vector<std::string> all;
    if (!listDir(*dir, filter, &all)) {
        return false;
    }
    std::string base = baseName(prefix);
    out->clear();
    for (const std::string &n : all) {
        if (paxosNameOwnedBy(base, n)) {
            out->push_back(n);
        }
    }
    return true;
}

// db->fileConn is a copy of slot 0's pointer, so this must run again after a change to slot 0 or
// to fileDbFileNum.
void setFileConn(PAXOS_DB_INSTANCE_INFO_S *db)
{
    // The set writes through its newest member's file object; the SQLite log
    // has none, so a set that holds only the SQLite log has no file to write.
    db->fileConn = db->fileDbFileNum > 0 ? db->fileConnAll[0].fileConn : nullptr;
}

namespace {

// Forgets the slot without freeing anything: its file object must have been released or handed to
// another slot before.
void clearMember(PAXOS_DB_INSTANCE_INFO_S *db, int k)
{
    db->fileConnAll[k] = PAXOS_DB_FILE_CONN_S{};
    db->paxosDbFile[k][0] = '\0';
    db->paxosDbFileType[k] = PAXOS_DB_TYPE_BUTT;
}

}  // namespace

// Copies the pointers and clears the source, so one slot owns the file object and a release cannot
// destroy it twice. The target is overwritten unreleased, so it must be empty, and from must
// differ from to. fileDbFileNum and db->fileConn are left to the caller.
void moveMember(PAXOS_DB_INSTANCE_INFO_S *db, int from, int to)
{
    db->fileConnAll[to] = db->fileConnAll[from];
    memcpy(db->paxosDbFile[to], db->paxosDbFile[from], sizeof(db->paxosDbFile[to]));
    db->paxosDbFileType[to] = db->paxosDbFileType[from];
    clearMember(db, from);
}

// The member is released while its slot is still filled, since the choice of its table and the
// release both depend on what the slot holds. removeFile is passed on to the member's release.
void dropMember(PAXOS_DB_INSTANCE_INFO_S *db, int k, bool removeFile)
{
    paxosDbMember(db, k).release(db, k, removeFile);
    clearMember(db, k);
}

bool onlyPending(const PXLG_FILE_S *f)
{
    return f != nullptr && f->onlyHasOnePendingPacket;
}

}  // namespace paxos_db_manage

using namespace paxos_db_manage;

// Opens and starts the file but puts it in no slot: the caller owns the result and has to install
// or destroy it. Null means that nothing is left open.
PXLG_FILE_INSTANCE_INFO_S *paxosDBCreateNewLogFile(PAXOS_DB_INSTANCE_INFO_S *db, version_t version,
                                                   bool bHistoryLogFile)
{
    std::string name = bHistoryLogFile ? historyFileName(placementPrefix(db), version)
                                       : logFileName(placementPrefix(db), version);
    // The limit includes the terminating null, so a name of exactly PAXOS_DB_NAME_LEN characters
    // is already too long.
    if (name.size() >= PAXOS_DB_NAME_LEN) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d malloc tmpDBLogPath fail.", db->dbInstanceId);
        return nullptr;
    }
    PXLG_FILE_INSTANCE_INFO_S *f = paxosLogFileInit(paxosDbFileParam(db, name.c_str()), db->dbInstanceId);
    if (f == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d open file log fail,ret=%d", db->dbInstanceId, 1);
        return nullptr;
    }
    int32_t ret = paxosLogFileStart(f);
    if (ret != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d start file log fail,ret=%d", db->dbInstanceId, ret);
        // The object exists once init has succeeded, so a failed start must destroy it here, where
        // the last pointer to it is held.
        paxosLogFileDestroy(f);
        return nullptr;
    }
    f->dbType = db->placement->fileType;
    return f;
}

// Clears each pointer after destroying its object, so the record can outlive its files. Slot
// names, types and fileDbFileNum keep their values.
void paxosDBReleaseMembers(PAXOS_DB_INSTANCE_INFO_S *db)
{
    paxosLogEpochFileDestroy(db->epochFileConn);
    db->epochFileConn = nullptr;
    // Walks all the slots rather than fileDbFileNum of them, so a file object in a slot that is
    // not counted is released too.
    for (auto &m : db->fileConnAll) {
        paxosLogFileDestroy(m.fileConn);
        m.fileConn = nullptr;
    }
    // Only an alias of a slot's object, which the loop has already destroyed, so it is cleared and
    // not destroyed again.
    db->fileConn = nullptr;
    paxosSqliteDBDestroy(db->sqliteConn);
    db->sqliteConn = nullptr;
}
