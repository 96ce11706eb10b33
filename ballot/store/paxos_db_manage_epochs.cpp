// The epochs at the other placement, taken over at init when a move between
// NVRAM and disk ended before the server recorded the new placement.
#include "ballot/store/paxos_db_manage.h"

#include <cstdlib>
#include <cstring>

#include "ballot/store/paxos_db_log.h"
#include "ballot/store/paxos_db_manage_parts.h"

using namespace paxos_dbname;
using namespace paxos_db_manage;

namespace {

bool readEpochPair(PXLG_EPOCH_FILE_INSTANCE_INFO_S *e, uint32_t *acc, uint32_t *last)
{
    PAXOS_VALUE_INFO_S v{};
    if (paxosLogEpochFileGetKey(e, "_acceptted_epoch", &v) != 0) {
        return false;
    }
    memcpy(acc, v.value, sizeof(*acc));
    free(v.value);
    v = PAXOS_VALUE_INFO_S{};
    if (paxosLogEpochFileGetKey(e, "_last_epoch", &v) != 0) {
        return false;
    }
    memcpy(last, v.value, sizeof(*last));
    free(v.value);
    return true;
}

}  // namespace

// A move between NVRAM and disk writes the epochs at the new place before the
// log moves, and a crash can end it before the server records the new
// placement: the epoch file at the other place may then hold newer epochs than
// the one opened. Both epochs only grow, so the larger pair is the current one
// and is taken over. 0, or 1 when it cannot be written.
int32_t adoptNewerEpochs(PAXOS_DB_INSTANCE_INFO_S *db)
{
    const char *other = db->placement->otherPrefix(db);
    if (other == nullptr || strcmp(other, placementPrefix(db)) == 0 ||
        !paxosLogFileExist(epochFileName(other).c_str())) {
        return 0;
    }
    PXLG_EPOCH_FILE_INSTANCE_INFO_S *e = paxosLogEpochFileInit(other, db->dbInstanceId, clusterOf(db), nullptr);
    if (e == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_WARNING, "Paxos db instance=%d epoch file of %s unreadable, not taken over.",
                     db->dbInstanceId, other);
        return 0;
    }
    uint32_t accOther = 0;
    uint32_t lastOther = 0;
    uint32_t acc = 0;
    uint32_t last = 0;
    bool ok = readEpochPair(e, &accOther, &lastOther) && readEpochPair(db->epochFileConn, &acc, &last);
    paxosLogEpochFileDestroy(e);
    if (!ok || !pxlg::epochPairOlder(acc, last, accOther, lastOther)) {
        return 0;
    }
    PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos db instance=%d takes epochs (%u,%u) of %s over (%u,%u).", db->dbInstanceId,
                 accOther, lastOther, other, acc, last);
    return paxosLogEpochFileWrite(db->epochFileConn, accOther, lastOther) == 0 ? 0 : 1;
}
