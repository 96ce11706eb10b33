// 64-bit atomic counters with 32-bit signed operands (sign-extended).
// Read-modify-write operations are full acquire/release; set and read are
// plain store and load.
#ifndef VORN_PLATFORM_ATOMIC_H
#define VORN_PLATFORM_ATOMIC_H

#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    volatile s64 counter;
} atomic_t;

void atomic_set(atomic_t *v, s32 value);
s64 atomic_read(const atomic_t *v);
void atomic_add(s32 n, atomic_t *v);
void atomic_sub(s32 n, atomic_t *v);
s64 atomic_add_return(s32 n, atomic_t *v);
s64 atomic_sub_return(s32 n, atomic_t *v);
// 1 when the new value is 0, else 0.
s32 atomic_sub_and_test(s32 n, atomic_t *v);
void atomic_inc(atomic_t *v);
void atomic_dec(atomic_t *v);
// The new value truncated to 32 bits.
s32 atomic_inc_return(atomic_t *v);
s32 atomic_dec_return(atomic_t *v);
s32 atomic_inc_and_test(atomic_t *v);
s32 atomic_dec_and_test(atomic_t *v);

#ifdef __cplusplus
}
#endif

#endif
