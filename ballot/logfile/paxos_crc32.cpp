/*
 * Computes a record's CRC-32C in three runs, feeding four zero bytes in place of the checksum
 * field, so the record itself need not be changed or copied.
 */
#include "ballot/logfile/paxos_crc32.h"

#include "platform/crc32c.h"

namespace paxos_crc {

uint32_t crcWithZeroField(const uint8_t *buf, uint32_t len, uint32_t fieldOffset)
{
    static const uint8_t zeros[4] = {0, 0, 0, 0};
    if (buf == nullptr || fieldOffset + 4 > len) {
        return crc32c(buf, len);
    }
    uint32_t crc = 0xFFFFFFFFU;
    crc = crc32cContinue(crc, buf, fieldOffset);
    crc = crc32cContinue(crc, zeros, 4);
    crc = crc32cContinue(crc, buf + fieldOffset + 4, len - fieldOffset - 4);
    return ~crc;
}

}  // namespace paxos_crc
