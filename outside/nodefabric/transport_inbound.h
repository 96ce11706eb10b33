// The receiving side of an endpoint: one epoll loop serves the listening
// socket and every accepted connection, so a connection costs a descriptor
// and a small record, not a thread. The loop has no thread of its own: the
// endpoint's threads take turns driving it, one at a time, so that the thread
// that reads a request can go on to handle it while another takes over the
// loop. A connection must say hello
// within the hello wait and then stay within the idle wait between frames;
// the number of connections is bounded, and when the bound is reached the
// connection idle longest (hello said or not) makes room for a new one, so
// silent connections cannot lock new peers out. One peer (a TCP address, or
// the process behind a Unix socket) holds at most a share of the bound.
// Frames are read in large pieces, head and body in one call where they fit;
// a body larger than the scratch buffer is read straight into its message.
// A thread waiting for an answer may borrow the connection the answer will
// come on and read it itself, so the answer costs no hand-over from the
// thread driving the loop; the loop leaves a lent connection alone.
#ifndef VORN_OUTSIDE_NODEFABRIC_TRANSPORT_INBOUND_H
#define VORN_OUTSIDE_NODEFABRIC_TRANSPORT_INBOUND_H

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>

#include "outside/nodefabric/rpm_message.h"
#include "outside/nodefabric/transport_frame.h"

// What the loop asks of its endpoint; every call comes from the thread
// driving the loop at the time.
class InboundSink {
public:
    virtual ~InboundSink() = default;
    // A new connection from this address: false cuts it before any hello.
    virtual bool admit(const sockaddr_storage &peer) = 0;
    // The first frame head of a connection (decode is decodeFrameHeader's
    // result): false cuts the connection.
    virtual bool acceptHello(int fd, int decode, const FrameHeader &hello) = 0;
    // A later frame head: false cuts the connection.
    virtual bool acceptFrame(const FrameHeader &hello, int decode, const FrameHeader &h) = 0;
    // The record a frame's body is read into and where the body goes in it;
    // nullptr cuts the connection.
    virtual MsgRecord *begin(const FrameHeader &h, u8 *&body) = 0;
    // A whole frame; the sink owns the record from here on.
    virtual void deliver(const FrameHeader &h, MsgRecord *rec) = 0;
};

enum LentWaitResult { LENT_READABLE, LENT_WOKEN, LENT_TIMEOUT, LENT_CLOSED, LENT_STOPPED };

struct InboundLimits {
    size_t maxConnections = 1024;
    // Connections one peer may hold at once; more are refused at accept.
    size_t maxPerPeer = 256;
};

class InboundLoop {
public:
    // Takes the listening socket. nullptr on failure.
    static std::unique_ptr<InboundLoop> start(int listenFd, InboundSink &sink, const InboundLimits &limits,
                                              std::string &error);
    // One turn: waits up to timeoutMs for events and serves them, calling the
    // sink. Only one thread at a time may drive the loop. false once the
    // loop was interrupted (or cannot wait any more): no turn serves again.
    bool turn(int timeoutMs);
    // Ends the turn in progress at once, and every later one. Any thread.
    void interrupt();
    // Lending: the newest connection from process (nid, sid), taken out of
    // the loop for the calling thread; nullptr when there is none, the loop
    // is reading it now, or it is stopping. Any thread. Every frame read on
    // a lent connection goes to the sink as the loop would pass it, from the
    // borrower's thread; the borrower gives the connection back soon.
    struct Conn;
    Conn *lend(u16 nid, u16 sid);
    // Waits up to timeoutMs for the lent connection to have bytes, for
    // wakeFd to be readable (not read here) or for the loop to stop.
    int waitLent(Conn *c, int wakeFd, int timeoutMs);
    // Reads what the lent connection holds now; false when it is unusable
    // (the loop cuts it once it is back).
    bool serveLent(Conn *c);
    void giveBack(Conn *c);
    // Watches a connection this process only writes to: once the peer ends
    // it (or it fails), a turn sets *gone to true. The watch ends with that,
    // or when the descriptor is closed. Any thread; false when it cannot.
    bool watchHangUp(int fd, std::shared_ptr<std::atomic<bool>> gone);
    // Closes every connection (not the listening socket) once every lent
    // one is back. No turn may run.
    ~InboundLoop();
    InboundLoop(const InboundLoop &) = delete;
    InboundLoop &operator=(const InboundLoop &) = delete;

    // True while the accepted connection a frame came on (MsgRecord's
    // connTag) is open. Any thread.
    bool isOpen(u64 connTag) const;

    // Connections open now, those cut by the time-outs or to make room, and
    // those refused because their peer held its share already.
    size_t connections() const;
    u64 idleCuts() const;
    u64 roomCuts() const;
    u64 peerRefusals() const;
    // Watched connections whose peer ended them.
    u64 hangUps() const;

    struct Impl;

private:
    explicit InboundLoop(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

#endif
