// History files: a file that fills the gap below the only member's file with
// the learnt batches a leader catches up on, renamed to a log file once it
// reaches that file; and the learnt batches no longer written below it.
#include "ballot/store/paxos_db_manage.h"

#include <string>

#include "ballot/store/paxos_db_lock.h"
#include "ballot/store/paxos_db_log.h"
#include "ballot/store/paxos_db_manage_parts.h"
#include "ballot/store/paxos_db_member.h"

using namespace paxos_dbname;
using namespace paxos_db_manage;
using paxos_db::GlobalLock;

int32_t paxos_db_manage::fileCommitHistory(PAXOS_DB_INSTANCE_INFO_S *db, TRANSACTION_S *t)
{
    PAXOS_DB_FILE_CONN_S &h = db->fileConnAll[1];
    PXLG_FILE_S *hf = h.fileConn->pFile;
    uint64_t L = t->lastCommittedVerison;
    if (!h.isUpdateFirst) {
        h.ullHistoryLogFirstCommitted = L;
        hf->lastCommittedVersion = L;
        hf->firstCommittedVersion = L + 1;
        t->firstCommittedVersion = L + 1;
        h.isUpdateFirst = true;
    } else {
        t->firstCommittedVersion = hf->firstCommittedVersion;
    }
    int32_t ret = paxosLogFileTransactionCommit(h.fileConn, t);
    if (ret != 0) {
        return ret;
    }
    if (L + t->batchNum == h.ullHistoryLogLastCommitted) {
        uint64_t start = paxosDbNowUs();
        std::string target = logFileName(paxosDbMember(db, 1).prefix(db), h.ullHistoryLogFirstCommitted + 1);
        // rename() replaces a file of that name atomically; nothing is removed
        // first, so a crash leaves either the old file or the complete one.
        ret = paxosLogFileRename(h.fileConn, target.c_str());
        if (ret != 0) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d rename fail,iRet=%d", db->dbInstanceId, ret);
            return PAXOSDB_ERROR_TSACTION_CMT_FAILED;
        }
        setMemberName(db, 1, target);
        h.fileType = PAXOS_CREATE_FILE_NORMAL;
        PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos instance %d ReqTrace: file rename end, take (%llu ms) to write to disk.",
                     db->dbInstanceId, (unsigned long long)((paxosDbNowUs() - start) / 1000));
    }
    return 0;
}

int32_t paxosDBJudgeCreateHistoryDb(PAXOS_DB_INSTANCE_INFO_S *db, TRANSACTION_S *t)
{
    const PAXOS_INSTANCE_S *inst = db->paxosInstance;
    if (inst == nullptr || db->fileDbFileNum != 1 || inst->stNodemap.totalNodeNum <= 1 ||
        inst->stNodemap.role != PAXOS_ROLE_LEADER || t->commitType != PACKET_TYPE_COMMIT_LEARN) {
        return 0;
    }
    // A history file fills the gap below the only member's file; a member
    // without a file object (the SQLite log) holds the log from its start.
    PXLG_FILE_S *f0 = fileOf(db, 0);
    if (f0 == nullptr) {
        return 0;
    }
    uint64_t upTo = 0;
    if (db->fileConnAll[0].fileType == PAXOS_CREATE_FILE_SNAPSHOT) {
        upTo = inst->ullLastSnapshotVersion;
    } else {
        uint64_t V = f0->firstCommittedVersion;
        if (inst->ullLastCommitted >= V) {
            if (!onlyPending(f0)) {
                return 0;
            }
            upTo = f0->pendingVersion - 1;
        } else {
            upTo = onlyPending(f0) ? f0->pendingVersion - 1 : V - 1;
        }
    }
    // A history file is completed by the learnt batch that ends at upTo. When
    // the instance already holds upTo, nothing below the current file is
    // missing: such a file would never complete and would swallow every later
    // commit, which a restart then no longer finds.
    if (inst->ullLastCommitted >= upTo) {
        return 0;
    }
    PXLG_FILE_INSTANCE_INFO_S *hf = paxosDBCreateNewLogFile(db, upTo, true);
    if (hf == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d create history file fail", db->dbInstanceId);
        return PAXOSDB_ERROR;
    }
    GlobalLock lock;
    db->fileConnAll[1] = PAXOS_DB_FILE_CONN_S{};
    db->fileConnAll[1].fileConn = hf;
    db->fileConnAll[1].fileType = PAXOS_CREATE_FILE_HISTORY;
    db->fileConnAll[1].ullHistoryLogLastCommitted = upTo;
    setMemberName(db, 1, hf->logFilePath);
    db->paxosDbFileType[1] = hf->dbType;
    db->fileDbFileNum = 2;
    return 0;
}

bool paxosDBIsPartSqliteStudy(PAXOS_DB_INSTANCE_INFO_S *db, TRANSACTION_S *t)
{
    const PAXOS_INSTANCE_S *inst = db->paxosInstance;
    if (inst == nullptr || t->commitType != PACKET_TYPE_COMMIT_LEARN || inst->stNodemap.role != PAXOS_ROLE_LEADER ||
        db->fileDbFileNum != 2) {
        return false;
    }
    PXLG_FILE_S *f0 = fileOf(db, 0);
    if (f0 == nullptr || inst->ullLastCommitted >= f0->lastCommittedVersion) {
        return false;
    }
    // Only a history file is written below the current file; any other older
    // member (the SQLite log among them) is not counted on again.
    bool drop = db->fileConnAll[1].fileType != PAXOS_CREATE_FILE_HISTORY;
    if (drop) {
        db->report.olderLogSkipped = true;
    }
    return drop;
}
