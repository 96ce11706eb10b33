// User-space kernel facilities: allocation, spin locks that count what is held,
// and the jiffies a test sets.
#include "kernel_patches/env/kp_user.h"

#include "kernel_patches/env/kp_ratelimit.h"

#include <atomic>

unsigned long jiffies;
extern "C" {
unsigned kp_bucket_generation;
}

namespace {
std::atomic<int> s_locks_held{0};
}

extern "C" {

void *kmalloc(size_t size, gfp_t)
{
	return malloc(size);
}

void *kzalloc(size_t size, gfp_t)
{
	return calloc(1, size);
}

void kfree(const void *p)
{
	free(const_cast<void *>(p));
}

void spin_lock_init(spinlock_t *lock)
{
	pthread_mutex_init(&lock->mutex, nullptr);
}

void spin_lock(spinlock_t *lock)
{
	pthread_mutex_lock(&lock->mutex);
	// Counted once the mutex is held, and uncounted in spin_unlock() before it is released, so a
	// thread still waiting for a lock does not show in the count.
	s_locks_held.fetch_add(1);
}

void spin_unlock(spinlock_t *lock)
{
	s_locks_held.fetch_sub(1);
	pthread_mutex_unlock(&lock->mutex);
}

int kp_user_locks_held(void)
{
	return s_locks_held.load();
}

void kp_user_reset(void)
{
	jiffies = 0;
	// Buckets primed before this, static ones included, are now stale and refill at their next
	// kp_bucket_take().
	kp_bucket_generation++;
	s_locks_held.store(0);
}

}
