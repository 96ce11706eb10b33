#include "server/replication/snapshot_report_worker.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/thread.h"
#include "server/proto/vorn_log.h"
#include "server/replication/snapshot_report_handle.h"

namespace {

// Every starting node has at most one report outstanding; the bound only
// keeps a flood of forged or repeated messages from growing without end.
constexpr size_t VORN_SNAPSHOT_REPORT_QUEUE_MAX = 256;

struct QueuedReport {
    void *msg;
    u32 length;
};

std::mutex s_lock;
std::condition_variable s_ready;
std::deque<QueuedReport> s_queue;
u32 s_busy = 0;
bool s_started = false;
VornSnapshotReportHandler s_handler = procVornSyncSnapshotReq;

void *reportWorkerThread(void *)
{
    for (;;) {
        QueuedReport report {};
        VornSnapshotReportHandler handler = nullptr;
        {
            std::unique_lock<std::mutex> guard(s_lock);
            s_ready.wait(guard, [] { return !s_queue.empty(); });
            report = s_queue.front();
            s_queue.pop_front();
            handler = s_handler;
            s_busy++;
        }
        (void)handler(report.msg, report.length);
        std::lock_guard<std::mutex> guard(s_lock);
        s_busy--;
    }
    return nullptr;
}

}  // namespace

s32 queueVornSyncSnapshotReq(void *msg, u32 length)
{
    std::lock_guard<std::mutex> guard(s_lock);
    if (s_queue.size() >= VORN_SNAPSHOT_REPORT_QUEUE_MAX) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN_SNAPSHOT_SYNC:snapshot report queue is full, report dropped.");
        return -1;
    }
    if (!s_started) {
        // The thread serves for the life of the process, as the database
        // manager it stands in for does.
        if (ZULT_CreateThread(reportWorkerThread, nullptr, nullptr) != 0) {
            VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:create snapshot report thread failed.");
            return -1;
        }
        s_started = true;
    }
    s_queue.push_back(QueuedReport {msg, length});
    s_ready.notify_one();
    return 0;
}

u32 pendingVornSyncSnapshotReqs()
{
    std::lock_guard<std::mutex> guard(s_lock);
    return static_cast<u32>(s_queue.size()) + s_busy;
}

void setVornSnapshotReportHandler(VornSnapshotReportHandler handler)
{
    std::lock_guard<std::mutex> guard(s_lock);
    s_handler = handler != nullptr ? handler : procVornSyncSnapshotReq;
}
