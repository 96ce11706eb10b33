#include "server/storage/exec/req_processor_writers.h"

#include <algorithm>
#include <system_error>

#include "server/proto/vorn_log.h"
#include "server/storage/sql/wal_hook.h"

namespace {

// Writers a write processor runs side by side at most; more databases with
// queued writes wait for a writer to be free.
constexpr size_t kDbWritersMax = 8;
// Packages a writer runs before its database queues for a writer again, so
// that a busy database cannot keep others waiting for a free one.
constexpr u32 kWriterBurst = 16;

}  // namespace

DbWriters::DbWriters(ReqProcessor *processor, u16 index, RunPackage run, AnswerPackage answer, TakePackage take)
    : processor_(processor), index_(index), run_(run), answer_(answer), take_(take)
{
}

DbWriters::~DbWriters() { stop(); }

bool DbWriters::start()
{
    std::lock_guard<std::mutex> guard(mu_);
    try {
        answerer_ = std::thread(&DbWriters::answerLoop, this);
    } catch (const std::system_error &) {
        return false;
    }
    return spawn();
}

void DbWriters::answerLoop()
{
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        toAnswer_.wait(lock, [this] { return answererStops_ || !answers_.empty(); });
        if (answers_.empty()) {
            return;  // stopping, and every package is answered
        }
        VornReqPackage *package = answers_.front();
        answers_.pop_front();
        answering_ = true;
        lock.unlock();
        answer_(processor_, package);
        lock.lock();
        answering_ = false;
        settled_.notify_all();
    }
}

void DbWriters::answerInOrder(VornReqPackage *package)
{
    {
        std::unique_lock<std::mutex> lock(mu_);
        settled_.wait(lock, [this] { return answered(); });
    }
    answer_(processor_, package);
}

// A new writer counts as idle from here: it takes work in its first hold of
// the lock.
bool DbWriters::spawn()
{
    try {
        threads_.emplace_back(&DbWriters::writerLoop, this);
    } catch (const std::system_error &) {
        return false;
    }
    ++idle_;
    return true;
}

// While paused or stopping, only packages already taken out of a queue run.
bool DbWriters::mayRun() const { return takenWaiting_ > 0 || (!paused_ && !stopping_ && !ready_.empty()); }

void DbWriters::push(Item item)
{
    ready_.push_back(item);
    if (item.taken != nullptr) {
        ++takenWaiting_;
    }
}

bool DbWriters::seenByWriter(s32 dbId)
{
    std::lock_guard<std::mutex> guard(mu_);
    auto held = held_.find(dbId);
    if (held == held_.end()) {
        return false;
    }
    held->second = true;
    return true;
}

void DbWriters::dispatch(const std::vector<s32> &dbIds)
{
    for (s32 dbId : dbIds) {
        if (seenByWriter(dbId)) {
            continue;
        }
        // Only this thread hands databases out, so none can be held since.
        VornReqPackage *first = take_(processor_, dbId);
        if (first == nullptr) {
            continue;
        }
        std::lock_guard<std::mutex> guard(mu_);
        held_.emplace(dbId, false);
        push(Item{dbId, first});
        // A writer woken but not yet running still counts as idle until it
        // takes its item, in the same hold of the lock.
        while (ready_.size() > idle_ && threads_.size() < kDbWritersMax) {
            if (!spawn()) {
                VORN_LOG_WARN("VORN server processor(%u) has no thread for another writer.", index_);
                break;
            }
        }
        work_.notify_one();
    }
}

void DbWriters::writerLoop()
{
    // A writer's commits leave their checkpoints to the checkpoint thread.
    deferWalCheckpoints(true);
    std::unique_lock<std::mutex> lock(mu_);
    for (bool first = true;; first = false) {
        if (!first) {
            ++idle_;
        }
        work_.wait(lock, [this] { return stopping_ || mayRun(); });
        --idle_;
        if (!mayRun()) {
            return;  // stopping, and nothing taken waits
        }
        auto it = ready_.begin();
        if (paused_ || stopping_) {
            it = std::find_if(ready_.begin(), ready_.end(), [](const Item &i) { return i.taken != nullptr; });
        }
        Item item = *it;
        ready_.erase(it);
        if (item.taken != nullptr) {
            --takenWaiting_;
        }
        ++busy_;
        writeDb(lock, item);
        --busy_;
        settled_.notify_all();
    }
}

// A database's packages, one transaction each and in version order, until
// its queue is empty, its burst is spent or the writers pause. Called and
// returns with the lock held.
void DbWriters::writeDb(std::unique_lock<std::mutex> &lock, Item item)
{
    lock.unlock();
    VornReqPackage *package = item.taken;
    for (u32 n = 0;;) {
        if (package == nullptr) {
            package = take_(processor_, item.dbId);
        }
        if (package == nullptr) {
            lock.lock();
            auto held = held_.find(item.dbId);
            if (held->second) {
                // Handed out while this writer held it: its queue is looked
                // at again before it is let go.
                held->second = false;
                lock.unlock();
                continue;
            }
            held_.erase(held);
            return;
        }
        if (run_(processor_, package)) {
            lock.lock();
            answers_.push_back(package);
            toAnswer_.notify_one();
        } else {
            answerInOrder(package);
            lock.lock();
        }
        package = nullptr;
        if (++n >= kWriterBurst || paused_ || stopping_) {
            // Still held: whoever takes it next looks at its queue anyway.
            held_[item.dbId] = false;
            push(Item{item.dbId, nullptr});
            return;
        }
        lock.unlock();
    }
}

void DbWriters::pause()
{
    std::unique_lock<std::mutex> lock(mu_);
    paused_ = true;
    settled_.wait(lock, [this] { return busy_ == 0 && takenWaiting_ == 0 && answered(); });
}

void DbWriters::resume()
{
    {
        std::lock_guard<std::mutex> guard(mu_);
        paused_ = false;
    }
    work_.notify_all();
}

void DbWriters::stop()
{
    {
        std::lock_guard<std::mutex> guard(mu_);
        stopping_ = true;
    }
    work_.notify_all();
    for (std::thread &t : threads_) {
        t.join();
    }
    threads_.clear();
    {
        std::lock_guard<std::mutex> guard(mu_);
        answererStops_ = true;
    }
    toAnswer_.notify_all();
    if (answerer_.joinable()) {
        answerer_.join();
    }
}
