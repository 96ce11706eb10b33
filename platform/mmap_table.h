// Process-wide table of shared file mappings (at most 32).
#ifndef VORN_PLATFORM_MMAP_TABLE_H
#define VORN_PLATFORM_MMAP_TABLE_H

#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZULT_MMAP_MAX 32

// Maps length bytes of fd at offset, shared, with the given protection, and
// records the mapping. A descriptor open for writing whose file ends at or
// before offset + length is first grown to reach one byte past it; existing
// bytes are never changed. Null on failure or when the table is full.
void *ZULT_mmap(int fd, int protection, u64 offset, u64 length);
// Unmaps a recorded mapping: 0, or -1 when no entry has that address.
int ZULT_munmap(void *address);

#ifdef __cplusplus
}
#endif

#endif
