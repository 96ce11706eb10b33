// Helpers of the server core's unit tests: a log watcher, a private temporary
// directory used as the root of the fixed paths, and a manual clock.
#ifndef VORN_SERVER_CORE_CORE_TEST_SUPPORT_H
#define VORN_SERVER_CORE_CORE_TEST_SUPPORT_H

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "server/core/core_seam.h"
#include "server/proto/clock_test_support.h"

namespace core_test {

// Collects every log line of the server core while alive.
class LogWatch {
public:
    LogWatch()
    {
        instance() = this;
        setVornSeamLogHook(&LogWatch::hook);
    }
    ~LogWatch()
    {
        setVornSeamLogHook(nullptr);
        instance() = nullptr;
    }
    LogWatch(const LogWatch &) = delete;
    LogWatch &operator=(const LogWatch &) = delete;

    size_t count(const std::string &text) const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return (size_t)std::count_if(lines_.begin(), lines_.end(),
                                     [&](const std::string &line) { return line.find(text) != std::string::npos; });
    }
    bool has(const std::string &text) const { return count(text) > 0; }
    // Index of the first line holding text, or -1.
    long indexOf(const std::string &text) const
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (size_t i = 0; i < lines_.size(); i++) {
            if (lines_[i].find(text) != std::string::npos) {
                return (long)i;
            }
        }
        return -1;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.clear();
    }

private:
    static LogWatch *&instance()
    {
        static LogWatch *current = nullptr;
        return current;
    }
    static void hook(u32, const char *text)
    {
        LogWatch *self = instance();
        if (self != nullptr) {
            std::lock_guard<std::mutex> guard(self->lock_);
            self->lines_.emplace_back(text);
        }
    }
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

// A private directory that stands for "/" of the fixed paths while alive.
class RootDir {
public:
    RootDir()
    {
        std::string templ = (std::filesystem::temp_directory_path() / "vorn-core-XXXXXX").string();
        char *made = mkdtemp(templ.data());
        path_ = made != nullptr ? made : "";
        setVornSeamPathRoot(path_.c_str());
    }
    ~RootDir()
    {
        setVornSeamPathRoot(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    RootDir(const RootDir &) = delete;
    RootDir &operator=(const RootDir &) = delete;
    const std::string &path() const { return path_; }
    std::string at(const std::string &fixed) const { return path_ + fixed; }

private:
    std::string path_;
};

// A monotonic clock moved by the test; sleeps advance it instead of waiting.
class ManualClock {
public:
    ManualClock()
    {
        nowNs() = 1000000000000ULL;
        useTestClock(&ManualClock::mono, &ManualClock::sleepMs);
    }
    ~ManualClock() { useRealClock(); }
    ManualClock(const ManualClock &) = delete;
    ManualClock &operator=(const ManualClock &) = delete;
    void advanceSec(u64 seconds) { nowNs() += seconds * 1000000000ULL; }
    void advanceNs(u64 ns) { nowNs() += ns; }
    u64 sleptTicks() const { return slept(); }

private:
    static std::atomic<u64> &nowNs()
    {
        static std::atomic<u64> value{0};
        return value;
    }
    static std::atomic<u64> &slept()
    {
        static std::atomic<u64> value{0};
        return value;
    }
    static u64 mono() { return nowNs().load(); }
    static void sleepMs(u32 ms)
    {
        slept() += ms / 10;
        nowNs() += (u64)ms * 1000000ULL;
    }
};

}  // namespace core_test

#endif
