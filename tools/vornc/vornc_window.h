// Requests kept in flight from one thread, their outcomes said in the order
// the requests were given. A stream of writes then runs at the rate the
// cluster takes them instead of one round trip per request. Two requests
// that touch one key are never in flight together: the later waits for the
// earlier's answer, so the server applies them in the given order. A request
// the server answered busy is sent once more when its turn comes (and holds
// its keys until then).
#ifndef VORN_TOOLS_VORNC_VORNC_WINDOW_H
#define VORN_TOOLS_VORNC_VORNC_WINDOW_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/types.h"
#include "tools/vornc/vornc_client.h"

namespace vornc {

// What became of one request: 0 with the reply, VORNC_TIMEOUT when no answer
// came in time, VORNC_ERROR when it could not be sent.
struct Outcome {
    s32 result = VORNC_ERROR;
    Reply reply;
};

class RequestWindow {
public:
    using Done = std::function<void(Outcome)>;
    struct Hooks {
        // Sends request `index` (again, when retried): done is called once,
        // on any thread; false when it could not be sent (done is not called).
        std::function<bool(size_t index, Done done)> start;
        // Whether an outcome asks for the request to be sent once more.
        std::function<bool(const Outcome &)> again;
        // Says request `index`'s outcome: in index order, on the adding thread.
        std::function<void(size_t index, const Outcome &)> say;
    };

    RequestWindow(size_t width, Hooks hooks);
    RequestWindow(const RequestWindow &) = delete;
    RequestWindow &operator=(const RequestWindow &) = delete;
    // Says what is still open first.
    ~RequestWindow();

    // The next request (its index counts the requests added before it),
    // touching keys; sent once fewer than width are unanswered and no
    // earlier request of one of its keys waits for an answer or a new send. A request that needs
    // no sending (send false) is said in its turn with an empty outcome.
    void add(std::vector<std::string> keys, bool send = true);
    // Waits for every request and says each.
    void finish();

    // How many times a busy answer is sent again at most.
    static constexpr unsigned kMaxTries = 100;

private:
    struct Entry {
        std::vector<std::string> keys;
        bool answered = false;
        unsigned tries = 0;
        Outcome outcome;
    };

    void start(size_t index, const std::shared_ptr<Entry> &entry);
    // Under mu_.
    bool blocked(const std::vector<std::string> &keys);
    // Waits for the oldest open request's answer and says it, or sends it
    // again when the answer asks for that.
    void sayOldest();
    // Says the oldest requests already answered, without waiting.
    void sayAnswered();

    const size_t width_;
    Hooks hooks_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Entry>> open_;  // added and not said, oldest first
    size_t firstIndex_ = 0;                    // index of open_.front()
    size_t unanswered_ = 0;
};

}  // namespace vornc

#endif
