/*
 * Keeps the status and the closed flag in two separate atomics. The flag outranks the status:
 * while closed is true, even status 2 allows neither read nor write, and clearing it brings the
 * status's own answer back.
 */
#include "server/virtual/vir_manager_status.h"

#include <atomic>

#include "server/proto/vorn_log.h"

namespace {

std::atomic<u16> g_status {VIR_MANAGER_STATUS_INIT};
std::atomic<bool> g_closed {false};

s32 setStatus(u16 status)
{
    g_status.store(status);
    VORN_LOG_ERR("VORN_VIR:set virManager status %u.", (u32)status);
    return 0;
}

}  // namespace

s32 setVirManagerStatusInit() { return setStatus(VIR_MANAGER_STATUS_INIT); }
s32 setVirManagerStatusRecover() { return setStatus(VIR_MANAGER_STATUS_RECOVER); }
s32 setVirManagerStatusNormal() { return setStatus(VIR_MANAGER_STATUS_NORMAL); }
u16 getVirManagerStatus() { return g_status.load(); }

bool isVirManagerCanRead()
{
    // Loaded once, so both comparisons judge the same value.
    u16 s = g_status.load();
    return !g_closed.load() && (s == VIR_MANAGER_STATUS_RECOVER || s == VIR_MANAGER_STATUS_NORMAL);
}

bool isVirManagerCanWrite() { return !g_closed.load() && g_status.load() == VIR_MANAGER_STATUS_NORMAL; }

void setVirManagerClosed(bool closed) { g_closed.store(closed); }
bool isVirManagerClosed() { return g_closed.load(); }
