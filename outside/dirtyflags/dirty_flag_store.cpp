/*
 * Keeps a small table of flags, valued 0 to 2 by row and node, in memory and in a text file, and
 * serves it to other nodes by message. A request reaches the handler, which finds the serving
 * store through one process-wide pointer, checks operation, length and sender, and merges the
 * update. The merge writes the file before it changes memory, and the answer carries a result and
 * the block. Loading replaces the block in memory, so it belongs before serving; a mutex guards
 * the block.
 */
#include "outside/dirtyflags/dirty_flag_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "outside/nodefabric/nodefabric.h"
#include "platform/byte_order.h"

namespace {

// The one store that requests go to, null while none serves. It is atomic because the handler
// reads it without taking a lock.
std::atomic<DirtyFlagStore *> s_serving{nullptr};

// Disposes of the request on both paths: without memory for a reply it is freed here and no answer
// goes out, otherwise it is handed on with the reply. The reply is the result in four bytes, then
// the flags row after row; with eight nodes, row 1 node 2 lies at byte 4 + 8 + 2 = 14.
void answer(void *req, u32 result, const VORN_DIRTY_FLAG_VALID_S &block)
{
    void *reply = allocRemoteProcessMsg(DIRTY_FLAG_ANSWER_LEN);
    if (reply == nullptr) {
        freeRemoteProcessMsg(req);
        return;
    }
    u8 *p = static_cast<u8 *>(reply);
    putU32(p, result);
    for (u32 row = 0; row < CLS_MON_DIRTY_ROW_NUM; ++row) {
        for (u32 node = 0; node < CLS_MON_DIRTY_NODE_NUM; ++node) {
            p[4 + row * CLS_MON_DIRTY_NODE_NUM + node] = block.flagBitMap[row][node];
        }
    }
    replyAsycRpmACK(req, reply, DIRTY_FLAG_ANSWER_LEN);
}

// Writers are the database servers of the member nodes, told apart by the
// head of their message, never by what the body claims.
bool writerAllowed(const RPM_INFO_S &info)
{
    FabricEndpoint *ep = currentFabric();
    return ep != nullptr && info.sNid < CLS_MON_DIRTY_NODE_NUM && info.sSid == ep->config()->serverSid;
}

// Each path either frees msg or passes it to answer() once, so msg must not be touched after
// either. Refusals still carry the current block.
void onStoreRequest(void *msg)
{
    DirtyFlagStore *store = s_serving.load();
    RPM_INFO_S info{};
    if (store == nullptr || getRpmInfo(msg, &info) != 0) {
        freeRemoteProcessMsg(msg);
        return;
    }
    if (info.rpmOpCode == DIRTY_FLAG_OP_GET) {
        answer(msg, DIRTY_FLAG_RESULT_OK, store->current());
        return;
    }
    // The exact length is required before the body is read, as the copy below takes a fixed number
    // of bytes from msg.
    if (info.rpmOpCode != DIRTY_FLAG_OP_SET || info.rpmLen != CLS_MON_DIRTY_FLAG_LEN) {
        answer(msg, DIRTY_FLAG_RESULT_BAD_REQUEST, store->current());
        return;
    }
    if (!writerAllowed(info)) {
        answer(msg, DIRTY_FLAG_RESULT_BAD_SENDER, store->current());
        return;
    }
    VORN_DIRTY_FLAG_VALID_S update{};
    const u8 *p = static_cast<const u8 *>(msg);
    for (u32 row = 0; row < CLS_MON_DIRTY_ROW_NUM; ++row) {
        for (u32 node = 0; node < CLS_MON_DIRTY_NODE_NUM; ++node) {
            update.flagBitMap[row][node] = p[row * CLS_MON_DIRTY_NODE_NUM + node];
        }
    }
    VORN_DIRTY_FLAG_VALID_S after{};
    // merge() also fails when the file cannot be written, so BAD_VALUE covers that case too. after
    // is filled only on success, hence current() for the rest.
    u32 result = store->merge(update, &after) == 0 ? DIRTY_FLAG_RESULT_OK : DIRTY_FLAG_RESULT_BAD_VALUE;
    answer(msg, result, result == DIRTY_FLAG_RESULT_OK ? after : store->current());
}

} // namespace

// persist() relies on this range: it writes each flag as a single digit.
bool dirtyFlagBlockValid(const VORN_DIRTY_FLAG_VALID_S &block)
{
    for (const auto &row : block.flagBitMap) {
        for (u8 b : row) {
            if (b > 2) {
                return false;
            }
        }
    }
    return true;
}

DirtyFlagStore::DirtyFlagStore(std::string persistPath) : path_(std::move(persistPath)) {}

DirtyFlagStore::~DirtyFlagStore() { stopServing(); }

// Starts from an all-zero block, which stays in place when there is no path, no file yet (both
// answer 0) or an error (-1 with err filled, so err must not be null).
int DirtyFlagStore::load(std::string *err)
{
    std::lock_guard<std::mutex> lock(mu_);
    block_ = {};
    if (path_.empty()) {
        return 0;
    }
    int fd = open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return 0;
        }
        *err = path_ + ": " + strerror(errno);
        return -1;
    }
    // A full file is 3 * (8 + 1) = 27 bytes, so one read has room to show extra rows. A failed
    // read gives an empty text, refused below as not a block.
    char buf[128];
    ssize_t n = read(fd, buf, sizeof(buf));
    close(fd);
    // Three lines of eight digits, one line a row.
    std::istringstream in(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
    // Parsed aside and copied to block_ at the end, so a bad third row cannot leave the first two
    // loaded.
    VORN_DIRTY_FLAG_VALID_S read{};
    std::string line;
    for (u32 row = 0; row < CLS_MON_DIRTY_ROW_NUM; ++row) {
        if (!std::getline(in, line) || line.size() != CLS_MON_DIRTY_NODE_NUM) {
            *err = path_ + " is not a dirty-flag block";
            return -1;
        }
        for (u32 node = 0; node < CLS_MON_DIRTY_NODE_NUM; ++node) {
            char c = line[node];
            if (c < '0' || c > '2') {
                *err = path_ + " holds a flag that is not 0, 1 or 2";
                return -1;
            }
            read.flagBitMap[row][node] = static_cast<u8>(c - '0');
        }
    }
    if (std::getline(in, line) && !line.empty()) {
        *err = path_ + " has more than three rows";
        return -1;
    }
    block_ = read;
    return 0;
}

// Writes a new file beside the old one and renames it over, so a reader of path_ finds the old
// block or the new one, not a half-written one. merge() calls it with mu_ held, which keeps two
// writers in this store off the same temporary name.
int DirtyFlagStore::persist(const VORN_DIRTY_FLAG_VALID_S &block, std::string *err) const
{
    if (path_.empty()) {
        return 0;
    }
    std::string text;
    for (const auto &row : block.flagBitMap) {
        for (u8 b : row) {
            text.push_back(static_cast<char>('0' + b));
        }
        text.push_back('\n');
    }
    std::string tmp = path_ + ".new";
    // A leftover from an interrupted write would make the O_EXCL open fail.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        *err = tmp + ": " + strerror(errno);
        return -1;
    }
    // fsync comes before the rename, so the name does not move to data still unwritten. The close
    // below runs even after a failed write.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path_.c_str()) != 0) {
        *err = path_ + ": " + strerror(errno);
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

// Zero in the update means "leave as is": a stored 1 stays 1 under 0 and becomes 2 under 2, so a
// merge cannot bring a flag back to 0.
int DirtyFlagStore::merge(const VORN_DIRTY_FLAG_VALID_S &update, VORN_DIRTY_FLAG_VALID_S *after)
{
    if (!dirtyFlagBlockValid(update)) {
        return -1;
    }
    // Held across the file write, so concurrent merges build on each other and reach file and
    // memory in the same order.
    std::lock_guard<std::mutex> lock(mu_);
    VORN_DIRTY_FLAG_VALID_S next = block_;
    for (u32 row = 0; row < CLS_MON_DIRTY_ROW_NUM; ++row) {
        for (u32 node = 0; node < CLS_MON_DIRTY_NODE_NUM; ++node) {
            if (update.flagBitMap[row][node] != 0) {
                next.flagBitMap[row][node] = update.flagBitMap[row][node];
            }
        }
    }
    // The block changes only once it is safely kept: a writer told "stored"
    // must find it after a restart of the monitor.
    std::string err;
    if (persist(next, &err) != 0) {
        return -1;
    }
    block_ = next;
    if (after != nullptr) {
        *after = next;
    }
    return 0;
}

VORN_DIRTY_FLAG_VALID_S DirtyFlagStore::current() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return block_;
}

// Takes the pointer before registering, so the first request already finds its store, and gives it
// back if registering fails. A repeat call on the serving store answers 0, a second store gets -1.
int DirtyFlagStore::serve()
{
    DirtyFlagStore *expected = nullptr;
    if (!s_serving.compare_exchange_strong(expected, this)) {
        return expected == this ? 0 : -1;
    }
    if (registerRPMHandleFuncByPID(DIRTY_FLAG_STORE_PID, onStoreRequest) != 0) {
        s_serving.store(nullptr);
        return -1;
    }
    serving_ = true;
    return 0;
}

void DirtyFlagStore::stopServing()
{
    if (!serving_) {
        return;
    }
    // Unregistered first, then the pointer is cleared, the reverse of serve(). The exchange clears
    // it only if it still names this store.
    unRegisterRPMHandleFuncByPID(DIRTY_FLAG_STORE_PID);
    serving_ = false;
    DirtyFlagStore *self = this;
    s_serving.compare_exchange_strong(self, nullptr);
}
