// The byte format of the consensus log files: the file header, packets of
// value records and the commit confirmation that ends each packet, with the
// checks a reader makes of them.
//
// Layout (little-endian, field by field): a 28-byte file header at offset 0,
// then packets back to back. A packet is a 52-byte header, its records (a
// 20-byte head and the value each) and a 12-byte commit confirmation that the
// packet checksum does not cover, so it can be completed in place.
#ifndef VORN_BALLOT_PAXOS_LOG_FORMAT_H
#define VORN_BALLOT_PAXOS_LOG_FORMAT_H

#include <stdbool.h>
#include <stdint.h>

#define PXLG_FILE_HEADER_LEN 28U
#define PXLG_PACKET_HEADER_LEN 52U
#define PXLG_RECORD_HEAD_LEN 20U
#define PXLG_CONFIRM_LEN 12U
#define PXLG_PACKET_MIN_LEN (PXLG_PACKET_HEADER_LEN + PXLG_CONFIRM_LEN)

typedef enum PACKET_TYPE_E {
    PACKET_TYPE_COMMIT = 0,
    PACKET_TYPE_COMPOSITE = 1,
} PACKET_TYPE_E;

namespace pxlg {

// A packet starts with these four bytes.
constexpr uint8_t kPacketMagic[4] = {0x0A, 0x0A, 0x0A, 0x0A};

// Packet header field offsets.
constexpr uint32_t kPhLength = 4;
constexpr uint32_t kPhChecksum = 8;
constexpr uint32_t kPhType = 12;
constexpr uint32_t kPhDataOffset = 16;
constexpr uint32_t kPhFirst = 20;
constexpr uint32_t kPhLast = 28;
constexpr uint32_t kPhPending = 36;
constexpr uint32_t kPhEpoch = 44;
constexpr uint32_t kPhBatchNum = 48;

// Decoded packet header.
struct PacketHeader {
    uint32_t packetLength = 0;
    uint32_t packetChecksum = 0;
    uint32_t packetType = 0;
    uint32_t packetDataOffset = 0;
    uint64_t firstCommittedVersion = 0;
    uint64_t lastCommittedVersion = 0;
    uint64_t pendingVersion = 0;
    uint32_t epoch = 0;
    uint32_t batchNum = 0;
};

enum class PacketState {
    Committed,      // checksums pass and the batch is committed
    Pending,        // accepted batch: no confirmation yet, or a torn one
    Truncated,      // fewer bytes left than a packet header, or all zero
    BadMagic,
    BadLength,      // below the minimum or running past the data
    BadChecksum,
    BadRecords,     // records do not fit the packet
};

struct PacketCheck {
    PacketState state = PacketState::Truncated;
    PacketHeader header;
    uint64_t confirmVersion = 0;
    bool confirmChecksumOk = false;
};

void buildFileHeader(uint8_t out[PXLG_FILE_HEADER_LEN], uint64_t firstCommittedVersion);
// 0 good, 1 wrong magic, 2 wrong checksum.
int checkFileHeader(const uint8_t *in);
void buildConfirm(uint8_t out[PXLG_CONFIRM_LEN], uint64_t confirmVersion);
bool confirmChecksumOk(const uint8_t *in);
void parsePacketHeader(const uint8_t *in, PacketHeader *out);
// Checks the packet starting at data[0]; avail is the number of bytes left.
PacketCheck checkPacket(const uint8_t *data, uint64_t avail);
// Whether a pending batch stays once committed packets reach newLast: until
// they reach its end, its tail is still only accepted here.
bool pendingKeptAfter(uint64_t pendingVersion, uint32_t pendingBatchNum, uint64_t newLast);
// Offset of the first well-formed packet after from, or 0 when none.
uint32_t findNextValidPacket(const uint8_t *image, uint32_t size, uint32_t from);
// The same, for packets starting before limit (a packet may run past it).
uint32_t findNextValidPacketBefore(const uint8_t *image, uint32_t size, uint32_t from, uint32_t limit);
const char *packetStateName(PacketState s);

}  // namespace pxlg

#endif
