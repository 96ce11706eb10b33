// Removal of ballot_node's old log files as its applied version moves on, on
// a thread of its own: the leader proposes and every member applies without
// waiting for it, and it goes on for as long as the process runs (a member
// that holds after its values, a leader restarted mid-stream).
#ifndef VORN_TOOLS_BALLOT_NODE_LOG_REMOVER_H
#define VORN_TOOLS_BALLOT_NODE_LOG_REMOVER_H

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace ballot_node {

class LogRemover {
public:
    // remove is called on the remover's thread once at start, then each time
    // the applied version has moved every versions on since the last call.
    // The call at start is for a node that is killed or restarted before it
    // has applied every versions: the files an earlier run made unneeded go
    // now rather than pile up run after run.
    LogRemover(uint64_t every, uint64_t startVersion, std::function<void()> remove);
    // Stops the thread; a removal in progress ends first.
    ~LogRemover();
    LogRemover(const LogRemover &) = delete;
    LogRemover &operator=(const LogRemover &) = delete;

    // The applied version is now version; never blocks on a removal.
    void applied(uint64_t version);
    // Removals done so far.
    uint64_t removals() const;

private:
    void run();

    const uint64_t every_;
    std::function<void()> remove_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    uint64_t applied_;
    uint64_t removedAt_;
    uint64_t removals_ = 0;
    bool startRemoval_ = true;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace ballot_node

#endif
