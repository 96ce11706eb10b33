// CRC-32C (Castagnoli) of the platform: reflected polynomial 0x82F63B78, initial
// value 0xFFFFFFFF, final complement. Used by the debug console and by the
// consensus log files, whose stored checksums depend on it.
#ifndef VORN_PLATFORM_CRC32C_H
#define VORN_PLATFORM_CRC32C_H

#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// CRC of length bytes; 0 for a null buffer or length 0.
u32 crc32c(const void *buffer, u32 length);

// Continues a running value without the initial and final steps, so that a
// checksum can be taken over several pieces: crc32c(ab) ==
// ~crc32cContinue(crc32cContinue(0xFFFFFFFF, a), b). A null buffer or length 0
// returns crc unchanged.
u32 crc32cContinue(u32 crc, const void *buffer, u32 length);

#ifdef __cplusplus
}
#endif

#endif
