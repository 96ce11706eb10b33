// Opening an instance's file set at init (the epoch file, the clean-up of
// unfinished history files, the scan of its members) and at a start.
#include "ballot/store/paxos_db_manage.h"

#include <string>
#include <vector>

#include "ballot/store/paxos_db_log.h"
#include "ballot/store/paxos_db_manage_parts.h"
#include "ballot/store/paxos_db_member.h"

using namespace paxos_dbname;
using namespace paxos_db_manage;

namespace {

// With no member in the set, slot 0 first gets the log file name for version 1 and the placement's
// file type, so there is at least one slot to open. Slots are opened from the highest down: with
// two members, the older one in slot 1 comes before the newest in slot 0. The first failure ends
// the loop and the slots below it are not tried.
int32_t openMembers(PAXOS_DB_INSTANCE_INFO_S *db, bool isInit)
{
    int32_t id = db->dbInstanceId;
    if (db->fileDbFileNum == 0) {
        setMemberName(db, 0, logFileName(placementPrefix(db), 1));
        db->paxosDbFileType[0] = db->placement->fileType;
        db->fileDbFileNum = 1;
        PAXOS_DB_LOG(DBG_LOG_EVENT, "Pid=%d file(0)=%s.", id, db->paxosDbFile[0]);
    }
    for (int k = db->fileDbFileNum - 1; k >= 0; k--) {
        if (paxosDbMember(db, k).open(db, k, isInit) != 0) {
            return PAXOSDB_ERROR_INIT_FAILED;
        }
    }
    return 0;
}

}  // namespace

// With isInit the member count is found anew by the placement's scan; without it, the count and
// names already in the record are used again.
int32_t paxosDBInitConn(PAXOS_DB_INSTANCE_INFO_S *db, bool isInit)
{
    int32_t id = db->dbInstanceId;
    uint64_t start = paxosDbNowUs();
    if (isInit) {
        // An epoch file that is already open is kept, so a repeated init neither opens it again
        // nor adopts epochs a second time.
        if (db->epochFileConn == nullptr) {
            HANDLE_LOG_FILE_EXCEPTION_CALLBACK cb =
                db->paxosInstance != nullptr ? db->paxosInstance->stCallback.handleLogFileException : nullptr;
            db->epochFileConn = paxosLogEpochFileInit(placementPrefix(db), id, clusterOf(db), cb);
            if (db->epochFileConn == nullptr) {
                PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d create epoch file fail!", id);
                return PAXOSDB_ERROR_CREATE_LOG_EPOCH_FILE_FAILED;
            }
            if (adoptNewerEpochs(db) != 0) {
                PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d create epoch file fail!", id);
                return PAXOSDB_ERROR_CREATE_LOG_EPOCH_FILE_FAILED;
            }
        }
        db->fileDbFileNum = 0;
        std::string dir;
        std::vector<std::string> hist;
        // A history file that reached its end was renamed to a log file, so one found here stopped
        // short. It goes before the scan looks for members.
        if (listOwned(placementPrefix(db), Filter::History, &dir, &hist)) {
            for (auto it = hist.rbegin(); it != hist.rend(); ++it) {
                paxosDbRemoveSetFile(db, (dir + *it).c_str(), false);
            }
        }
        int32_t num = 0;
        int32_t ret = db->placement->scan(db, &num);
        if (ret != 0) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d exec get db file fail!", id);
            return ret;
        }
        db->fileDbFileNum = num;
    }
    // The set has slots 0 and 1 alone, so a count of 3 is refused before any member is opened.
    if (db->fileDbFileNum > 2) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d db file num=%d is cross the border!", id, db->fileDbFileNum);
        return PAXOSDB_ERROR;
    }
    // The time covers the epoch file, the clean-up and the scan, but not the opening of the
    // members below.
    uint64_t took = paxosDbNowUs() - start;
    if (took > PAXOS_DB_SLOW_US) {
        PAXOS_DB_LOG(DBG_LOG_WARNING, "VORN_SLOW_PAXOS:paxos db instance=%d take (%llu ms) to write to disk(paxosDbGetFile).",
                     id, (unsigned long long)(took / 1000));
    }
    if (openMembers(db, isInit) != 0) {
        return PAXOSDB_ERROR;
    }
    setFileConn(db);
    return 0;
}
