/*
 * Keeps up to width_ requests on their way at once and reports their outcomes in the order they
 * were added. add queues an entry and starts it, the answer callback marks it under mu_, and
 * sayOldest sends the front entry again or says and removes it. The front is checked, said and
 * popped under separate locks, so add and finish belong to one thread.
 */
#include "tools/vornc/vornc_window.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace vornc {

// A width of 0 would leave blocked() true forever, so it becomes 1.
RequestWindow::RequestWindow(size_t width, Hooks hooks) : width_(std::max<size_t>(width, 1)), hooks_(std::move(hooks))
{
}

// Answer callbacks hold this, so the window waits for them before it goes.
RequestWindow::~RequestWindow() { finish(); }

void RequestWindow::start(size_t index, const std::shared_ptr<Entry> &entry)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        entry->answered = false;
        entry->tries++;
        unanswered_++;
    }
    auto answer = [this, entry](Outcome outcome) {
        std::lock_guard<std::mutex> lock(mu_);
        entry->outcome = std::move(outcome);
        entry->answered = true;
        unanswered_--;
        changed_.notify_all();
    };
    // Called without mu_, as the hook may answer at once. A hook returning false must not also
    // answer, or unanswered_ would drop twice.
    if (!hooks_.start(index, answer)) {
        answer(Outcome{});
    }
}

// The caller holds mu_.
bool RequestWindow::blocked(const std::vector<std::string> &keys)
{
    if (unanswered_ >= width_) {
        return true;
    }
    // An earlier write of one of the keys is still on its way, or will be
    // sent again: this one would overtake it.
    for (const std::shared_ptr<Entry> &e : open_) {
        bool settled = e->answered && !hooks_.again(e->outcome);
        for (const std::string &k : keys) {
            if (!settled && std::find(e->keys.begin(), e->keys.end(), k) != e->keys.end()) {
                return true;
            }
        }
    }
    return false;
}

void RequestWindow::sayOldest()
{
    std::shared_ptr<Entry> oldest;
    {
        std::unique_lock<std::mutex> lock(mu_);
        if (open_.empty()) {
            return;
        }
        oldest = open_.front();
        changed_.wait(lock, [&] { return oldest->answered; });
    }
    // The pause is 5 ms after the first try, 10 ms after the second and at most 100 ms. At
    // kMaxTries the outcome is said as it stands.
    if (oldest->tries < kMaxTries && hooks_.again(oldest->outcome)) {
        // Busy: a short pause that grows with the tries, then again.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<unsigned>(5 * oldest->tries, 100)));
        start(firstIndex_, oldest);
        return;
    }
    hooks_.say(firstIndex_, oldest->outcome);
    std::lock_guard<std::mutex> lock(mu_);
    open_.pop_front();
    firstIndex_++;
}

void RequestWindow::sayAnswered()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (open_.empty() || !open_.front()->answered) {
                return;
            }
        }
        sayOldest();
    }
}

void RequestWindow::add(std::vector<std::string> keys, bool send)
{
    for (;;) {
        sayAnswered();
        std::unique_lock<std::mutex> lock(mu_);
        if (!blocked(keys)) {
            break;
        }
        // Until an answer frees room or the key, or the oldest can be said
        // (or sent again).
        changed_.wait(lock, [&] { return !blocked(keys) || (!open_.empty() && open_.front()->answered); });
    }
    auto entry = std::make_shared<Entry>();
    entry->keys = std::move(keys);
    size_t index = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        open_.push_back(entry);
        // With firstIndex_ 4 and three entries open, the new one is number 6.
        index = firstIndex_ + open_.size() - 1;
        // An entry not sent counts as answered at once but still waits its turn to be said.
        entry->answered = !send;
    }
    if (send) {
        start(index, entry);
    }
    sayAnswered();
}

void RequestWindow::finish()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (open_.empty()) {
                return;
            }
        }
        sayOldest();
    }
}

}  // namespace vornc
