// The start-work print flag and the token bucket behind it.
#include "server/core/serv_flow_print.h"

#include <mutex>

#include "server/proto/proto_seam.h"
#include "server/proto/vorn_log.h"

namespace {

std::mutex s_printLock;
bool g_bVornStartWorkCanPrint = true;
u64 s_printTokens = 3000;
u64 s_printLastSec = 0;
// False until the first update, which then takes from the full bucket without counting the time
// since second 0 as a refill.
bool s_printUsed = false;
constexpr u64 VORN_PRINT_TOKEN_MAX = 3000;
constexpr u32 VORN_PRINT_INTERVAL = 600;

void setStartWorkPrintFlag(bool flag)
{
    std::lock_guard<std::mutex> guard(s_printLock);
    g_bVornStartWorkCanPrint = flag;
}

}  // namespace

s32 initVornStartWorkPrint()
{
    setStartWorkPrintFlag(true);
    return 0;
}

s32 finiVornStartWorkPrint()
{
    setStartWorkPrintFlag(true);
    return 0;
}

void updateVornStartWorkPrintFlag()
{
    u64 nowSec = vornMonoNs() / 1000000000ULL;
    std::lock_guard<std::mutex> guard(s_printLock);
    if (s_printUsed) {
        u64 gained = nowSec - s_printLastSec;
        // One token comes back for each elapsed second, capped at 3000: an empty bucket holds 600
        // after 600 s, enough for one start.
        s_printTokens = s_printTokens + gained > VORN_PRINT_TOKEN_MAX ? VORN_PRINT_TOKEN_MAX : s_printTokens + gained;
    }
    s_printUsed = true;
    s_printLastSec = nowSec;
    // Five updates within one second bring 3000 down to 0 and the sixth turns printing off. A
    // refused start takes no tokens, so the refill goes on undisturbed.
    if (s_printTokens >= VORN_PRINT_INTERVAL) {
        s_printTokens -= VORN_PRINT_INTERVAL;
        // Set directly, since setStartWorkPrintFlag would lock the mutex already held here.
        g_bVornStartWorkCanPrint = true;
        VORN_LOG_INFO("VORN_START_STOP:vorn start work step can print, (ulToks=%llu s, interval=%u s).",
                      (unsigned long long)s_printTokens, VORN_PRINT_INTERVAL);
    } else {
        g_bVornStartWorkCanPrint = false;
        VORN_LOG_INFO("VORN_START_STOP:vorn start work step print limit, (ulToks=%llu s, interval=%u s).",
                      (unsigned long long)s_printTokens, VORN_PRINT_INTERVAL);
    }
}

// Leaves the bucket alone, so the next update can turn printing off again.
void vornStartWorkCanPrint() { setStartWorkPrintFlag(true); }

bool isVornStartWorkCanPrint()
{
    std::lock_guard<std::mutex> guard(s_printLock);
    return g_bVornStartWorkCanPrint;
}

void resetVornStartWorkPrintForTest()
{
    std::lock_guard<std::mutex> guard(s_printLock);
    g_bVornStartWorkCanPrint = true;
    s_printTokens = VORN_PRINT_TOKEN_MAX;
    s_printUsed = false;
}
