// A file-system layer over SQLite's default one that counts the closes of
// main database files running at once. Once armed, each such close waits a
// short, bounded time for another to begin, so closes made in turn are seen
// as one at a time and closes made side by side as several (once two were
// seen at once, no close waits any more).
#ifndef VORN_SERVER_STORAGE_CLOSE_METER_VFS_TEST_SUPPORT_H
#define VORN_SERVER_STORAGE_CLOSE_METER_VFS_TEST_SUPPORT_H

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace storage_test {

class CloseMeterVfs {
public:
    // Becomes the default file-system layer of connections opened from now on.
    CloseMeterVfs()
    {
        real_ = sqlite3_vfs_find(nullptr);
        vfs_ = *real_;
        vfs_.zName = "vorn_close_meter";
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        vfs_.pAppData = this;
        vfs_.xOpen = open;
        vfs_.pNext = nullptr;
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~CloseMeterVfs()
    {
        disarm();
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(real_, 1);
    }
    CloseMeterVfs(const CloseMeterVfs &) = delete;
    CloseMeterVfs &operator=(const CloseMeterVfs &) = delete;

    void arm()
    {
        std::lock_guard<std::mutex> guard(lock_);
        armed_ = true;
        most_ = 0;
    }
    void disarm()
    {
        std::lock_guard<std::mutex> guard(lock_);
        armed_ = false;
        changed_.notify_all();
    }
    // The most main-file closes seen running at once while armed.
    int most()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return most_;
    }

private:
    // The layer's file: the default layer's file follows it in the same block.
    struct File {
        sqlite3_file base;
        CloseMeterVfs *owner;
        bool mainDb;
        sqlite3_file *real() { return reinterpret_cast<sqlite3_file *>(this + 1); }
    };
    static File *of(sqlite3_file *f) { return reinterpret_cast<File *>(f); }

    static int open(sqlite3_vfs *vfs, const char *name, sqlite3_file *f, int flags, int *outFlags)
    {
        auto *self = static_cast<CloseMeterVfs *>(vfs->pAppData);
        File *file = of(f);
        file->owner = self;
        file->mainDb = (flags & SQLITE_OPEN_MAIN_DB) != 0;
        file->real()->pMethods = nullptr;
        int rc = self->real_->xOpen(self->real_, name, file->real(), flags, outFlags);
        f->pMethods = file->real()->pMethods != nullptr ? &kMethods : nullptr;
        return rc;
    }
    static int close(sqlite3_file *f)
    {
        File *file = of(f);
        bool metered = file->mainDb && file->owner->enter();
        int rc = file->real()->pMethods->xClose(file->real());
        if (metered) {
            file->owner->leave();
        }
        return rc;
    }
    bool enter()
    {
        std::unique_lock<std::mutex> guard(lock_);
        if (!armed_) {
            return false;
        }
        running_++;
        most_ = std::max(most_, running_);
        changed_.notify_all();
        (void)changed_.wait_for(guard, std::chrono::milliseconds(150), [this] { return most_ >= 2 || !armed_; });
        return true;
    }
    void leave()
    {
        std::lock_guard<std::mutex> guard(lock_);
        running_--;
    }

#define VORN_META_FWD(name, ...) of(f)->real()->pMethods->name(of(f)->real(), ##__VA_ARGS__)
    static constexpr sqlite3_io_methods kMethods = {
        3,
        close,
        [](sqlite3_file *f, void *b, int n, sqlite3_int64 o) { return VORN_META_FWD(xRead, b, n, o); },
        [](sqlite3_file *f, const void *b, int n, sqlite3_int64 o) { return VORN_META_FWD(xWrite, b, n, o); },
        [](sqlite3_file *f, sqlite3_int64 s) { return VORN_META_FWD(xTruncate, s); },
        [](sqlite3_file *f, int flags) { return VORN_META_FWD(xSync, flags); },
        [](sqlite3_file *f, sqlite3_int64 *s) { return VORN_META_FWD(xFileSize, s); },
        [](sqlite3_file *f, int l) { return VORN_META_FWD(xLock, l); },
        [](sqlite3_file *f, int l) { return VORN_META_FWD(xUnlock, l); },
        [](sqlite3_file *f, int *r) { return VORN_META_FWD(xCheckReservedLock, r); },
        [](sqlite3_file *f, int op, void *a) { return VORN_META_FWD(xFileControl, op, a); },
        [](sqlite3_file *f) { return VORN_META_FWD(xSectorSize); },
        [](sqlite3_file *f) { return VORN_META_FWD(xDeviceCharacteristics); },
        [](sqlite3_file *f, int p, int s, int e, void volatile **o) { return VORN_META_FWD(xShmMap, p, s, e, o); },
        [](sqlite3_file *f, int o, int n, int fl) { return VORN_META_FWD(xShmLock, o, n, fl); },
        [](sqlite3_file *f) { VORN_META_FWD(xShmBarrier); },
        [](sqlite3_file *f, int d) { return VORN_META_FWD(xShmUnmap, d); },
        [](sqlite3_file *f, sqlite3_int64 o, int a, void **p) { return VORN_META_FWD(xFetch, o, a, p); },
        [](sqlite3_file *f, sqlite3_int64 o, void *p) { return VORN_META_FWD(xUnfetch, o, p); },
    };
#undef VORN_META_FWD

    sqlite3_vfs *real_ = nullptr;
    sqlite3_vfs vfs_ {};
    std::mutex lock_;
    std::condition_variable changed_;
    bool armed_ = false;
    int running_ = 0;
    int most_ = 0;
};

}  // namespace storage_test

#endif
