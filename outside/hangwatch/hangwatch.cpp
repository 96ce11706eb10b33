/*
 * Tracks open units of work and reports those that outlive their time-out. A module is registered,
 * then watched; each start stores a unit under a fresh id, and the matching end removes it. One
 * watcher thread, running while modules are watched, scans the open units periodically, and end
 * makes the same check, so an overrun between two scans is still caught. Overruns are collected
 * under m_mutex but reported after it is released. The C functions at the bottom forward to a
 * single process-wide Watch.
 */
#include "outside/hangwatch/hangwatch.h"
#include "outside/hangwatch/hangwatch_seam.h"

#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// Milliseconds per time unit, applied to time-outs and check periods alike. Atomic because it can
// be changed while the watcher thread reads it.
std::atomic<u32> s_unitMs{1000};

// Uses the steady clock, so setting the system time neither causes nor hides an overrun.
u64 nowMs()
{
    using namespace std::chrono;
    return static_cast<u64>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// State of one registered module. The two vectors have the same length, which is also the range
// check for flow ids; they are empty until the module is first watched, and stay readable after
// watching stops.
struct Module {
    bool watched = false;
    u32 checkPeriod = 1;
    std::vector<u64> overruns;  // per flow id
    std::vector<u64> starts;    // per flow id
};

// An open unit. timeout keeps the caller's number for the report, while limitMs is that number
// converted when the unit starts; a later change of the time unit does not affect it.
struct Unit {
    u32 moduleId;
    u32 flowId;
    u32 timeout;
    u64 startMs;
    u64 limitMs;
    bool reported;
};

// A copy of what a report needs, so reporting needs neither the lock nor the unit, which end has
// erased by then.
struct Overrun {
    u32 moduleId;
    u32 flowId;
    u64 elapsedMs;
    u32 timeout;
};

class Watch {
public:
    ~Watch() { stopWatcher(); }

    // Ends the watcher thread; the units and flows stay usable.
    void shutdown() { stopWatcher(); }

    int init(u32 moduleId)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // emplace leaves an existing entry alone, so a second registration fails without
        // disturbing the first.
        return m_modules.emplace(moduleId, Module{}).second ? 0 : -1;
    }

    int monitorInit(u32 moduleId, u32 flowCount, u32 checkPeriod)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_modules.find(moduleId);
            if (it == m_modules.end() || it->second.watched || flowCount == 0) {
                return -1;
            }
            it->second.watched = true;
            // A period of 0 is raised to 1.
            it->second.checkPeriod = std::max<u32>(checkPeriod, 1);
            it->second.overruns.assign(flowCount, 0);
            it->second.starts.assign(flowCount, 0);
        }
        // Called after m_mutex is released, because startWatcher locks it itself.
        startWatcher();
        m_wake.notify_all();
        return 0;
    }

    void *start(u32 moduleId, u32 flowId, const QuibFlowAttr *attr)
    {
        if (attr == nullptr || attr->kind != QUIB_FLOW_KIND_TIMEOUT || attr->timeout == 0) {
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_modules.find(moduleId);
        if (it == m_modules.end() || !it->second.watched || flowId >= it->second.overruns.size()) {
            return nullptr;
        }
        ++it->second.starts[flowId];
        // Ids start at 1 and only count up, so a valid handle is never null and an ended one does
        // not match a later unit.
        u64 id = ++m_lastHandle;
        u64 now = nowMs();
        // With a time-out of 5 and a unit of 10 ms the limit is 50 ms. The product is made in 64
        // bits so that large time-outs do not overflow.
        m_units.emplace(id, Unit{moduleId, flowId, attr->timeout, now,
                                 static_cast<u64>(attr->timeout) * s_unitMs.load(), false});
        // The handle is an id, never dereferenced: a stale or forged handle is refused.
        return reinterpret_cast<void *>(static_cast<uintptr_t>(id));
    }

    int end(void *handle)
    {
        std::vector<Overrun> due;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_units.find(static_cast<u64>(reinterpret_cast<uintptr_t>(handle)));
            if (handle == nullptr || it == m_units.end()) {
                return -1;
            }
            // Check before erasing: this is the last chance to notice an overrun the watcher has
            // not seen. A unit already reported adds nothing to due.
            collectIfOverrun(it->second, nowMs(), due);
            m_units.erase(it);
        }
        // report locks m_mutex too, so it has to run after the block above has released it.
        report(due);
        return 0;
    }

    int monitorRelease(u32 moduleId)
    {
        bool anyWatched = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_modules.find(moduleId);
            if (it == m_modules.end() || !it->second.watched) {
                return -1;
            }
            it->second.watched = false;
            // Dropped units are neither checked nor reported, even if they are past their limit,
            // and their handles are refused from now on.
            std::erase_if(m_units, [moduleId](const auto &u) { return u.second.moduleId == moduleId; });
            for (const auto &[id, module] : m_modules) {
                anyWatched = anyWatched || module.watched;
            }
        }
        if (!anyWatched) {
            stopWatcher();
        }
        return 0;
    }

    int release(u32 moduleId)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_modules.find(moduleId);
        // Watching must be stopped first; that also guarantees no open unit is left pointing to a
        // module that is gone.
        if (it == m_modules.end() || it->second.watched) {
            return -1;
        }
        m_modules.erase(it);
        return 0;
    }

    void setCallback(QuibOverrunCallback callback, void *context)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Callback and context change together under the lock. A report already under way may
        // still use the former pair after this returns, so the old context has to outlive such a
        // call.
        m_callback = callback;
        m_context = context;
    }

    u64 overrunCount(u32 moduleId, u32 flowId)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_modules.find(moduleId);
        if (it == m_modules.end() || flowId >= it->second.overruns.size()) {
            return 0;
        }
        return it->second.overruns[flowId];
    }

    u64 startCount(u32 moduleId, u32 flowId)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_modules.find(moduleId);
        if (it == m_modules.end() || flowId >= it->second.starts.size()) {
            return 0;
        }
        return it->second.starts[flowId];
    }

    u64 openCount(u32 moduleId, u32 flowId)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Walks the open units of all modules, so the cost grows with their total number. An
        // unknown module or flow matches nothing and gives 0.
        return static_cast<u64>(std::count_if(m_units.begin(), m_units.end(), [&](const auto &u) {
            return u.second.moduleId == moduleId && u.second.flowId == flowId;
        }));
    }

private:
    // Marks a unit reported and counts it when it has run past its limit.
    void collectIfOverrun(Unit &unit, u64 now, std::vector<Overrun> &due)
    {
        // The caller holds m_mutex. Start and check times are both taken under it from the steady
        // clock, so the subtraction cannot go below zero.
        u64 elapsed = now - unit.startMs;
        // Reaching the limit is not yet an overrun: with a limit of 50 ms, 50 passes and 51 is
        // reported. The flag is shared by the watcher and end, so whichever comes first makes the
        // only report.
        if (unit.reported || elapsed <= unit.limitMs) {
            return;
        }
        unit.reported = true;
        auto module = m_modules.find(unit.moduleId);
        if (module != m_modules.end() && unit.flowId < module->second.overruns.size()) {
            ++module->second.overruns[unit.flowId];
        }
        due.push_back(Overrun{unit.moduleId, unit.flowId, elapsed, unit.timeout});
    }

    // Must be called without m_mutex. The callback runs unlocked as well, so a slow one does not
    // block other threads from starting or ending units, and it may query the counters.
    void report(const std::vector<Overrun> &due)
    {
        QuibOverrunCallback callback;
        void *context;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            callback = m_callback;
            context = m_context;
        }
        for (const Overrun &o : due) {
            syslog(LOG_WARNING, "hang watch: module %u flow %u unit of work open for %llu ms, over its time-out of %u",
                   o.moduleId, o.flowId, static_cast<unsigned long long>(o.elapsedMs), o.timeout);
            if (callback != nullptr) {
                callback(context, o.moduleId, o.flowId, o.elapsedMs, o.timeout);
            }
        }
    }

    void startWatcher()
    {
        std::lock_guard<std::mutex> lock(m_threadMutex);
        // A joinable thread is the running watcher, so watching a second module does not start
        // another.
        if (m_thread.joinable()) {
            return;
        }
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            // Clear the flag left by an earlier stop before the thread exists; otherwise the new
            // watcher would leave its loop at once.
            m_stop = false;
        }
        m_thread = std::thread([this] { watch(); });
    }

    // Must not run on the watcher thread, which cannot join itself. After the join the thread
    // object is no longer joinable, so startWatcher can create a new one.
    void stopWatcher()
    {
        std::lock_guard<std::mutex> lock(m_threadMutex);
        if (!m_thread.joinable()) {
            return;
        }
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            // Set under m_mutex so the watcher cannot miss it between testing the flag and going
            // to sleep. The lock is released before the join because the watcher needs it to wake
            // up and leave.
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    void watch()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop) {
            u32 period = 0;
            for (const auto &[id, module] : m_modules) {
                // The shortest period among the watched modules applies to every open unit: with
                // periods 5 and 2, all are checked every 2 units of time.
                if (module.watched && (period == 0 || module.checkPeriod < period)) {
                    period = module.checkPeriod;
                }
            }
            u64 waitMs = static_cast<u64>(period == 0 ? 1 : period) * s_unitMs.load();
            // The wait releases m_mutex, so units can start and end meanwhile. Only the stop flag
            // ends it early.
            m_wake.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return m_stop; });
            if (m_stop) {
                break;
            }
            std::vector<Overrun> due;
            u64 now = nowMs();
            for (auto &[id, unit] : m_units) {
                collectIfOverrun(unit, now, due);
            }
            if (!due.empty()) {
                // The scan is complete, so other threads may change m_units while the lock is
                // away. A stop requested during the report is seen by the loop condition.
                lock.unlock();
                report(due);
                lock.lock();
            }
        }
    }

    std::mutex m_mutex;  // modules, units, callback, stop flag
    std::condition_variable m_wake;
    std::map<u32, Module> m_modules;
    std::unordered_map<u64, Unit> m_units;
    u64 m_lastHandle = 0;
    bool m_stop = false;
    QuibOverrunCallback m_callback = nullptr;
    void *m_context = nullptr;
    std::mutex m_threadMutex;  // starting and stopping the watcher thread
    std::thread m_thread;
};

// Never destroyed: worker threads of the process may still begin and end
// watched flows while static objects are torn down at exit. Only the watcher
// thread is stopped at exit, as the destructor would have done.
Watch &watch()
{
    static Watch *s_watch = [] {
        Watch *w = new Watch;
        // atexit takes a plain function without captures, so the handler reaches the object
        // through watch(), which by then returns the finished instance.
        std::atexit([] { watch().shutdown(); });
        return w;
    }();
    return *s_watch;
}

}  // namespace

extern "C" {

int QUIB_AgentInitSub(u32 moduleId) { return watch().init(moduleId); }

int QUIB_AgentMonitorInitSub(u32 moduleId, u32 flowCount, u32 checkPeriod)
{
    return watch().monitorInit(moduleId, flowCount, checkPeriod);
}

void *QUIB_FlowMonitorStartSub(u32 moduleId, u32 flowId, const QuibFlowAttr *attr)
{
    return watch().start(moduleId, flowId, attr);
}

int QUIB_FlowMonitorEndSub(void *handle) { return watch().end(handle); }

int QUIB_AgentMonitorReleaseSub(u32 moduleId) { return watch().monitorRelease(moduleId); }

int QUIB_AgentReleaseSub(u32 moduleId) { return watch().release(moduleId); }

void QUIB_SetOverrunCallback(QuibOverrunCallback callback, void *context) { watch().setCallback(callback, context); }

u64 QUIB_GetOverrunCount(u32 moduleId, u32 flowId) { return watch().overrunCount(moduleId, flowId); }

u64 QUIB_GetStartCount(u32 moduleId, u32 flowId) { return watch().startCount(moduleId, flowId); }

u64 QUIB_GetOpenCount(u32 moduleId, u32 flowId) { return watch().openCount(moduleId, flowId); }

// 0 becomes 1, since a zero unit would make every limit zero and leave the watcher looping without
// a pause.
void hangwatch_setUnitMsForTest(u32 unitMs) { s_unitMs.store(unitMs == 0 ? 1 : unitMs); }

}
