/*
 * Builds and checks the byte records of a log file in buffers the caller owns, keeping no state
 * between calls. The builders write the checksum last, once the other bytes are final. checkPacket
 * tests size, magic, length, checksum and then the records, in that order, because later tests
 * read bytes whose presence earlier ones established. The search functions run the same full check
 * at candidate offsets, so a packet they return has passed it, whether committed or pending.
 */
#include "ballot/logfile/paxos_log_format.h"

#include <algorithm>
#include <cstring>

#include "ballot/logfile/paxos_crc32.h"

using paxos_crc::crcWithZeroField;
using paxos_crc::getU32;
using paxos_crc::getU64;
using paxos_crc::putU32;
using paxos_crc::putU64;

namespace {

const char kFileMagic[4] = {'P', 'X', 'L', 'G'};

}  // namespace

namespace pxlg {

void buildFileHeader(uint8_t out[PXLG_FILE_HEADER_LEN], uint64_t firstCommittedVersion)
{
    memcpy(out, kFileMagic, 4);
    putU32(out + 4, 1);
    putU64(out + 8, firstCommittedVersion);
    putU32(out + 16, PXLG_FILE_HEADER_LEN);
    // Bytes 20 to 23 are set to zero so that the checksum does not depend on what the caller's
    // buffer held before.
    putU32(out + 20, 0);
    putU32(out + 24, 0);
    putU32(out + 24, crcWithZeroField(out, PXLG_FILE_HEADER_LEN, 24));
}

// Needs 28 readable bytes. The magic is compared first, so a file of another kind gives 1 and a
// damaged header with the right magic gives 2.
int checkFileHeader(const uint8_t *in)
{
    if (memcmp(in, kFileMagic, 4) != 0) {
        return 1;
    }
    return crcWithZeroField(in, PXLG_FILE_HEADER_LEN, 24) == getU32(in + 24) ? 0 : 2;
}

// A confirmVersion of 0 is checksummed like any other, but checkPacket reads it as no confirmation
// yet.
void buildConfirm(uint8_t out[PXLG_CONFIRM_LEN], uint64_t confirmVersion)
{
    putU64(out, confirmVersion);
    putU32(out + 8, 0);
    putU32(out + 8, crcWithZeroField(out, PXLG_CONFIRM_LEN, 8));
}

bool confirmChecksumOk(const uint8_t *in)
{
    return crcWithZeroField(in, PXLG_CONFIRM_LEN, 8) == getU32(in + 8);
}

void parsePacketHeader(const uint8_t *in, PacketHeader *out)
{
    out->packetLength = getU32(in + kPhLength);
    out->packetChecksum = getU32(in + kPhChecksum);
    out->packetType = getU32(in + kPhType);
    out->packetDataOffset = getU32(in + kPhDataOffset);
    out->firstCommittedVersion = getU64(in + kPhFirst);
    out->lastCommittedVersion = getU64(in + kPhLast);
    out->pendingVersion = getU64(in + kPhPending);
    out->epoch = getU32(in + kPhEpoch);
    out->batchNum = getU32(in + kPhBatchNum);
}

PacketCheck checkPacket(const uint8_t *data, uint64_t avail)
{
    PacketCheck c;
    if (avail < PXLG_PACKET_HEADER_LEN) {
        c.state = PacketState::Truncated;
        return c;
    }
    if (memcmp(data, kPacketMagic, 4) != 0) {
        bool allZero = true;
        // Fifty-two zero bytes count as the end of the data; a single non-zero byte among them
        // makes it BadMagic instead.
        for (uint32_t i = 0; i < PXLG_PACKET_HEADER_LEN && allZero; i++) {
            allZero = data[i] == 0;
        }
        c.state = allZero ? PacketState::Truncated : PacketState::BadMagic;
        return c;
    }
    parsePacketHeader(data, &c.header);
    const PacketHeader &h = c.header;
    // The lower bound of 64 keeps the subtractions of the confirmation length below from wrapping,
    // and the upper bound keeps the checksum and record walk inside the buffer.
    if (h.packetLength < PXLG_PACKET_MIN_LEN || h.packetLength > avail) {
        c.state = PacketState::BadLength;
        return c;
    }
    if (crcWithZeroField(data, h.packetLength - PXLG_CONFIRM_LEN, kPhChecksum) != h.packetChecksum) {
        c.state = PacketState::BadChecksum;
        return c;
    }
    // Records must fill the packet exactly, each inside it.
    uint32_t end = h.packetLength - PXLG_CONFIRM_LEN;
    uint32_t r = PXLG_PACKET_HEADER_LEN;
    bool ok = h.batchNum > 0;
    for (uint32_t i = 0; ok && i < h.batchNum; i++) {
        if (r + PXLG_RECORD_HEAD_LEN > end) {
            ok = false;
            break;
        }
        uint32_t total = getU32(data + r + 4);
        uint32_t psize = getU32(data + r + 16);
        // Comparing total with the space left avoids a sum that could wrap. In a 100-byte packet
        // end is 88, so one record with total 36 and psize 16 moves r from 52 to exactly 88. With
        // total 30 and psize 10, r stops at 82 and the packet is refused.
        if (total < PXLG_RECORD_HEAD_LEN || psize != total - PXLG_RECORD_HEAD_LEN || total > end - r) {
            ok = false;
            break;
        }
        r += total;
    }
    if (!ok || r != end) {
        c.state = PacketState::BadRecords;
        return c;
    }
    const uint8_t *conf = data + end;
    c.confirmVersion = getU64(conf);
    c.confirmChecksumOk = confirmChecksumOk(conf);
    // A commit packet is committed whatever its confirmation holds; confirmVersion and
    // confirmChecksumOk are still filled in for the caller.
    if (h.packetType == PACKET_TYPE_COMMIT) {
        c.state = PacketState::Committed;
    } else if (c.confirmVersion == 0 || !c.confirmChecksumOk) {
        c.state = PacketState::Pending;
    } else {
        c.state = PacketState::Committed;
    }
    return c;
}

bool pendingKeptAfter(uint64_t pendingVersion, uint32_t pendingBatchNum, uint64_t newLast)
{
    // A batch of 3 at version 10 covers 10 to 12: it is kept at newLast 11 and dropped at 12. The
    // count test comes first so that an empty batch is not kept.
    return pendingBatchNum > 0 && newLast < pendingVersion + pendingBatchNum - 1;
}

uint32_t findNextValidPacket(const uint8_t *image, uint32_t size, uint32_t from)
{
    return findNextValidPacketBefore(image, size, from, size);
}

uint32_t findNextValidPacketBefore(const uint8_t *image, uint32_t size, uint32_t from, uint32_t limit)
{
    if (image == nullptr) {
        return 0;
    }
    limit = std::min(limit, size);
    // Starting at from + 1 skips the packet at from itself and leaves 0 free to mean none.
    for (uint32_t o = from + 1; o < limit && o + PXLG_PACKET_MIN_LEN <= size;) {
        const void *hit = memchr(image + o, 0x0A, limit - o);
        if (hit == nullptr) {
            return 0;
        }
        o = static_cast<uint32_t>(static_cast<const uint8_t *>(hit) - image);
        // Later hits would lie even closer to the end, so the search can stop here.
        if (o + PXLG_PACKET_MIN_LEN > size) {
            return 0;
        }
        PacketCheck c = checkPacket(image + o, size - o);
        if (c.state == PacketState::Committed || c.state == PacketState::Pending) {
            return o;
        }
        // Moves one byte, not four, because a stray 0x0A just before a packet would otherwise hide
        // its real start.
        o++;
    }
    return 0;
}

const char *packetStateName(PacketState s)
{
    switch (s) {
        case PacketState::Committed:
            return "committed";
        case PacketState::Pending:
            return "pending";
        case PacketState::Truncated:
            return "end of data";
        case PacketState::BadMagic:
            return "wrong packet magic";
        case PacketState::BadLength:
            return "packet length out of range";
        case PacketState::BadChecksum:
            return "packet checksum mismatch";
        case PacketState::BadRecords:
            return "records do not fit the packet";
    }
    return "unknown";
}

}  // namespace pxlg
