// The file object's index: an entry per committed packet with an entry per
// record under it, and the range of versions it covers.
#include <cstdlib>

#include "ballot/logfile/paxos_crc32.h"
#include "ballot/logfile/paxos_log_file_parts.h"
#include "ballot/store/paxos_db_log.h"

using paxos_crc::getU32;

namespace pxlg_file {

// Adds one entry for the packet at the given file offset, with a sub-entry for each of its
// records. Success is PXLG_RESOLVE_CONTINUE, not 0. The record sizes are used as they stand, so
// they must have been checked before the call. On failure the new entry is freed and the packet
// does not appear in the index.
int32_t buildPacketIndex(PXLG_FILE_S *f, const uint8_t *packet, uint32_t offset, const pxlg::PacketHeader &h)
{
    if (f->indexList == nullptr) {
        f->indexList = paxosListCreate();
        if (f->indexList == nullptr) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d indexList create malloc failed.", f->paxosInstanceId);
            return PXLG_RESOLVE_ERROR_MALLOC;
        }
    }
    auto *item = static_cast<PAXOS_INDEX_ITEM_S *>(calloc(1, sizeof(PAXOS_INDEX_ITEM_S)));
    if (item == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d index item malloc failed.", f->paxosInstanceId);
        return PXLG_RESOLVE_ERROR_MALLOC;
    }
    item->version = h.pendingVersion;
    item->offset = offset;
    item->contentSize = h.packetLength;
    item->isPacket = true;
    item->batchNum = h.batchNum;
    item->subIndexList = paxosListCreate();
    if (item->subIndexList == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d build subIndexList failed.", f->paxosInstanceId);
        free(item);
        return PXLG_RESOLVE_ERROR_MALLOC;
    }
    uint32_t r = PXLG_PACKET_HEADER_LEN;
    for (uint32_t i = 1; i <= h.batchNum; i++) {
        uint32_t size = getU32(packet + r + 4);
        auto *rec = static_cast<PAXOS_INDEX_ITEM_S *>(calloc(1, sizeof(PAXOS_INDEX_ITEM_S)));
        if (rec == nullptr || paxosListAppend(item->subIndexList, rec) != 0) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d build subIndexList failed.", f->paxosInstanceId);
            // The record is freed separately because it did not get into the sub-list; free
            // accepts the null of a failed allocation.
            free(rec);
            paxosFreeIndexItem(item);
            return PXLG_RESOLVE_ERROR_MALLOC;
        }
        // Offsets are absolute in the file. For a packet at 1000 with records of 100 and 60 bytes,
        // the second record lies 100 bytes after the first, which starts at 1000 plus the header
        // length.
        rec->offset = offset + r;
        rec->contentSize = size;
        // Records are numbered from 1 within their packet.
        rec->batchIndex = i;
        rec->batchNum = h.batchNum;
        r += size;
    }
    if (paxosListAppend(f->indexList, item) != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Instance %d add index item to index list failed.", f->paxosInstanceId);
        paxosFreeIndexItem(item);
        return PXLG_RESOLVE_ERROR_MALLOC;
    }
    return PXLG_RESOLVE_CONTINUE;
}

// Widens the covered version range by a packet of n versions starting at pv. The first packet sets
// both ends: pv = 1 and n = 8 give 1 to 8. A following packet at 9 with n = 8 moves the end to 16.
// The start does not move again.
void updateIndexRegion(PXLG_FILE_S *f, uint64_t pv, uint32_t n)
{
    // An empty packet covers no version, and pv + n - 1 would give an end before its start.
    if (n == 0) {
        return;
    }
    if (!f->isIndexStart) {
        f->indexStartVersion = pv;
        f->indexEndVersion = pv + n - 1;
        f->isIndexStart = true;
    } else if (pv >= f->indexEndVersion) {
        f->indexEndVersion += n;
    } else if (pv + n - 1 > f->indexEndVersion) {
        // The packet overlaps the range and reaches past its end: with an end of 8, pv = 5 and n =
        // 8 give 12. A packet wholly inside the range changes nothing.
        f->indexEndVersion = pv + n - 1;
        PAXOS_DB_LOG(DBG_LOG_EVENT, "Instance %d update index region (%llu,%llu,%llu) batchNum(%u) pendingV(%llu).",
                     f->paxosInstanceId, (unsigned long long)f->indexStartVersion,
                     (unsigned long long)f->indexEndVersion, (unsigned long long)pv, n, (unsigned long long)pv);
    }
}

}  // namespace pxlg_file
