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

// The thread waits on this for the life of the process, so it is never
// destroyed: destroying a condition variable with a waiter would hang the
// process's exit.
struct ReportQueue {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<QueuedReport> queue;
    bool started = false;
    VornSnapshotReportHandler handler = procVornSyncSnapshotReq;
};

ReportQueue &reports()
{
    static ReportQueue *q = new ReportQueue;
    return *q;
}

void *reportWorkerThread(void *)
{
    for (;;) {
        QueuedReport report {};
        VornSnapshotReportHandler handler = nullptr;
        ReportQueue &q = reports();
        {
            std::unique_lock<std::mutex> guard(q.lock);
            q.ready.wait(guard, [&q] { return !q.queue.empty(); });
            report = q.queue.front();
            q.queue.pop_front();
            handler = q.handler;
        }
        (void)handler(report.msg, report.length);
    }
    return nullptr;
}

}  // namespace

s32 queueVornSyncSnapshotReq(void *msg, u32 length)
{
    ReportQueue &q = reports();
    std::lock_guard<std::mutex> guard(q.lock);
    if (q.queue.size() >= VORN_SNAPSHOT_REPORT_QUEUE_MAX) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN_SNAPSHOT_SYNC:snapshot report queue is full, report dropped.");
        return -1;
    }
    if (!q.started) {
        // The thread serves for the life of the process, as the database
        // manager it stands in for does.
        if (ZULT_CreateThread(reportWorkerThread, nullptr, nullptr) != 0) {
            VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:create snapshot report thread failed.");
            return -1;
        }
        q.started = true;
    }
    q.queue.push_back(QueuedReport {msg, length});
    q.ready.notify_one();
    return 0;
}

void setVornSnapshotReportHandler(VornSnapshotReportHandler handler)
{
    ReportQueue &q = reports();
    std::lock_guard<std::mutex> guard(q.lock);
    q.handler = handler != nullptr ? handler : procVornSyncSnapshotReq;
}
