/*
 * A worker thread calls remove_ once at start and then whenever the applied version is every_ past
 * removedAt_, with mu_ free during the call; applied() just records the version and wakes it.
 */
#include "tools/ballot_node/log_remover.h"

namespace ballot_node {

LogRemover::LogRemover(uint64_t every, uint64_t startVersion, std::function<void()> remove)
    : every_(every == 0 ? 1 : every), remove_(std::move(remove)), applied_(startVersion), removedAt_(startVersion),
      thread_([this] { run(); })
{
}

LogRemover::~LogRemover()
{
    {
        std::lock_guard<std::mutex> l(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void LogRemover::applied(uint64_t version)
{
    bool due;
    {
        std::lock_guard<std::mutex> l(mu_);
        // Going back below removedAt_ would wrap the unsigned difference and trigger a removal.
        applied_ = version > applied_ ? version : applied_;
        due = applied_ - removedAt_ >= every_;
    }
    if (due) {
        cv_.notify_one();
    }
}

uint64_t LogRemover::removals() const
{
    std::lock_guard<std::mutex> l(mu_);
    return removals_;
}

void LogRemover::run()
{
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
        cv_.wait(l, [this] { return stop_ || startRemoval_ || applied_ - removedAt_ >= every_; });
        // Stopping wins over a removal that is due.
        if (stop_) {
            return;
        }
        startRemoval_ = false;
        // Taken before the call, so versions applied meanwhile count toward the next one.
        removedAt_ = applied_;
        l.unlock();
        remove_();
        l.lock();
        removals_++;
    }
}

}  // namespace ballot_node
