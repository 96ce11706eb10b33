#include "outside/nodefabric/transport_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "outside/nodefabric/fabric_log.h"
#include "outside/nodefabric/transport_seam.h"
#include "outside/nodefabric/transport_socket.h"
#include "platform/log.h"

namespace {

constexpr u32 kFirstBackoffMs = 10;
constexpr u32 kMaxBackoffMs = 1000;
std::atomic<u32> g_firstBackoffMs{kFirstBackoffMs};
std::atomic<u32> g_maxBackoffMs{kMaxBackoffMs};
// A frame held back for reordering waits at most this long for a successor.
constexpr std::chrono::milliseconds kReorderWait{20};
constexpr size_t kMaxQueuedBytes = 512u * 1024u * 1024u;
// One write takes at most this many frames and, beyond its first frame, this
// many bytes.
constexpr size_t kBatchFrames = 128;
constexpr size_t kBatchBytes = 1024u * 1024u;
// A frame following the last write this closely is one of a stream: it goes
// to the sender thread, so that the frames coming meanwhile gather into its
// next write instead of each costing a write (and the reader a wake-up) of
// its own. A lone frame, or one answering a round trip, comes later than
// this and is written by its caller at once.
constexpr std::chrono::microseconds kBurstGap{5};

size_t wireSize(const OutFrame &f)
{
    return FRAME_HEADER_LEN + (f.body != nullptr ? f.header.length : 0);
}

// The vectors of a frame's bytes not yet written; head must outlive them.
int frameVectors(const OutFrame &f, u8 *head, struct iovec *iov)
{
    encodeFrameHeader(f.header, head);
    int n = 0;
    size_t skip = f.sent;
    if (skip < FRAME_HEADER_LEN) {
        iov[n].iov_base = head + skip;
        iov[n].iov_len = FRAME_HEADER_LEN - skip;
        ++n;
        skip = 0;
    } else {
        skip -= FRAME_HEADER_LEN;
    }
    if (f.body != nullptr && f.header.length > skip) {
        iov[n].iov_base = const_cast<u8 *>(f.body) + skip;
        iov[n].iov_len = f.header.length - skip;
        ++n;
    }
    return n;
}

bool writeHello(int fd, const FrameHeader &h)
{
    u8 head[FRAME_HEADER_LEN];
    encodeFrameHeader(h, head);
    struct iovec iov{head, sizeof(head)};
    return writeAllVec(fd, &iov, 1);
}

// Writes what the socket takes of the frame now without waiting; the bytes
// written.
size_t writeNoWait(int fd, const OutFrame &f)
{
    u8 head[FRAME_HEADER_LEN];
    struct iovec iov[2];
    int count = frameVectors(f, head, iov);
    return writeVecNoWait(fd, iov, count);
}

}  // namespace

void fabricSetBackoffMs(u32 firstMs, u32 maxMs)
{
    g_firstBackoffMs = firstMs == 0 ? kFirstBackoffMs : firstMs;
    g_maxBackoffMs = maxMs == 0 ? kMaxBackoffMs : maxMs;
}

PeerLink::PeerLink(const NodeEndpoint &endpoint, u16 sid, const FrameHeader &hello, size_t maxFrames,
                   HangUpWatch watch)
    : endpoint_(endpoint), sid_(sid), hello_(hello), maxFrames_(maxFrames), watch_(std::move(watch)),
      burstGap_(kBurstGap), thread_([this] { run(); })
{
}

// A peer that went away (perhaps a new process holds its address now) is
// the sender thread's to handle: the frame waits for the next connection.
// A Unix-domain write to a closed peer fails by itself; a TCP write would
// vanish into a connection the peer has ended, so that end is looked for
// first: in the watcher's flag where the connection is watched, otherwise
// by asking the socket.
bool PeerLink::peerGoneLocked() const
{
    if (endpoint_.kind != NodeEndpointKind::TCP) {
        return false;
    }
    return gone_ != nullptr ? gone_->load(std::memory_order_acquire) : peerHasClosed(fd_);
}

PeerLink::~PeerLink()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
        if (fd_ >= 0) {
            shutdown(fd_, SHUT_RDWR);  // a write blocked on a stalled peer returns
        }
    }
    cv_.notify_all();
    roomCv_.notify_all();
    thread_.join();
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool PeerLink::enqueue(OutFrame &&frame)
{
    std::unique_lock<std::mutex> lock(mu_);
    if (stop_ || queue_.size() >= maxFrames_ || queuedBytes_ + frame.header.length > kMaxQueuedBytes) {
        return false;
    }
    FabricClock::time_point now = FabricClock::now();
    if (queue_.empty() && !writing_ && fd_ >= 0 && !frame.reorder && frame.sendAt <= now &&
        now - lastWrite_ >= burstGap_ && tryWriteNow(lock, frame)) {
        return true;
    }
    queuedBytes_ += frame.header.length;
    if (frame.sent > 0) {
        queue_.push_front(std::move(frame));  // its rest goes before anything queued meanwhile
    } else {
        queue_.push_back(std::move(frame));
    }
    lock.unlock();
    cv_.notify_all();
    return true;
}

// The caller's own write, made without the lock and without waiting; true
// when the whole frame went out. Otherwise frame.sent tells how much did.
bool PeerLink::tryWriteNow(std::unique_lock<std::mutex> &lock, OutFrame &frame)
{
    int fd = fd_;
    bool closed = peerGoneLocked();
    writing_ = true;
    lock.unlock();
    size_t n = closed ? 0 : writeNoWait(fd, frame);
    lock.lock();
    writing_ = false;
    counts_.byCaller += closed ? 0 : 1;
    frame.sent = n;
    if (n == wireSize(frame)) {
        lastWrite_ = FabricClock::now();
        if (!queue_.empty()) {
            cv_.notify_all();  // frames queued meanwhile
        }
        roomCv_.notify_all();
        return true;
    }
    return false;
}

bool PeerLink::waitForRoom(FabricClock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mu_);
    return roomCv_.wait_until(lock, deadline, [this] { return stop_ || queue_.size() < maxFrames_; }) && !stop_;
}

void PeerLink::drain(FabricClock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mu_);
    roomCv_.wait_until(lock, deadline, [this] { return queue_.empty() && !writing_; });
}

void PeerLink::finish(FabricClock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mu_);
    bool written = roomCv_.wait_until(lock, deadline, [this] { return queue_.empty() && !writing_; });
    if (!written || fd_ < 0 || endpoint_.kind != NodeEndpointKind::UNIX_DIR) {
        return;
    }
    // A Unix-socket peer believes this process's hello only after seeing that
    // the process listening as the sender is the one that connected; so the
    // caller keeps its socket until the peer has read up to the end written
    // here and ended the connection (it never sends on it), or the deadline.
    shutdown(fd_, SHUT_WR);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - FabricClock::now()).count();
        if (left <= 0) {
            return;
        }
        pollfd p{fd_, POLLIN | POLLRDHUP, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n != 0 && !(n < 0 && errno == EINTR)) {
            return;
        }
    }
}

u64 PeerLink::connects() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return connects_;
}

u64 PeerLink::failedConnects() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return failedConnects_;
}

pid_t PeerLink::listenerPid() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return listener_;
}

void PeerLink::peerIsBack()
{
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0) {
        peerBack_ = true;
        cv_.notify_all();
    }
}

PeerLink::WriteCounts PeerLink::writeCounts() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return counts_;
}

void PeerLink::setBurstGap(std::chrono::microseconds gap)
{
    std::lock_guard<std::mutex> lock(mu_);
    burstGap_ = gap;
}

void PeerLink::setWriteHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(mu_);
    writeHook_ = std::move(hook);
}

void PeerLink::dropExpiredLocked(FabricClock::time_point now)
{
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->expires <= now && it->sent == 0) {
            queuedBytes_ -= it->header.length;
            it = queue_.erase(it);
        } else {
            ++it;
        }
    }
    roomCv_.notify_all();
}

void PeerLink::closeLocked()
{
    ::close(fd_);
    fd_ = -1;
    listener_ = 0;
    gone_.reset();
}

// Connects without holding the lock; on failure waits out the back-off.
bool PeerLink::connectLocked(std::unique_lock<std::mutex> &lock)
{
    lock.unlock();
    int fd = connectToEndpoint(endpoint_, sid_);
    if (fd >= 0 && !writeHello(fd, hello_)) {
        ::close(fd);
        fd = -1;
    }
    lock.lock();
    if (fd >= 0) {
        fd_ = fd;
        ++connects_;
        ucred cred{};
        socklen_t clen = sizeof(cred);
        listener_ = endpoint_.kind == NodeEndpointKind::UNIX_DIR &&
                            getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) == 0 && clen == sizeof(cred)
                        ? cred.pid
                        : 0;
        if (endpoint_.kind == NodeEndpointKind::TCP && watch_) {
            auto gone = std::make_shared<std::atomic<bool>>(false);
            if (watch_(fd, gone)) {
                gone_ = std::move(gone);
            }
        }
        backoff_ = std::chrono::milliseconds(0);
        lastWrite_ = FabricClock::now();
        return true;
    }
    std::chrono::milliseconds first(g_firstBackoffMs.load()), most(g_maxBackoffMs.load());
    backoff_ = std::min(backoff_.count() == 0 ? first : backoff_ * 2, most);
    ++failedConnects_;
    // A peer that restarts while the back-off has grown long is heard from
    // (it connects here) well before the wait ends; its answers would
    // otherwise wait out up to the whole back-off.
    cv_.wait_for(lock, backoff_, [this] { return stop_ || peerBack_; });
    if (peerBack_) {
        peerBack_ = false;
        backoff_ = std::chrono::milliseconds(0);
    }
    dropExpiredLocked(FabricClock::now());
    return false;
}

// Takes the ready frames at the front of the queue and writes them in one
// go. On failure the frames not begun go back to the front for the next
// connection; a half-written one is lost and its request ends in its
// time-out.
void PeerLink::writeBatch(std::unique_lock<std::mutex> &lock)
{
    FabricClock::time_point now = FabricClock::now();
    std::vector<OutFrame> batch;
    size_t bytes = 0;
    while (!queue_.empty() && batch.size() < kBatchFrames) {
        OutFrame &f = queue_.front();
        if (!batch.empty() && (f.reorder || f.sendAt > now || f.expires <= now || bytes + wireSize(f) > kBatchBytes)) {
            break;
        }
        bytes += wireSize(f);
        queuedBytes_ -= f.header.length;
        batch.push_back(std::move(f));
        queue_.pop_front();
    }
    roomCv_.notify_all();
    int fd = fd_;
    writing_ = true;
    ++counts_.byThread;
    lock.unlock();
    if (writeHook_) {
        writeHook_();
    }
    std::vector<u8> heads(batch.size() * FRAME_HEADER_LEN);
    std::vector<struct iovec> iov(batch.size() * 2);
    int count = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
        count += frameVectors(batch[i], &heads[i * FRAME_HEADER_LEN], &iov[static_cast<size_t>(count)]);
    }
    size_t written = 0;
    bool ok = writeAllVec(fd, iov.data(), count, &written);
    lock.lock();
    writing_ = false;
    roomCv_.notify_all();
    if (ok) {
        lastWrite_ = FabricClock::now();
        return;
    }
    FABRIC_LOG(DBG_LOG_WARNING, "connection to sid %u lost, reconnecting", sid_);
    closeLocked();
    // Which frames went out whole, which one broke, which never began.
    size_t done = written;
    size_t i = 0;
    for (; i < batch.size(); ++i) {
        size_t left = wireSize(batch[i]) - batch[i].sent;
        if (done < left) {
            break;
        }
        done -= left;
    }
    if (i < batch.size() && (done > 0 || batch[i].sent > 0)) {
        ++i;  // half-written: lost
    }
    if (stop_) {
        return;
    }
    for (size_t j = batch.size(); j > i; --j) {
        queuedBytes_ += batch[j - 1].header.length;
        queue_.push_front(std::move(batch[j - 1]));
    }
}

void PeerLink::run()
{
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
        if (writing_) {
            cv_.wait(lock, [this] { return stop_ || !writing_; });
            continue;
        }
        if (queue_.empty()) {
            if (fd_ < 0) {
                cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                continue;
            }
            // A link with nothing to send closes itself before the peer's idle
            // limit could cut it under a frame on its way.
            FabricClock::time_point idleEnd = lastWrite_ + std::chrono::milliseconds(fabricIdleWaitMs() / 4);
            cv_.wait_until(lock, idleEnd, [this] { return stop_ || !queue_.empty(); });
            if (!stop_ && queue_.empty() && !writing_ && FabricClock::now() >= idleEnd &&
                FabricClock::now() >= lastWrite_ + std::chrono::milliseconds(fabricIdleWaitMs() / 4)) {
                closeLocked();
            }
            continue;
        }
        if (fd_ < 0) {
            connectLocked(lock);
            continue;
        }
        FabricClock::time_point now = FabricClock::now();
        OutFrame &front = queue_.front();
        if (front.sent == 0) {
            if (front.expires <= now) {
                queuedBytes_ -= front.header.length;
                queue_.pop_front();
                roomCv_.notify_all();
                continue;
            }
            if (front.sendAt > now) {
                cv_.wait_until(lock, front.sendAt, [this] { return stop_; });
                continue;
            }
            if (front.reorder) {
                if (queue_.size() >= 2) {
                    // The held frame goes right after its successor, which is
                    // not held back in turn.
                    front.reorder = false;
                    queue_[1].reorder = false;
                    std::swap(queue_[0], queue_[1]);
                    continue;
                }
                if (reorderHeldSince_ == FabricClock::time_point{}) {
                    reorderHeldSince_ = now;
                }
                if (now - reorderHeldSince_ < kReorderWait) {
                    cv_.wait_for(lock, kReorderWait, [this] { return stop_ || queue_.size() >= 2; });
                    continue;
                }
                front.reorder = false;
            }
            reorderHeldSince_ = FabricClock::time_point{};
            if (peerHasClosed(fd_)) {
                // The peer went away (perhaps a new process holds its address
                // now): the frame waits for the next connection.
                closeLocked();
                continue;
            }
        }
        writeBatch(lock);
    }
}
