// The outgoing link to one peer process: a queue of frames and a sender thread
// that connects (again, with back-off, when the peer goes away) and writes the
// frames in order. Callers only queue, so a send never waits on the network.
#ifndef VORN_OUTSIDE_NODEFABRIC_TRANSPORT_PEER_H
#define VORN_OUTSIDE_NODEFABRIC_TRANSPORT_PEER_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "outside/nodefabric/node_config.h"
#include "outside/nodefabric/rpm_message.h"
#include "outside/nodefabric/transport_frame.h"

using FabricClock = std::chrono::steady_clock;

struct OutFrame {
    FrameHeader header;
    std::shared_ptr<MsgRecord> owner;  // keeps the payload alive (shared by duplicates)
    const u8 *body = nullptr;          // header.length bytes
    FabricClock::time_point sendAt{};  // not before (delay rules)
    FabricClock::time_point expires = FabricClock::time_point::max();  // dropped unsent after
    bool reorder = false;
};

class PeerLink {
public:
    PeerLink(const NodeEndpoint &endpoint, u16 sid, const FrameHeader &hello, size_t maxFrames);
    ~PeerLink();
    PeerLink(const PeerLink &) = delete;
    PeerLink &operator=(const PeerLink &) = delete;

    // Queues a frame; false when the queue is full.
    bool enqueue(OutFrame &&frame);
    // Number of times a connection was made (tests watch reconnects).
    u64 connects() const;
    // Waits until every queued frame is written or the deadline passes.
    void drain(FabricClock::time_point deadline);

private:
    void run();
    bool connectLocked(std::unique_lock<std::mutex> &lock);
    void dropExpiredLocked(FabricClock::time_point now);

    const NodeEndpoint endpoint_;
    const u16 sid_;
    const FrameHeader hello_;
    const size_t maxFrames_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<OutFrame> queue_;
    size_t queuedBytes_ = 0;
    bool stop_ = false;
    bool writing_ = false;
    int fd_ = -1;
    u64 connects_ = 0;
    std::chrono::milliseconds backoff_{0};
    FabricClock::time_point reorderHeldSince_{};
    std::thread thread_;
};

#endif
