// Bit maps over byte arrays: bit n lives in byte n / 8 at weight
// 1 << (n % 8). Not atomic: callers hold their own lock. A null array does
// nothing.
#ifndef VORN_PLATFORM_BITMAP_H
#define VORN_PLATFORM_BITMAP_H

#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

void ZULT_set_bit(u32 n, u8 *bits);
void ZULT_clear_bit(u32 n, u8 *bits);
// The bit's weight (1, 2, 4 ... 128) when set, 0 when clear or bits is null.
u32 ZULT_test_bit(u32 n, const u8 *bits);

#ifdef __cplusplus
}
#endif

#endif
