/*
 * Keeps the port, clock and input wait as atomics, so one thread can change them while others
 * read.
 */
#include "platform/console_seam.h"

#include <atomic>

#include "platform/console_msg.h"

namespace {

std::atomic<int> s_serverPort{DIAG_SERVER_PORT};
std::atomic<u64 (*)(void)> s_clock{nullptr};
std::atomic<u32> s_inputWaitMs{40000};

}  // namespace

extern "C" {

void diag_setServerPortForTest(int port) { s_serverPort.store(port); }

int diag_getServerPort(void) { return s_serverPort.load(); }

void diag_setClockForTest(u64 (*clock)(void)) { s_clock.store(clock); }

u64 diag_nowMs(void)
{
    // Loaded once, so the pointer tested for null is the one called.
    u64 (*clock)(void) = s_clock.load();
    return clock != nullptr ? clock() : diag_getmillisec();
}

void diag_setInputWaitMsForTest(u32 milliseconds) { s_inputWaitMs.store(milliseconds); }

u32 diag_getInputWaitMs(void) { return s_inputWaitMs.load(); }

}
