// What the log file's own sources (paxos_log_file_*.cpp) share: the file
// object's lock, and the upkeep of its index of committed packets and of its
// pending batch, which the reader and the writers do alike. Nothing outside
// the log file includes it.
#ifndef VORN_BALLOT_PAXOS_LOG_FILE_PARTS_H
#define VORN_BALLOT_PAXOS_LOG_FILE_PARTS_H

#include <pthread.h>
#include <stdint.h>

#include "ballot/logfile/paxos_log_file.h"

namespace pxlg_file {

class FileLock {
public:
    explicit FileLock(PXLG_FILE_INSTANCE_INFO_S *inst) : m_(&inst->lock) { pthread_mutex_lock(m_); }
    ~FileLock() { pthread_mutex_unlock(m_); }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

private:
    pthread_mutex_t *m_;
};

// Record entries of one packet, and the packet entry itself, appended to the
// file's index. PXLG_RESOLVE_CONTINUE, or PXLG_RESOLVE_ERROR_MALLOC.
int32_t buildPacketIndex(PXLG_FILE_S *f, const uint8_t *packet, uint32_t offset, const pxlg::PacketHeader &h);
// The index's range of versions grown by a packet of n values from pv.
void updateIndexRegion(PXLG_FILE_S *f, uint64_t pv, uint32_t n);

// The pending batch given up (its buffer freed unless it is the kept prepare).
void dropPending(PXLG_FILE_S *f);
// The kept prepare packet given up, and the pending batch with it when that
// batch is the prepare.
void dropPrepPack(PXLG_FILE_S *f);
// Whether the pending batch still holds versions the file has not learnt once
// its committed versions reach newLast. Such a batch stays: a catch-up answer
// may stop inside it, and its tail may be chosen while this member is the
// only one a new leader hears it from.
bool pendingOutlives(const PXLG_FILE_S *f, uint64_t newLast);
// Keeps the pending batch across a committed packet written after it: a
// prepare written in this process becomes a buffer of the pending batch's own.
void keepPendingOnly(PXLG_FILE_S *f);

}  // namespace pxlg_file

#endif
