// The mapping table: entries stay packed, a removal moves the last entry into
// the freed place. Entries change only under the spin lock; the unmap itself
// happens after the lock is released.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/mmap_table.h"

namespace {

struct MapEntry {
    void *address;
    u64 length;
};

struct MapTable {
    MapTable() { pthread_spin_init(&lock, PTHREAD_PROCESS_PRIVATE); }
    pthread_spinlock_t lock;
    MapEntry entries[ZULT_MMAP_MAX] = {};
    u32 used = 0;
};

MapTable &table()
{
    static MapTable t;
    return t;
}

// Makes the file reach past offset + length. The probe read must succeed; a
// writable descriptor on a file too short gets one zero byte at offset +
// length, which grows the file without touching what is already there.
bool probe(int fd, u64 offset, u64 length)
{
    u64 end = offset + length;
    unsigned char byte = 0;
    if (pread(fd, &byte, 1, static_cast<off_t>(end)) < 0) {
        return false;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) != O_RDWR) {
        return true;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return false;
    }
    if (static_cast<u64>(st.st_size) > end) {
        return true;
    }
    byte = 0;
    return pwrite(fd, &byte, 1, static_cast<off_t>(end)) == 1;
}

}  // namespace

extern "C" {

void *ZULT_mmap(int fd, int protection, u64 offset, u64 length)
{
    if (fd < 0 || length == 0) {
        return nullptr;
    }
    if (!probe(fd, offset, length)) {
        return nullptr;
    }
    void *addr = mmap(nullptr, length, protection, MAP_SHARED, fd, static_cast<off_t>(offset));
    if (addr == MAP_FAILED) {
        return nullptr;
    }
    MapTable &t = table();
    pthread_spin_lock(&t.lock);
    bool full = t.used >= ZULT_MMAP_MAX;
    if (!full) {
        t.entries[t.used] = {addr, length};
        t.used++;
    }
    pthread_spin_unlock(&t.lock);
    if (full) {
        (void)munmap(addr, length);
        return nullptr;
    }
    return addr;
}

int ZULT_munmap(void *address)
{
    MapTable &t = table();
    u64 length = 0;
    bool found = false;
    pthread_spin_lock(&t.lock);
    for (u32 i = 0; i < t.used; ++i) {
        if (t.entries[i].address == address) {
            length = t.entries[i].length;
            t.used--;
            t.entries[i] = t.entries[t.used];
            t.entries[t.used] = {};
            found = true;
            break;
        }
    }
    pthread_spin_unlock(&t.lock);
    if (!found) {
        return -1;
    }
    (void)munmap(address, length);
    return 0;
}

}  // extern "C"
