// Atomic counters over one 64-bit word.
#include "platform/atomic.h"

namespace {

// Every read-modify-write below goes through here. The builtin returns the value after the
// addition, which the return and test variants rely on.
s64 addFetch(atomic_t *v, s64 n) { return __atomic_add_fetch(&v->counter, n, __ATOMIC_ACQ_REL); }

}  // namespace

extern "C" {

void atomic_set(atomic_t *v, s32 value) { __atomic_store_n(&v->counter, static_cast<s64>(value), __ATOMIC_RELAXED); }
s64 atomic_read(const atomic_t *v) { return __atomic_load_n(&v->counter, __ATOMIC_RELAXED); }
void atomic_add(s32 n, atomic_t *v) { (void)addFetch(v, n); }
// Widening before negating matters for the smallest s32: its negation, 2147483648, fits only in 64
// bits.
void atomic_sub(s32 n, atomic_t *v) { (void)addFetch(v, -static_cast<s64>(n)); }
s64 atomic_add_return(s32 n, atomic_t *v) { return addFetch(v, n); }
s64 atomic_sub_return(s32 n, atomic_t *v) { return addFetch(v, -static_cast<s64>(n)); }
s32 atomic_sub_and_test(s32 n, atomic_t *v) { return addFetch(v, -static_cast<s64>(n)) == 0 ? 1 : 0; }
void atomic_inc(atomic_t *v) { (void)addFetch(v, 1); }
void atomic_dec(atomic_t *v) { (void)addFetch(v, -1); }
// Going through u32 keeps the low 32 bits, so a counter of 0x100000000 returns 0.
s32 atomic_inc_return(atomic_t *v) { return static_cast<s32>(static_cast<u32>(addFetch(v, 1))); }
s32 atomic_dec_return(atomic_t *v) { return static_cast<s32>(static_cast<u32>(addFetch(v, -1))); }
// Compares the whole 64-bit value, not the truncated one.
s32 atomic_inc_and_test(atomic_t *v) { return addFetch(v, 1) == 0 ? 1 : 0; }
s32 atomic_dec_and_test(atomic_t *v) { return addFetch(v, -1) == 0 ? 1 : 0; }

}  // extern "C"
