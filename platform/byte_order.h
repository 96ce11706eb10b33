// Little-endian fields of wire and file formats, written and read byte by
// byte: the result does not depend on the host's byte order or on the
// alignment of the buffer. Every format of the system stores its integers
// this way.
#ifndef VORN_PLATFORM_BYTE_ORDER_H
#define VORN_PLATFORM_BYTE_ORDER_H

#include <stddef.h>

#include "platform/types.h"

// The low `bytes` bytes of v at p, least significant first (bytes <= 8).
inline void putLe(u8 *p, u64 v, size_t bytes)
{
    for (size_t i = 0; i < bytes; i++) {
        p[i] = static_cast<u8>(v >> (8 * i));
    }
}

// The `bytes` bytes at p as an unsigned value, least significant first.
inline u64 getLe(const u8 *p, size_t bytes)
{
    u64 v = 0;
    for (size_t i = bytes; i > 0; i--) {
        v = (v << 8) | p[i - 1];
    }
    return v;
}

inline void putU16(u8 *p, u16 v) { putLe(p, v, 2); }
inline void putU32(u8 *p, u32 v) { putLe(p, v, 4); }
inline void putU64(u8 *p, u64 v) { putLe(p, v, 8); }
inline u16 getU16(const u8 *p) { return static_cast<u16>(getLe(p, 2)); }
inline u32 getU32(const u8 *p) { return static_cast<u32>(getLe(p, 4)); }
inline u64 getU64(const u8 *p) { return getLe(p, 8); }

#endif
