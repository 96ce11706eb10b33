#include "server/storage/sql/wal_checkpointer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "server/storage/instance/db_inst.h"
#include "server/storage/storage_log.h"

namespace {

class Checkpointer {
public:
    bool start()
    {
        std::lock_guard<std::mutex> g(mu_);
        if (running_) {
            return true;
        }
        stop_ = false;
        try {
            thread_ = std::thread([this] { loop(); });
        } catch (...) {
            return false;
        }
        running_ = true;
        return true;
    }
    void stop()
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (!running_) {
                return;
            }
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
        std::lock_guard<std::mutex> g(mu_);
        running_ = false;
    }
    // What became of a writer's due checkpoint.
    enum class Offer { LATER, ASKED, NOT_RUNNING };
    // Asks for a fold once the writer's log of pages frames holds the
    // writers' checkpoint size past the thread's last fold of it.
    Offer offer(s32 dbId, u32 mode, int pages)
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (!running_ || stop_) {
                return Offer::NOT_RUNNING;
            }
            auto it = folded_.find({dbId, mode});
            if (!walFoldDue(pages, it == folded_.end() ? 0 : it->second)) {
                return Offer::LATER;
            }
            due_.insert({dbId, mode});
        }
        cv_.notify_one();
        return Offer::ASKED;
    }

private:
    void loop()
    {
        std::unique_lock<std::mutex> g(mu_);
        for (;;) {
            cv_.wait(g, [this] { return stop_ || !due_.empty(); });
            if (due_.empty()) {
                return;  // stopped with nothing left
            }
            std::pair<s32, u32> db = *due_.begin();
            due_.erase(due_.begin());
            g.unlock();
            run(db.first, db.second);
            g.lock();
        }
    }
    void run(s32 dbId, u32 mode)
    {
        sqlite3 *conn = getDbConnOfDbInstance(dbId, mode);
        if (conn == nullptr) {
            return;  // gone, or every connection busy: the next commit asks again
        }
        int logFrames = 0;
        int foldedFrames = 0;
        s32 ret = sqlite3_wal_checkpoint_v2(conn, "main", SQLITE_CHECKPOINT_PASSIVE, &logFrames, &foldedFrames);
        if (ret != SQLITE_OK && ret != SQLITE_BUSY) {
            VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "checkpoint of db(%d) mode(%u) failed(%d).", dbId, mode, ret);
        }
        addDbConnToDbInst(dbId, conn, mode);
        if (ret == SQLITE_OK) {
            std::lock_guard<std::mutex> g(mu_);
            folded_[{dbId, mode}] = foldedFrames;
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::set<std::pair<s32, u32>> due_;
    // Per database and mode: the frames of its log the thread's last fold
    // left in the file.
    std::map<std::pair<s32, u32>, int> folded_;
    std::thread thread_;
    bool running_ = false;
    bool stop_ = false;
};

Checkpointer &checkpointer()
{
    static Checkpointer s;
    return s;
}

}  // namespace

void checkpointAfterWrite(sqlite3 *conn, s32 dbId, u32 mode)
{
    int pages = takeDueWalCheckpoint();
    if (pages == 0) {
        return;
    }
    // A log this long is folded by its writer; any other goes to the thread
    // while it runs.
    if (pages < VORN_WAL_WRITER_FOLD_PAGES &&
        checkpointer().offer(dbId, mode, pages) != Checkpointer::Offer::NOT_RUNNING) {
        return;
    }
    if (conn != nullptr) {
        (void)sqlite3_wal_checkpoint(conn, "main");
    }
}

bool walFoldDue(int logFrames, int foldedFrames)
{
    // A log smaller than what was folded was started anew from its first frame.
    int waiting = logFrames >= foldedFrames ? logFrames - foldedFrames : logFrames;
    return waiting >= VORN_WAL_DEFERRED_CHECKPOINT_PAGES;
}

s32 startWalCheckpointer() { return checkpointer().start() ? 0 : -1; }
void stopWalCheckpointer() { checkpointer().stop(); }
