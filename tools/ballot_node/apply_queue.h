// The apply of ballot_node on a thread of its own: the library's callback
// hands a value over and returns at once, so hashing it and writing its line
// never hold up the engine. Values are applied in the order handed over.
#ifndef VORN_TOOLS_BALLOT_NODE_APPLY_QUEUE_H
#define VORN_TOOLS_BALLOT_NODE_APPLY_QUEUE_H

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "tools/ballot_node/apply_file.h"

namespace ballot_node {

class ApplyQueue {
public:
    using Release = void (*)(void *);
    // Starts the thread; the file must be open and outlive the queue.
    // onApplied, when given, is called on the thread after each value.
    explicit ApplyQueue(ApplyFile &file, std::function<void()> onApplied = {});
    // Applies what is still queued, then stops.
    ~ApplyQueue();
    ApplyQueue(const ApplyQueue &) = delete;
    ApplyQueue &operator=(const ApplyQueue &) = delete;

    // Takes the value; release frees it once its line is written.
    void push(uint64_t version, void *value, uint32_t size, Release release);
    // Waits until everything handed over so far is written; false when a
    // write failed.
    bool flush();
    // The last version written to the file.
    uint64_t lastVersion() const;

private:
    struct Item {
        uint64_t version;
        void *value;
        uint32_t size;
        Release release;
    };
    void run();

    ApplyFile &file_;
    std::function<void()> onApplied_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable doneCv_;
    std::deque<Item> items_;
    uint64_t pushed_ = 0;
    uint64_t applied_ = 0;
    uint64_t lastVersion_ = 0;
    bool broken_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace ballot_node

#endif
