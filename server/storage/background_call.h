// A call that runs on a thread of its own, off its caller's path. A request
// made while the call runs asks for one more run after it, however many
// requests came meanwhile: nothing asked for is dropped, and runs never pile
// up. Used where the work matters (the allocator's free memory given back to
// the system) but nobody has to wait for it, for example between the start
// priorities of a new master, whose writes wait for each priority to end.
#ifndef VORN_SERVER_STORAGE_BACKGROUND_CALL_H
#define VORN_SERVER_STORAGE_BACKGROUND_CALL_H

#include <condition_variable>
#include <functional>
#include <mutex>

class BackgroundCall {
public:
    explicit BackgroundCall(std::function<void()> call);
    // Waits for the runs asked for.
    ~BackgroundCall();
    BackgroundCall(const BackgroundCall &) = delete;
    BackgroundCall &operator=(const BackgroundCall &) = delete;

    // Returns at once; the call runs soon after on its thread. When no thread
    // can be started, the call runs here instead, so it is never lost.
    void request();
    // Blocks until no run is under way or asked for.
    void waitIdle();

private:
    static void *threadMain(void *self);
    void runWhileAsked();

    std::function<void()> call_;
    std::mutex lock_;
    std::condition_variable idle_;
    bool running_ = false;
    bool again_ = false;
};

#endif
