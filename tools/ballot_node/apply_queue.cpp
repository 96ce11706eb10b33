/*
 * Values pass from the caller to one worker thread through a queue guarded by mu_. push() adds an
 * item, run() appends its line to the apply file and releases it with mu_ free, and flush()
 * compares the counts of items in and out.
 */
#include "tools/ballot_node/apply_queue.h"

#include <string_view>

namespace ballot_node {

ApplyQueue::ApplyQueue(ApplyFile &file, std::function<void()> onApplied)
    : file_(file), onApplied_(std::move(onApplied)), lastVersion_(file.lastVersion()), thread_([this] { run(); })
{
}

ApplyQueue::~ApplyQueue()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void ApplyQueue::push(uint64_t version, void *value, uint32_t size, Release release)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        items_.push_back(Item{version, value, size, release});
        ++pushed_;
    }
    cv_.notify_one();
}

bool ApplyQueue::flush()
{
    std::unique_lock<std::mutex> lock(mu_);
    // Fixed here, so later pushes do not prolong the wait.
    uint64_t target = pushed_;
    doneCv_.wait(lock, [&] { return applied_ >= target; });
    return !broken_;
}

uint64_t ApplyQueue::lastVersion() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return lastVersion_;
}

void ApplyQueue::run()
{
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        cv_.wait(lock, [this] { return stop_ || !items_.empty(); });
        // Stopping waits for an empty queue, so the destructor's join covers the remaining writes.
        if (items_.empty()) {
            return;
        }
        Item item = items_.front();
        items_.pop_front();
        lock.unlock();
        std::string_view s(static_cast<const char *>(item.value), item.size);
        bool ok = file_.append({item.version, valueHash(s), valueId(s)});
        item.release(item.value);
        lock.lock();
        // Stays set after one failure; the item still counts as applied, or flush() would hang.
        broken_ = broken_ || !ok;
        if (ok) {
            lastVersion_ = item.version;
        }
        // The hook may call lastVersion(), which locks mu_ itself.
        if (onApplied_) {
            lock.unlock();
            onApplied_();
            lock.lock();
        }
        // Counted only after its hook ran, so a flush also waits for that.
        ++applied_;
        doneCv_.notify_all();
    }
}

}  // namespace ballot_node
