// The store object the monitor process hosts: the current block, merged from
// the writes of the servers, optionally kept in a file across restarts, and
// served over the transport.
#ifndef VORN_OUTSIDE_DIRTYFLAGS_DIRTY_FLAG_STORE_H
#define VORN_OUTSIDE_DIRTYFLAGS_DIRTY_FLAG_STORE_H

#include <mutex>
#include <string>

#include "outside/dirtyflags/dirtyflags.h"

class DirtyFlagStore {
public:
    // persistPath: file that keeps the block; empty keeps it in memory only.
    explicit DirtyFlagStore(std::string persistPath = "");
    ~DirtyFlagStore();
    DirtyFlagStore(const DirtyFlagStore &) = delete;
    DirtyFlagStore &operator=(const DirtyFlagStore &) = delete;

    // Reads the kept block. An absent file is an empty block and 0; a file
    // that is not a valid block gives -1, *err, and leaves the block empty.
    int load(std::string *err);

    // Puts every non-zero byte of update into the block. -1 (and no change)
    // when a byte is not 0, 1 or 2, or the block cannot be kept in its file.
    int merge(const VORN_DIRTY_FLAG_VALID_S &update, VORN_DIRTY_FLAG_VALID_S *after = nullptr);

    VORN_DIRTY_FLAG_VALID_S current() const;

    // Answers store requests on the current messaging endpoint. Writes are
    // taken from server processes (sid = the configuration's server sid) of
    // nodes 0 to 7 only. One store serves per process. 0 or -1.
    int serve();
    void stopServing();

private:
    int persist(const VORN_DIRTY_FLAG_VALID_S &block, std::string *err) const;

    mutable std::mutex mu_;
    VORN_DIRTY_FLAG_VALID_S block_{};
    std::string path_;
    bool serving_ = false;
};

// True when every byte of the block is 0, 1 or 2.
bool dirtyFlagBlockValid(const VORN_DIRTY_FLAG_VALID_S &block);

#endif
