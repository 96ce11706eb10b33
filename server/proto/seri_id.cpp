/*
 * Makes, compares, prints and packs the ids of write requests. The counter and its seeded flag are
 * the only shared state and stay under one mutex, so ids can be made on several threads at once.
 */
#include "server/proto/seri_id.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <mutex>

#include "platform/boundscheck/boundscheck.h"
#include "platform/byte_order.h"
#include "server/proto/vorn_log.h"

namespace {
std::mutex s_seriIdLock;
u32 s_seriIdCounter = 0;
bool s_seriIdCounterSeeded = false;

// Wall-clock microseconds, low 32 bits.
u32 wallMicros()
{
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return (u32)((u64)ts.tv_sec * 1000000ULL + (u64)ts.tv_nsec / 1000ULL);
}

// Local wall-clock seconds: UTC plus the zone's offset at this instant.
u64 localTimeSeconds()
{
    time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr) {
        return (u64)now;
    }
    // timegm reads the local calendar fields as if they were UTC, which adds the zone offset: at
    // UTC+1 the result is 3600 above now.
    return (u64)timegm(&local);
}

u32 nextCounter()
{
    std::lock_guard<std::mutex> guard(s_seriIdLock);
    u32 clock = wallMicros();
    if (!s_seriIdCounterSeeded) {
        s_seriIdCounter = clock;
        s_seriIdCounterSeeded = true;
    } else if ((s32)(clock - s_seriIdCounter) > 0) {
        // The signed difference keeps the order when the 32-bit microseconds wrap: clock 5 against
        // counter 0xFFFFFFFE gives 7, so the counter still moves forward.
        s_seriIdCounter = clock;
    }
    // Advances on each call, so two ids made within one microsecond still differ.
    return s_seriIdCounter++;
}
}  // namespace

void makeVornSeriId(u16 nodeId, u16 sid, VornSeriId *id)
{
    if (id == nullptr) {
        return;
    }
    id->nodeId = nodeId;
    id->sid = sid;
    id->reserved = 0;
    id->padding = 0;
    id->time = (u32)localTimeSeconds();
    id->counter = nextCounter();
}

// An equality test, not an ordering: 1 when equal, 0 when different or when either is null.
// reserved and padding do not count.
s32 compareVORNSeriId(const VornSeriId *a, const VornSeriId *b)
{
    if (a == nullptr || b == nullptr) {
        VORN_LOG_INFO("parameter is NULL");
        return 0;
    }
    return (a->nodeId == b->nodeId && a->sid == b->sid && a->time == b->time && a->counter == b->counter) ? 1 : 0;
}

void seriIdtoString(const VornSeriId *id, char *text)
{
    if (id == nullptr || text == nullptr) {
        return;
    }
    char part[VORN_SERI_ID_TEXT_LEN];
    int n = snprintf(part, sizeof(part), "%u_%u_%u_%u", (u32)id->nodeId, (u32)id->sid, id->time, id->counter);
    if (n < 0) {
        return;
    }
    (void)strncat_s(text, VORN_SERI_ID_TEXT_LEN, part, strlen(part));
}

void vornSeriIdToBytes(const VornSeriId *id, u8 out[VORN_SERI_ID_LEN])
{
    // Bytes 6 and 7 have no writer below, so this is what makes them 0.
    memset(out, 0, VORN_SERI_ID_LEN);
    putU16(out + 0, id->nodeId);
    putU16(out + 2, id->sid);
    putU16(out + 4, id->reserved);
    putU32(out + 8, id->time);
    putU32(out + 12, id->counter);
}

void vornSeriIdFromBytes(const u8 in[VORN_SERI_ID_LEN], VornSeriId *id)
{
    id->nodeId = getU16(in + 0);
    id->sid = getU16(in + 2);
    id->reserved = getU16(in + 4);
    id->padding = 0;
    id->time = getU32(in + 8);
    id->counter = getU32(in + 12);
}
