// The file object's pending batch: the accepted batch it answers for until a
// later accepted batch replaces it or committed packets reach its end, and the
// prepare packet written last, kept so that its confirmation completes it.
#include <cstdlib>

#include "ballot/logfile/paxos_log_file_parts.h"

namespace pxlg_file {

void dropPending(PXLG_FILE_S *f)
{
    if (!f->isPrepPackBuf) {
        free(f->pendingValue);
    }
    f->pendingValue = nullptr;
    f->pendingValueLen = 0;
    f->isPrepPackBuf = false;
    f->hasPendingPacket = false;
}

void dropPrepPack(PXLG_FILE_S *f)
{
    if (f->isPrepPackBuf) {
        f->pendingValue = nullptr;
        f->pendingValueLen = 0;
        f->isPrepPackBuf = false;
        f->hasPendingPacket = false;
    }
    free(f->prepPackBuf);
    f->prepPackBuf = nullptr;
    f->prepPackBufLen = 0;
}

bool pendingOutlives(const PXLG_FILE_S *f, uint64_t newLast)
{
    return f->hasPendingPacket && pxlg::pendingKeptAfter(f->pendingVersion, f->pendingBatchNum, newLast);
}

void keepPendingOnly(PXLG_FILE_S *f)
{
    if (f->isPrepPackBuf) {
        f->isPrepPackBuf = false;
        f->prepPackBuf = nullptr;
        f->prepPackBufLen = 0;
    }
}

}  // namespace pxlg_file
