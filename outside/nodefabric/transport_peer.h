// The outgoing link to one peer process: a queue of frames and a sender thread
// that connects (again, with back-off, when the peer goes away) and writes the
// frames in order, many in one call. When nothing is queued or being written,
// the caller writes its frame itself without waiting (the socket would
// block: the rest is left to the sender thread), so a send never waits on the
// network and usually costs no thread hand-off. Frames coming in a stream,
// right after the last write, are left to the sender thread, which gathers
// them into few writes.
#ifndef VORN_OUTSIDE_NODEFABRIC_TRANSPORT_PEER_H
#define VORN_OUTSIDE_NODEFABRIC_TRANSPORT_PEER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/types.h>

#include "outside/nodefabric/node_config.h"
#include "outside/nodefabric/rpm_message.h"
#include "outside/nodefabric/transport_frame.h"

using FabricClock = std::chrono::steady_clock;

struct OutFrame {
    FrameHeader header;
    MsgPtr owner;                      // holds the payload (a duplicate holds its own copy)
    const u8 *body = nullptr;          // header.length bytes
    FabricClock::time_point sendAt{};  // not before (delay rules)
    FabricClock::time_point expires = FabricClock::time_point::max();  // dropped unsent after
    bool reorder = false;
    size_t sent = 0;  // bytes of head and body already written
};

// Asks for a new connection to be watched for its end (see
// InboundLoop::watchHangUp); false when nobody can watch it.
using HangUpWatch = std::function<bool(int fd, std::shared_ptr<std::atomic<bool>> gone)>;

class PeerLink {
public:
    PeerLink(const NodeEndpoint &endpoint, u16 sid, const FrameHeader &hello, size_t maxFrames,
             HangUpWatch watch = nullptr);
    ~PeerLink();
    PeerLink(const PeerLink &) = delete;
    PeerLink &operator=(const PeerLink &) = delete;

    // Queues a frame (or writes it at once); false when the queue is full.
    bool enqueue(OutFrame &&frame);
    // Waits until the queue has room for a frame or the deadline passes;
    // true when it has room.
    bool waitForRoom(FabricClock::time_point deadline);
    // Number of times a connection was made (tests watch reconnects).
    u64 connects() const;
    // Number of connects that failed and were followed by a back-off.
    u64 failedConnects() const;
    // The process that listened where the link's open Unix-socket
    // connection was made, as the kernel told it; 0 when there is none.
    pid_t listenerPid() const;
    // The peer was heard from (it connected to this process): a link
    // waiting out its back-off connects at once.
    void peerIsBack();
    // Waits until every queued frame is written or the deadline passes.
    void drain(FabricClock::time_point deadline);
    // The link's last act: drains, then, on a Unix socket, ends the sending
    // side and waits (until the deadline) for the peer to have read it all
    // and ended the connection. Nothing may be sent after it.
    void finish(FabricClock::time_point deadline);

    // Writes made so far by callers themselves and by the sender thread.
    struct WriteCounts {
        u64 byCaller = 0;
        u64 byThread = 0;
    };
    WriteCounts writeCounts() const;
    // A frame following the last write more closely than this is left to the
    // sender thread (see kBurstGap); tests widen or close the gap.
    void setBurstGap(std::chrono::microseconds gap);
    // Test seam: runs on the sender thread just before each of its writes,
    // without the lock, so that a test can hold the thread inside a write.
    // Set it before the first frame.
    void setWriteHook(std::function<void()> hook);

private:
    void run();
    bool tryWriteNow(std::unique_lock<std::mutex> &lock, OutFrame &frame);
    void writeBatch(std::unique_lock<std::mutex> &lock);
    bool connectLocked(std::unique_lock<std::mutex> &lock);
    void closeLocked();
    void dropExpiredLocked(FabricClock::time_point now);
    bool peerGoneLocked() const;

    const NodeEndpoint endpoint_;
    const u16 sid_;
    const FrameHeader hello_;
    const size_t maxFrames_;
    const HangUpWatch watch_;
    // Set by the watcher when the peer ends the connection; null when the
    // connection is not watched (its end is then looked for by a system call).
    std::shared_ptr<std::atomic<bool>> gone_;
    mutable std::mutex mu_;
    std::condition_variable cv_;      // the sender thread's wake-ups
    std::condition_variable roomCv_;  // room in the queue, or all written
    std::deque<OutFrame> queue_;
    size_t queuedBytes_ = 0;
    bool stop_ = false;
    bool writing_ = false;
    int fd_ = -1;
    pid_t listener_ = 0;
    u64 connects_ = 0;
    u64 failedConnects_ = 0;
    bool peerBack_ = false;
    std::chrono::milliseconds backoff_{0};
    FabricClock::time_point reorderHeldSince_{};
    FabricClock::time_point lastWrite_{};
    std::chrono::microseconds burstGap_;
    WriteCounts counts_;
    std::function<void()> writeHook_;
    std::thread thread_;
};

#endif
