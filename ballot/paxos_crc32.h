// Checksums and little-endian field access for the log store's on-disk records.
// Every stored checksum is the CRC-32C of its record taken with the checksum
// field itself set to zero.
#ifndef VORN_BALLOT_PAXOS_CRC32_H
#define VORN_BALLOT_PAXOS_CRC32_H

#include <cstddef>
#include <cstdint>

namespace paxos_crc {

// CRC-32C of len bytes of buf with the 4 bytes at fieldOffset counted as zero.
uint32_t crcWithZeroField(const uint8_t *buf, uint32_t len, uint32_t fieldOffset);

inline void putU32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

inline void putU64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

inline uint32_t getU32(const uint8_t *p)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) {
        v = (v << 8) | p[i];
    }
    return v;
}

inline uint64_t getU64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) {
        v = (v << 8) | p[i];
    }
    return v;
}

}  // namespace paxos_crc

#endif
