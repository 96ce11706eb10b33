#include "server/storage/background_call.h"

#include "platform/thread.h"

BackgroundCall::BackgroundCall(std::function<void()> call) : call_(std::move(call)) {}

BackgroundCall::~BackgroundCall() { waitIdle(); }

void BackgroundCall::request()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (running_) {
            again_ = true;
            return;
        }
        running_ = true;
    }
    if (ZULT_CreateThread(threadMain, this, nullptr) != 0) {
        runWhileAsked();
    }
}

void BackgroundCall::waitIdle()
{
    std::unique_lock<std::mutex> guard(lock_);
    idle_.wait(guard, [this] { return !running_; });
}

void *BackgroundCall::threadMain(void *self)
{
    static_cast<BackgroundCall *>(self)->runWhileAsked();
    return nullptr;
}

void BackgroundCall::runWhileAsked()
{
    std::unique_lock<std::mutex> guard(lock_);
    do {
        again_ = false;
        guard.unlock();
        call_();
        guard.lock();
    } while (again_);
    running_ = false;
    // Notified under the lock: a waiter may destroy this object as soon as it
    // sees the flag down, and must not find the condition in use.
    idle_.notify_all();
}
