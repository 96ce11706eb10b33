// Checksums and little-endian field access for the log store's on-disk records.
// Every stored checksum is the CRC-32C of its record taken with the checksum
// field itself set to zero.
#ifndef VORN_BALLOT_PAXOS_CRC32_H
#define VORN_BALLOT_PAXOS_CRC32_H

#include <cstddef>
#include <cstdint>

#include "platform/byte_order.h"

namespace paxos_crc {

// CRC-32C of len bytes of buf with the 4 bytes at fieldOffset counted as zero.
uint32_t crcWithZeroField(const uint8_t *buf, uint32_t len, uint32_t fieldOffset);

// The records' fields are little-endian, as in every format of the system.
using ::getU32;
using ::getU64;
using ::putU32;
using ::putU64;

}  // namespace paxos_crc

#endif
