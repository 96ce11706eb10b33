/*
 * Decides which operation codes a request's archive may carry by searching constant code lists.
 * One table ties each admission type to its list and to read or write, so the check at admission
 * and the check at execution draw on the same rows. The two functions that take an archive walk it
 * with its own read position, so the position they start from is lost.
 */
#include "server/storage/exec/request_opcodes.h"

#include <algorithm>
#include <initializer_list>
#include <span>

#include "server/proto/vorn_log.h"
#include "server/proto/vorn_msg_code.h"
#include "server/proto/arch_set_op.h"
#include "server/storage/exec/db_req.h"

namespace {

constexpr u64 kSetOps[] = {VORN_OP_SET_DB_ID, VORN_OP_SET_SERI_ID, VORN_OP_SET_TABLE_NAME, VORN_OP_SET_VERSION,
                           VORN_OP_INSERT,    VORN_OP_UPDATE,      VORN_OP_DELETE,         VORN_OP_CREATE_TABLE,
                           VORN_OP_DELETE_TABLE};
// The set operations that stage work for the table-name record after them.
constexpr u64 kSetRowOps[] = {VORN_OP_INSERT, VORN_OP_UPDATE, VORN_OP_DELETE, VORN_OP_CREATE_TABLE,
                              VORN_OP_DELETE_TABLE};
constexpr u64 kScanOps[] = {VORN_OP_SCAN_DB_ID,     VORN_OP_SCAN_COLUMN,     VORN_OP_SCAN_WHERE,
                            VORN_OP_SCAN_ORDER,     VORN_OP_SCAN_LIMIT,      VORN_OP_SCAN_JOIN,
                            VORN_OP_SCAN_EXEC,      VORN_OP_SCAN_ALL_COLUMN, VORN_OP_SCAN_AGGREGATION,
                            VORN_OP_SCAN_WHERE_NOCASE, VORN_OP_SCAN_DISTINCT, VORN_OP_SCAN_SIMPLE_WHERE,
                            VORN_OP_SCAN_ISOLATION_LEVEL,
                            // The front end queues a close as a read, or checks it as a scan when
                            // the database cannot be read at once.
                            VORN_OP_CLOSE_DB};
constexpr u64 kCreateDbOps[] = {VORN_OP_CREATE_DB};
constexpr u64 kDeleteDbOps[] = {VORN_OP_DELETE_DB};
constexpr u64 kFlushOps[] = {VORN_OP_FLUSH_VIEW_DB};
constexpr u64 kOpenOps[] = {VORN_OP_OPEN_DB};
constexpr u64 kUpgradeOps[] = {VORN_OP_UPGRADE_COMMON_INFO, VORN_OP_UPGRADE_TABLE_INFO};

struct TransOps {
    u16 transType;
    u32 reqType;
    std::span<const u64> ops;
};

// One row per admission type: the codes its archive may hold and whether it
// executes as a read or a write.
const TransOps kTransOps[] = {
    {0, VORN_REQ_WRITE, kCreateDbOps}, {1, VORN_REQ_WRITE, kDeleteDbOps}, {2, VORN_REQ_WRITE, kSetOps},
    {3, VORN_REQ_WRITE, kFlushOps},    {4, VORN_REQ_READ, kOpenOps},      {5, VORN_REQ_READ, kScanOps},
    {6, VORN_REQ_WRITE, kUpgradeOps},
};

bool contains(std::span<const u64> ops, u64 code) { return std::find(ops.begin(), ops.end(), code) != ops.end(); }

}  // namespace

// Each type has a single row, so the first match settles the answer.
bool isOpAllowedForTransType(u16 transType, u64 code)
{
    for (const TransOps &row : kTransOps) {
        if (row.transType == transType) {
            return contains(row.ops, code);
        }
    }
    // A type without a row, such as 7, allows no code at all.
    return false;
}

bool isSetRowOpCode(u64 code) { return contains(kSetRowOps, code); }

// Looser than the admission check: it accepts the union of the rows that share the request type.
// VORN_OP_OPEN_DB passes for VORN_REQ_READ through row 4, although type 5 alone would refuse it.
bool isOpAllowedForReqType(u32 reqType, u64 code)
{
    for (const TransOps &row : kTransOps) {
        if (row.reqType == reqType && contains(row.ops, code)) {
            return true;
        }
    }
    return false;
}

s32 checkArchiveOpsOfTransType(ARCHIVE_OBJ_S *archive, u16 transType)
{
    u32 count = 0;
    if (archive == nullptr || getArchiveObjOperNum(archive, &count) != 0) {
        return -1;
    }
    // The rewind is skipped for an archive without operations, which then passes with 0.
    if (count != 0 && mvArchiveObjFristOperPos(archive) != 0) {
        return -1;
    }
    s32 ret = 0;
    // Nothing else here advances the position, so the loop relies on each start call moving to the
    // next operation. It ends at the first unreadable or refused one.
    for (u32 i = 0; i < count && ret == 0; i++) {
        u64 code = 0;
        if (IArchiveStartObjOper(archive, &code) != 0) {
            ret = -1;
        } else if (!isOpAllowedForTransType(transType, code)) {
            VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN_CHECK: operation code %llu is not allowed in request type %u.",
                           (unsigned long long)code, transType);
            ret = -1;
        }
    }
    // Rewinds after a refusal too; the result is ignored so that it cannot change the verdict.
    if (count != 0) {
        (void)mvArchiveObjFristOperPos(archive);
    }
    return ret;
}

// An unreadable archive and one without the record both give false, so the caller cannot tell them
// apart.
bool seriIdOfSetRequest(ARCHIVE_OBJ_S *archive, VornSeriId *id)
{
    u32 count = 0;
    if (archive == nullptr || getArchiveObjOperNum(archive, &count) != 0 || mvArchiveObjFristOperPos(archive) != 0) {
        return false;
    }
    for (u32 i = 0; i < count; i++) {
        u64 code = 0;
        if (IArchiveStartObjOper(archive, &code) != 0) {
            return false;
        }
        if (code == VORN_OP_SET_SERI_ID) {
            bool present = false;
            // The first serial-id record decides; later ones are not looked at.
            return getSetSeriIdFromArch(archive, id, &present) == 0 && present;
        }
    }
    return false;
}
