#include "outside/nodefabric/transport_peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include "outside/nodefabric/fabric_log.h"
#include "outside/nodefabric/transport_socket.h"
#include "platform/log.h"

namespace {

constexpr std::chrono::milliseconds kFirstBackoff{10};
constexpr std::chrono::milliseconds kMaxBackoff{1000};
// A frame held back for reordering waits at most this long for a successor.
constexpr std::chrono::milliseconds kReorderWait{20};
constexpr size_t kMaxQueuedBytes = 512u * 1024u * 1024u;

bool writeFrame(int fd, const FrameHeader &h, const u8 *body, size_t *written = nullptr)
{
    u8 head[FRAME_HEADER_LEN];
    encodeFrameHeader(h, head);
    struct iovec iov[2];
    iov[0].iov_base = head;
    iov[0].iov_len = sizeof(head);
    iov[1].iov_base = const_cast<u8 *>(body);
    iov[1].iov_len = body != nullptr ? h.length : 0;
    return writeAllVec(fd, iov, 2, written);
}

}  // namespace

PeerLink::PeerLink(const NodeEndpoint &endpoint, u16 sid, const FrameHeader &hello, size_t maxFrames)
    : endpoint_(endpoint), sid_(sid), hello_(hello), maxFrames_(maxFrames), thread_([this] { run(); })
{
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
    thread_.join();
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool PeerLink::enqueue(OutFrame &&frame)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_ || queue_.size() >= maxFrames_ || queuedBytes_ + frame.header.length > kMaxQueuedBytes) {
            return false;
        }
        queuedBytes_ += frame.header.length;
        queue_.push_back(std::move(frame));
    }
    cv_.notify_all();
    return true;
}

void PeerLink::drain(FabricClock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, deadline, [this] { return queue_.empty() && !writing_; });
}

u64 PeerLink::connects() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return connects_;
}

void PeerLink::dropExpiredLocked(FabricClock::time_point now)
{
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->expires <= now) {
            queuedBytes_ -= it->header.length;
            it = queue_.erase(it);
        } else {
            ++it;
        }
    }
}

// Connects without holding the lock; on failure waits out the back-off.
bool PeerLink::connectLocked(std::unique_lock<std::mutex> &lock)
{
    lock.unlock();
    int fd = connectToEndpoint(endpoint_, sid_);
    if (fd >= 0 && !writeFrame(fd, hello_, nullptr)) {
        ::close(fd);
        fd = -1;
    }
    lock.lock();
    if (fd >= 0) {
        fd_ = fd;
        ++connects_;
        backoff_ = std::chrono::milliseconds(0);
        return true;
    }
    backoff_ = backoff_.count() == 0 ? kFirstBackoff : std::min(backoff_ * 2, kMaxBackoff);
    cv_.wait_for(lock, backoff_, [this] { return stop_; });
    dropExpiredLocked(FabricClock::now());
    return false;
}

void PeerLink::run()
{
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
        if (queue_.empty()) {
            cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            continue;
        }
        if (fd_ < 0) {
            connectLocked(lock);
            continue;
        }
        FabricClock::time_point now = FabricClock::now();
        OutFrame &front = queue_.front();
        if (front.expires <= now) {
            queuedBytes_ -= front.header.length;
            queue_.pop_front();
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
            // The peer went away (perhaps a new process holds its address now):
            // the frame waits for the next connection.
            ::close(fd_);
            fd_ = -1;
            continue;
        }
        OutFrame frame = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= frame.header.length;
        int fd = fd_;
        writing_ = true;
        lock.unlock();
        size_t written = 0;
        bool ok = writeFrame(fd, frame.header, frame.body, &written);
        lock.lock();
        writing_ = false;
        cv_.notify_all();
        if (!ok) {
            FABRIC_LOG(DBG_LOG_WARNING, "connection to sid %u lost, reconnecting", sid_);
            ::close(fd_);
            fd_ = -1;
            if (written == 0 && !stop_) {
                // Nothing of it went out: it goes first over the next connection.
                queuedBytes_ += frame.header.length;
                queue_.push_front(std::move(frame));
                continue;
            }
            // A half-written frame is lost; the request behind it ends in its
            // time-out.
        }
        frame.owner.reset();
    }
}
