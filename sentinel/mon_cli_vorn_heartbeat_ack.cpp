/*
 * Counts heartbeat attempts since the last acknowledgement behind a reader-writer lock, so the
 * heartbeat code can read and raise the number while the acknowledgement handler resets it.
 */
#include "sentinel/mon_cli_vorn_heartbeat_ack.h"

#include <mutex>
#include <shared_mutex>

#include "sentinel/cls_mon_log.h"

namespace {
std::shared_mutex s_leaseCountLock;
u32 s_leaseIllegalCnt = 0;
}  // namespace

s32 initHeartbeatAckModule() { return 0; }

s32 finiHeartbeatAckModule() { return 0; }

u32 getLeaseIllegalCnt()
{
    std::shared_lock<std::shared_mutex> lock(s_leaseCountLock);
    return s_leaseIllegalCnt;
}

void increaseLeaseIllegalCnt()
{
    std::unique_lock<std::shared_mutex> lock(s_leaseCountLock);
    // Stops at the top value, since wrapping to 0 would make a lost lease look legal.
    if (s_leaseIllegalCnt != 0xFFFFFFFFu) {
        ++s_leaseIllegalCnt;
    }
}

void clearLeaseIllegalCnt()
{
    std::unique_lock<std::shared_mutex> lock(s_leaseCountLock);
    s_leaseIllegalCnt = 0;
}

s32 monCliProcHeartBeatAck(void *data, u32 dataLen)
{
    (void)data;
    (void)dataLen;
    CLS_MON_LOG_DBG("receive heartbeat ack,clear lease illegal times");
    clearLeaseIllegalCnt();
    return 0;
}
