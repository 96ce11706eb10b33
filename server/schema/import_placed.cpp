/*
 * Remembers in a mutex-guarded map, by database name, the import sequence of the copy placed here,
 * and lets a restart poll the record until it reaches that sequence. Noting a name again replaces
 * its sequence, and an entry stays until it is forgotten.
 */
#include "server/schema/import_placed.h"

#include <map>
#include <mutex>
#include <string>

#include "server/proto/vorn_log.h"

namespace {

std::mutex s_lock;
std::map<std::string, u64> s_placed;

}  // namespace

void notePlacedCopy(const char *name, u64 seq)
{
    std::lock_guard<std::mutex> guard(s_lock);
    s_placed[name] = seq;
}

bool placedCopySeq(const char *name, u64 *seq)
{
    std::lock_guard<std::mutex> guard(s_lock);
    auto it = s_placed.find(name);
    if (it == s_placed.end()) {
        return false;
    }
    *seq = it->second;
    return true;
}

void forgetPlacedCopy(const char *name)
{
    std::lock_guard<std::mutex> guard(s_lock);
    s_placed.erase(name);
}

s32 loadRecordOfPlacedCopy(const char *name, const std::function<s32(u64 *seq)> &read,
                           const std::function<void(u32 ms)> &pause, u32 pollMs, u32 waitMs)
{
    u64 placed = 0;
    bool waiting = placedCopySeq(name, &placed);
    // The limit is tested after the read, so pollMs 100 and waitMs 400 give reads at 0, 100, 200,
    // 300 and 400 with four pauses between.
    for (u32 waited = 0;; waited += pollMs) {
        u64 seq = 0;
        if (read(&seq) != 0) {
            return -1;
        }
        if (!waiting || seq >= placed) {
            return 0;
        }
        if (waited >= waitMs) {
            VORN_LOG_ERR("record of db(%s) names import sequence %lu, its copy is at %lu.", name,
                         (unsigned long)seq, (unsigned long)placed);
            return -1;
        }
        pause(pollMs);
    }
}
