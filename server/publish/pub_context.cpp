/*
 * Makes, frees and delays the contexts that carry one message for one subscriber through queues
 * and sends.
 */
#include "server/publish/pub_context.h"

#include <cstring>

#include "server/proto/vorn_log.h"
#include "server/proto/vorn_mem.h"
#include "server/publish/pub_env.h"

u64 vornPubRetryBackoffMs(u64 failures)
{
    if (failures == 0) {
        return 0;
    }
    u64 delay = VORN_PUB_RETRY_BASE_MS;
    // One failure gives 20 ms, two give 40, and nine give 5120, which is cut to 5000. The loop
    // stops once the limit is reached, so a huge count cannot overflow delay.
    for (u64 i = 1; i < failures && delay < VORN_PUB_RETRY_MAX_MS; i++) {
        delay *= 2;
    }
    return delay < VORN_PUB_RETRY_MAX_MS ? delay : VORN_PUB_RETRY_MAX_MS;
}

PubContext *vornCreatePubContext(const SubRegInfo *sub, u64 version, s32 dbId, const char *table)
{
    if (sub == nullptr) {
        return nullptr;
    }
    auto *c = static_cast<PubContext *>(allocVornMem((s32)sizeof(PubContext)));
    if (c == nullptr) {
        VORN_LOG_ERR("VORN_PUB_SERV:asynContext IS NULL.");
        return nullptr;
    }
    // Zeroing makes a new context due at once with no failures, and keeps tableName terminated
    // after the strncpy below.
    memset(c, 0, sizeof(*c));
    memcpy(c->siteName, sub->siteName, sizeof(c->siteName));
    c->nodeId = sub->nodeId;
    c->sid = sub->sid;
    c->epoch = sub->epoch;
    c->dbId = dbId;
    if (table != nullptr) {
        strncpy(c->tableName, table, sizeof(c->tableName) - 1);
    }
    c->version = version;
    return c;
}

void vornFreeContextOfPubAck(PubContext *context)
{
    if (context != nullptr) {
        freeVornMemSub(context);
    }
}

void vornDelayPubContext(PubContext *context)
{
    // Counted first, so the first failure already waits 20 ms.
    context->retryCount++;
    context->dueMs = vornMonoMs() + vornPubRetryBackoffMs(context->retryCount);
}
