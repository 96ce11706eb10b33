// The ways the platform's CRC-32C is computed, each continuing a running
// value as crc32cContinue does. crc32cContinue takes the processor's
// instruction where it has one and the table method elsewhere; both are
// here so that tests hold each against the bit-by-bit definition.
#ifndef VORN_PLATFORM_CRC32C_METHODS_H
#define VORN_PLATFORM_CRC32C_METHODS_H

#include <cstddef>

#include "platform/types.h"

// Eight tables, eight bytes a step.
u32 crc32cContinueTable(u32 crc, const unsigned char *p, size_t length);
// The processor's CRC-32C instruction; only when crc32cHasInstruction().
u32 crc32cContinueInstruction(u32 crc, const unsigned char *p, size_t length);
bool crc32cHasInstruction();

#endif
