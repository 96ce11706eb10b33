/*
 * Per-line token buckets counted in jiffies, for log lines that can repeat per
 * I/O or per event: the bucket fills by one token a jiffy up to its capacity and
 * starts full; a line passes when the bucket holds the line's cost, which it then
 * spends; a refused line is counted as missed. A cost equal to the capacity
 * gives the "a line empties it" form.
 */
#ifndef KP_RATELIMIT_H
#define KP_RATELIMIT_H

#include "kernel_patches/env/kp_env.h"

struct kp_bucket {
	unsigned long last;
	u64 tokens;
	u64 missed;
	bool primed;
	unsigned generation;
};

/* A logic test starts every case with full buckets: kp::reset() moves the
 * generation on, and a bucket of an older one starts again. Always 0 in the
 * kernel. */
#ifdef __KERNEL__
#define kp_bucket_generation 0u
#else
#ifdef __cplusplus
extern "C" unsigned kp_bucket_generation;
#else
extern unsigned kp_bucket_generation;
#endif
#endif

static inline bool kp_bucket_take(struct kp_bucket *b, u64 capacity, u64 cost)
{
	unsigned long now = jiffies;
	if (!b->primed || b->generation != kp_bucket_generation) {
		b->primed = true;
		b->generation = kp_bucket_generation;
		b->tokens = capacity;
		b->missed = 0;
	} else {
		u64 filled = b->tokens + (u64)(now - b->last);
		b->tokens = filled > capacity ? capacity : filled;
	}
	b->last = now;
	if (b->tokens >= cost) {
		b->tokens -= cost;
		return true;
	}
	b->missed++;
	return false;
}

/* DBG_Log through a bucket: the line is written only when the bucket lets it. */
#define KP_LOG_LIMITED(bucket, capacity, cost, mid, level, cls, ...)               \
	do {                                                                       \
		if (kp_bucket_take((bucket), (capacity), (cost)))                  \
			DBG_Log((mid), (level), __func__, __LINE__, (cls), __VA_ARGS__); \
	} while (0)

#endif
